// "list": select the user's file manager tasks, order them, cut the page and
// report one record per task of the page.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "background/background_handler.h"
#include "background/enum_compare.h"
#include "common/ascii.h"
#include "taskstore/kel_task.h"
#include "webapi/json_read.h"
#include "webapi/task_data_keys.h"
#include "wfm/wfm.h"

namespace Brackenmoor {
namespace {

namespace key = task_data;

using Selection = std::vector<std::unique_ptr<KEL::Task>>;

struct ListParams {
  bool ascending = true;
  bool is_vfs = false;
  bool bkg_info = false;
  bool list_sharemove = false;
  std::vector<std::string> api_filter;  // empty: no filter
  std::string sort_by;
  uint64_t offset = 0;
  uint64_t limit = 0;
};

// The API names to keep, read once for all tasks.
bool ReadApiFilter(const TORQ::APIRequest& request, std::vector<std::string>* names) {
  Json::Value list;
  if (!ReadListParam(request, "api_filter", &list)) return false;
  for (const Json::Value& name : list) names->push_back(name.asString());
  return true;
}

// False when a parameter is present but cannot be read; nothing has been
// fetched or removed by then.
bool ReadListParams(const TORQ::APIRequest& request, ListParams* params) {
  std::string direction;
  if (!ReadStringParam(request, "sort_direction", "asc", &direction)) return false;
  params->ascending = torq::EqualsIgnoringAsciiCase(direction, "asc");
  return ReadBoolParam(request, "is_vfs", &params->is_vfs) &&
         ReadBoolParam(request, "bkg_info", &params->bkg_info) &&
         ReadBoolParam(request, "is_list_sharemove", &params->list_sharemove) &&
         ReadApiFilter(request, &params->api_filter) &&
         ReadStringParam(request, "sort_by", "crtime", &params->sort_by) &&
         ReadUInt64Param(request, "offset", &params->offset) &&
         ReadUInt64Param(request, "limit", &params->limit);
}

// A JSON string's bytes, without a copy.
std::string_view StringBytes(const Json::Value& value) {
  const char* begin = nullptr;
  const char* end = nullptr;
  if (!value.getString(&begin, &end)) return std::string_view();
  return std::string_view(begin, static_cast<size_t>(end - begin));
}

bool IsListedPrefix(std::string_view id, bool list_sharemove) {
  return torq::StartsWithIgnoringAsciiCase(id, kFileManagerPrefix) ||
         (list_sharemove && torq::StartsWithIgnoringAsciiCase(id, kShareMovePrefix));
}

bool HasApiMethodVersion(const Json::Value& data) {
  return data.isMember(key::kApi) && data.isMember(key::kMethod) && data.isMember(key::kVersion);
}

// An "api" that is not a string names no API of the filter.
bool PassesApiFilter(const Json::Value& data, const std::vector<std::string>& api_filter) {
  if (api_filter.empty()) return true;
  const Json::Value& api_value = data[key::kApi];
  if (!api_value.isString()) return false;
  const std::string_view api = StringBytes(api_value);
  return std::any_of(api_filter.begin(), api_filter.end(),
                     [api](const std::string& entry) { return torq::EqualsIgnoringAsciiCase(entry, api); });
}

// A task marked "is_vfs" is hidden unless asked for; a mark that cannot be
// read as a boolean hides the task too.
bool PassesVfsTest(const Json::Value& data, bool list_vfs) {
  if (list_vfs || !data.isMember(key::kIsVfs)) return true;
  bool marked = false;
  return ReadBool(data[key::kIsVfs], &marked) && !marked;
}

bool IsSelected(const Json::Value& data, const ListParams& params) {
  return data.isObject() && HasApiMethodVersion(data) &&
         PassesVfsTest(data, params.is_vfs) && PassesApiFilter(data, params.api_filter);
}

Selection SelectTasks(const KEL::TaskMgr& store, const ListParams& params) {
  Selection selection;
  const Json::Value ids = store.getAllTaskId();
  for (const Json::Value& id : ids) {
    if (!id.isString() || !IsListedPrefix(StringBytes(id), params.list_sharemove)) continue;
    std::unique_ptr<KEL::Task> task(store.getTask(id.asCString()));
    if (!task) continue;
    if (IsSelected(task->getProperty(key::kDataProperty), params)) {
      selection.push_back(std::move(task));
    }
  }
  return selection;
}

void OrderSelection(Selection* selection, const ListParams& params) {
  const EnumCompare compare(params.sort_by);
  if (!selection->empty()) {
    std::sort(selection->begin(), selection->end(),
              [&compare](const std::unique_ptr<KEL::Task>& a, const std::unique_ptr<KEL::Task>& b) {
                return compare(a.get(), b.get());
              });
  }
  if (!params.ascending) std::reverse(selection->begin(), selection->end());
}

// The finished form of a processed amount is the whole amount.
Json::Value ProcessedValue(const KEL::Task& task, const Json::Value& data, const char* name) {
  if (task.isFinished()) return data.get(key::kTotal, Json::Value(0));
  return data[name];
}

// The member moved out of the record that is being used up; null when
// absent.
Json::Value Take(Json::Value* data, const char* name) {
  Json::Value taken;
  data->removeMember(name, &taken);
  return taken;
}

void AddProgressForm(const KEL::Task& task, Json::Value* data, Json::Value* record) {
  (*record)["finished"] = Json::Value(task.isFinished());
  (*record)["progress"] = Json::Value(task.getDoubleProperty(key::kProgressProperty, 0.0));
  if (data->isMember(key::kProcessedSize)) {
    (*record)[key::kProcessedSize] = ProcessedValue(task, *data, key::kProcessedSize);
  } else if (data->isMember(key::kProcessedNum)) {
    (*record)[key::kProcessedNum] = ProcessedValue(task, *data, key::kProcessedNum);
  }
  (*record)[key::kTotal] = data->get(key::kTotal, Json::Value(-1));
  if (data->isMember(key::kPath)) (*record)[key::kPath] = Take(data, key::kPath);
  if (data->isMember(key::kProcessingPath)) {
    (*record)[key::kProcessingPath] = Take(data, key::kProcessingPath);
  }
}

// Uses `data` up: its larger members move into the record rather than
// being copied, which matters for a page of every task.
Json::Value BuildTaskRecord(const KEL::Task& task, Json::Value data, bool bkg_info) {
  Json::Value record;
  record[key::kApi] = data[key::kApi];
  record[key::kMethod] = data[key::kMethod];
  record[key::kVersion] = data[key::kVersion];
  record["taskid"] = Json::Value(task.getTaskId());
  record["crtime"] = Json::Value(static_cast<unsigned int>(task.getCreateTime()));
  if (bkg_info && data.isMember(task.getTaskId())) {
    record["background"] = Take(&data, task.getTaskId());
  }
  if (data.isMember(key::kParams)) record[key::kParams] = Take(&data, key::kParams);
  if (data.isMember(key::kErrors)) {
    record["finished"] = Json::Value(true);
    record[key::kErrors] = Take(&data, key::kErrors);
  } else {
    AddProgressForm(task, &data, &record);
  }
  return record;
}

// The worker's pid; -1 when the record has none or it is not a 32-bit number.
int WorkerPid(const Json::Value& data) {
  int pid = -1;
  if (!ReadInt32(data.get(key::kPid, Json::Value(-1)), &pid)) return -1;
  return pid;
}

// Cannot wrap: a window that would reach past 2^64 - 1 ends there.
uint64_t WindowEnd(uint64_t offset, uint64_t limit) {
  if (limit > std::numeric_limits<uint64_t>::max() - offset) {
    return std::numeric_limits<uint64_t>::max();
  }
  return offset + limit;
}

struct Page {
  uint64_t position = 0;
  Json::Value records{Json::arrayValue};
};

// Visits every handle, so that the total counts every listable task, and
// deletes each one as it goes.
Page WalkSelection(Selection* selection, const ListParams& params) {
  Page page;
  const uint64_t window_end = WindowEnd(params.offset, params.limit);
  for (std::unique_ptr<KEL::Task>& handle : *selection) {
    std::unique_ptr<KEL::Task> task = std::move(handle);
    Json::Value data = task->getProperty(key::kDataProperty);
    if (!data.isObject()) continue;  // null or another type: no position
    ++page.position;
    if (page.position <= params.offset) continue;
    if (params.limit != 0 && page.position > window_end) continue;
    if (!HasApiMethodVersion(data)) continue;
    const int pid = WorkerPid(data);
    page.records.append(BuildTaskRecord(*task, std::move(data), params.bkg_info));
    WfmLibRemoveFinishedTask(task.get(), pid, true);
  }
  return page;
}

}  // namespace

void BrackenmoorBackgroundHandler::ListHandler() {
  ListParams params;
  if (!ReadListParams(*request_, &params)) {
    SetError(kErrorBadParameter);
    return;
  }
  const KEL::TaskMgr store(request_->GetLoginUserName().c_str());
  Selection selection = SelectTasks(store, params);
  OrderSelection(&selection, params);
  Page page = WalkSelection(&selection, params);

  Json::Value response;
  response["total"] = Json::Value(static_cast<unsigned int>(page.position));
  response["offset"] = Json::Value(static_cast<unsigned int>(params.offset));
  response["tasks"] = std::move(page.records);
  SetResponse(std::move(response));
}

}  // namespace Brackenmoor
