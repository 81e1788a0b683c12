// Runs "list" and "clear_finished" through the handler as the module does,
// with request parameters of any JSON type and a fake task store drawn from
// the input (identifiers, creation times, finished flags, data records that
// may change between reads), and checks what must hold for every request.
#include <fuzzer/FuzzedDataProvider.h>
#include <json/value.h>
#include <json/writer.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "background/background_handler.h"
#include "testsupport/fake_platform.h"
#include "fuzz/json_gen.h"
#include "host/api_request.h"
#include "wfm/wfm.h"

namespace {

using torq_fuzz::JsonGen;
using torq_fuzz::SameJson;
using Tasks = std::map<std::string, fake::FakeTask>;

// The scenario of the running input, shown when a check fails.
std::string current_scenario;

// Prints the running scenario before reporting the failure, so the output holds the input in the
// form ReadScenarioDocument reads. The message is built by the caller even when the check holds.
void Require(bool held, const std::string& what) {
  if (held) return;
  std::fprintf(stderr, "%s\n", current_scenario.c_str());
  torq_fuzz::Fail("fuzz_handlers", what);
}

// Spellings matter here: the checks take "asc" in any case but compare sort_by with "finished"
// exactly, so "Finished" and "finished " must leave the order to the creation time alone. The
// comma is the separator that lists are split at.
const char* const kWords[] = {
    "", "asc", "ASC", "aSc", "desc", "crtime", "finished", "Finished", "FINISHED", "finished ",
    "TORQ.Brackenmoor.CopyMove", "torq.brackenmoor.copymove", "TORQ.Brackenmoor.Delete",
    "TORQ.Brackenmoor.Extract", "TORQ.Brackenmoor", "start", "api", "method", "version", "is_vfs",
    "pid", "errors", "total", "processed_size", "processed_num", "params", "path",
    "processing_path", "progress", "/share/a b", ",", " "};
// Near misses sit beside the real prefixes: "Brackenmoo" and "sharemov" are one letter short, and
// "Brackenmoor" passes as a task prefix only if the random tail starts with an underscore. The
// empty one leaves the identifier wholly random.
const char* const kIdPrefixes[] = {"Brackenmoor_", "brackenmoor_", "BRACKENMOOR_", "bRaCkEnMoOr_",
                                   "Brackenmoor", "Brackenmoo",   "sharemove",    "SHAREMOVE",
                                   "ShareMove",   "sharemov",     "other_",       ""};
// The order is the order of the draws in DrawRecord, so moving or adding a key changes what stored
// inputs decode to.
const char* const kRecordKeys[] = {"api",           "method",        "version", "is_vfs",
                                   "pid",           "errors",        "total",   "processed_size",
                                   "processed_num", "params",        "path",    "processing_path"};
// Used twice: DrawParams draws from it, and AllParamsCanonical takes it as the full set of
// parameters that "list" reads. A new name therefore also needs its plain type in
// IsCanonicalParam.
const char* const kListParams[] = {"sort_direction",    "is_vfs",     "bkg_info", "sort_by",
                                   "is_list_sharemove", "api_filter", "offset",   "limit"};
// Values around the 32-bit limits, because listings order by the low 32 bits taken as signed:
// 4294967296 ties with 0, 4294967295 sorts as -1, and 2147483648 sorts before both.
constexpr int64_t kEdgeTimes[] = {0, 1, -1, 2147483647, -2147483648LL, 2147483648LL, 4294967295LL,
                                  4294967296LL, INT64_MAX, INT64_MIN};

// Takes the array by reference so that N is deduced from it and the index bound follows when a
// table grows.
template <typename T, size_t N>
const T& Pick(FuzzedDataProvider* input, const T (&items)[N]) {
  // The range is inclusive, hence N - 1. With the input used up the draw gives the lower bound, so
  // the first item is picked.
  return items[input->ConsumeIntegralInRange<size_t>(0, N - 1)];
}

// ---------------------------------------------------------------------------
// Drawing a scenario.

struct Scenario {
  // Either "list" or "clear_finished"; both ways of making a scenario keep to these two, and the
  // choice of checks relies on it.
  std::string method;
  // Besides going into the request, it is passed to StringExplodeEx when the checks split
  // api_filter and taskid.
  int version = 1;
  // May be something other than an object, so the checks read it through HasParam and Param.
  Json::Value params;
  Tasks tasks;            // the store before the call
  std::set<int> alive;    // worker pids that the liveness test finds running
};

// The result may be empty or repeat an earlier identifier; DrawScenario then overwrites the
// earlier task.
std::string DrawTaskId(FuzzedDataProvider* input) {
  std::string id = std::string(Pick(input, kIdPrefixes)) + input->ConsumeRandomLengthString(6);
  // The task store takes and gives identifiers as C strings.
  id.erase(std::remove(id.begin(), id.end(), '\0'), id.end());
  return id;
}

// Draws from three sources in equal shares. The range 0 to 4 is narrow against up to 12 tasks, so
// equal times come up often and test the order of ties.
int64_t DrawCreated(FuzzedDataProvider* input) {
  switch (input->ConsumeIntegralInRange(0, 2)) {
    case 0: return input->ConsumeIntegralInRange(0, 4);  // ties
    case 1: return Pick(input, kEdgeTimes);
    default: return input->ConsumeIntegral<int64_t>();
  }
}

// One draw in three gives a value of whatever type the generator picks; the rest have the key's
// usual type, with a number for keys not named here.
Json::Value DrawMember(const std::string& key, JsonGen* gen, FuzzedDataProvider* input) {
  if (input->ConsumeIntegralInRange(0, 2) == 0) return gen->Any();
  if (key == "api") return Json::Value(gen->Word());
  // The same range as the liveness loop in DrawScenario, so a drawn pid may be found running or
  // gone. Keep the two in step.
  if (key == "pid") return Json::Value(input->ConsumeIntegralInRange(-2, 9));
  if (key == "is_vfs") return Json::Value(input->ConsumeBool());
  return gen->Number();
}

// Mostly an object with some of the keys that the handlers read, each of
// any type; sometimes any value at all.
Json::Value DrawRecord(const std::string& id, JsonGen* gen, FuzzedDataProvider* input) {
  // One record in five is an arbitrary value, which exercises records that are not objects.
  if (input->ConsumeIntegralInRange(0, 4) == 0) return gen->Any();
  Json::Value record(Json::objectValue);
  for (const char* key : kRecordKeys) {
    const bool usual = std::string(key) == "api" || std::string(key) == "method" ||
                       std::string(key) == "version";
    // The draw is 0 to 7, so the three usual keys appear 7 times in 8 and the others 3 in 8. A
    // task is listable only with all three, which about two thirds of these objects have (343 of
    // 512).
    if (input->ConsumeIntegralInRange(0, 7) < (usual ? 7 : 3)) {
      record[key] = DrawMember(key, gen, input);
    }
  }
  // A member named after the task itself is what CheckRecord expects to surface as "background"
  // when bkg_info is set.
  if (input->ConsumeBool()) record[id] = gen->Any();
  return record;
}

fake::FakeTask DrawTask(const std::string& id, JsonGen* gen, FuzzedDataProvider* input) {
  fake::FakeTask task;
  task.created = DrawCreated(input);
  task.finished = input->ConsumeBool();
  // No "data" at all now and then, mostly one record, at times up to three
  // successive ones.
  const int shape = input->ConsumeIntegralInRange(0, 7);
  // Shape 0 gives no record, 1 to 4 give one, and 5, 6 and 7 give one, two and three.
  const int reads = shape == 0 ? 0 : shape < 5 ? 1 : shape - 4;
  for (int i = 0; i < reads; ++i) task.data_reads.push_back(DrawRecord(id, gen, input));
  // Left unset half the time, so tasks without a stored progress are covered too.
  if (input->ConsumeBool()) task.progress = input->ConsumeFloatingPoint<double>();
  return task;
}

// Two draws in three have the parameter's plain type; "taskid", which has no branch of its own,
// ends up as text.
Json::Value DrawParam(const std::string& name, JsonGen* gen, FuzzedDataProvider* input) {
  if (input->ConsumeIntegralInRange(0, 2) == 0) return gen->Any();
  if (name == "is_vfs" || name == "bkg_info" || name == "is_list_sharemove") {
    return Json::Value(input->ConsumeBool());
  }
  if (name == "offset" || name == "limit") {
    // Small values match the limit of 12 tasks, so windows often cut through the listing; the
    // other half spans the whole unsigned range, mostly far past the end.
    return Json::Value(input->ConsumeBool() ? input->ConsumeIntegralInRange(0, 12)
                                            : input->ConsumeIntegral<unsigned int>());
  }
  return Json::Value(gen->Text());
}

Json::Value DrawParams(JsonGen* gen, FuzzedDataProvider* input) {
  // One time in sixteen the parameters are null or an arbitrary value. HasParam reports nothing
  // present when that is not an object.
  if (input->ConsumeIntegralInRange(0, 15) == 0) return input->ConsumeBool() ? Json::Value() : gen->Any();
  Json::Value params(Json::objectValue);
  for (const char* name : kListParams) {
    if (input->ConsumeBool()) params[name] = DrawParam(name, gen, input);
  }
  // Drawn for both methods, so "list" is also run with a parameter it has no use for.
  if (input->ConsumeBool()) params["taskid"] = DrawParam("taskid", gen, input);
  // If the drawn name equals one set above, this value replaces it.
  if (input->ConsumeIntegralInRange(0, 7) == 0) params[gen->Text()] = gen->Any();
  return params;
}

Scenario DrawScenario(FuzzedDataProvider* input) {
  JsonGen gen(input, std::vector<std::string>(std::begin(kWords), std::end(kWords)));
  Scenario s;
  s.method = input->ConsumeBool() ? "list" : "clear_finished";
  // Versions 1 to 3 seven times in eight, otherwise an arbitrary int, negative ones included.
  s.version = input->ConsumeIntegralInRange(0, 7) == 0 ? input->ConsumeIntegral<int>()
                                                       : input->ConsumeIntegralInRange(1, 3);
  const int count = input->ConsumeIntegralInRange(0, 12);
  for (int i = 0; i < count; ++i) {
    const std::string id = DrawTaskId(input);
    // Done before the task and the parameters are drawn, so that later text, such as taskid or a
    // record's member, can name a stored task.
    gen.AddWord(id);
    // A repeated identifier replaces the earlier task, so count is an upper bound on the size of
    // the store.
    s.tasks[id] = DrawTask(id, &gen, input);
  }
  s.params = DrawParams(&gen, input);
  for (int pid = -2; pid <= 9; ++pid) {
    if (input->ConsumeBool()) s.alive.insert(pid);
  }
  return s;
}

// An input that is a JSON object is read as a scenario document, the form
// in which a failed check shows its scenario, so that seeds and regression
// inputs can be written by hand:
//   {"method": "list", "version": 1, "params": {...}, "alive": [pid, ...],
//    "tasks": {"ID": {"created": N, "finished": B, "progress": R,
//                     "data_reads": [record, ...]}}}
// Members that are missing or of another type keep their defaults.
std::optional<Scenario> ReadScenarioDocument(const uint8_t* data, size_t size) {
  Json::Value doc;
  // The size test has to precede the look at data[0]. Testing the first byte avoids parsing most
  // random inputs; a document with leading white space is therefore taken as random bytes.
  if (size == 0 || data[0] != '{' ||
      !torq_fuzz::ReadJsonText(std::string(reinterpret_cast<const char*>(data), size), &doc) || !doc.isObject()) {
    return std::nullopt;
  }
  Scenario s;
  // Whatever is not exactly "clear_finished" becomes "list", which keeps the method to the two
  // that have checks.
  s.method = doc["method"].isString() && doc["method"].asString() == "clear_finished" ? "clear_finished" : "list";
  s.version = doc["version"].isInt() ? doc["version"].asInt() : 1;
  // The default applies when "params" is missing; an explicit null stays null.
  s.params = doc.get("params", Json::Value(Json::objectValue));
  for (const Json::Value& pid : doc["alive"]) {
    if (pid.isInt()) s.alive.insert(pid.asInt());
  }
  const Json::Value& tasks = doc["tasks"];
  // The object test stands in the loop condition because an array can be iterated as well, but its
  // elements have no identifiers.
  for (auto it = tasks.begin(); tasks.isObject() && it != tasks.end(); ++it) {
    const std::string id = it.name();
    // Identifiers with a NUL are skipped, matching DrawTaskId, which strips them.
    if (id.find('\0') != std::string::npos || !it->isObject()) continue;
    // Creates the task with its defaults first; the lines below replace just the members that have
    // the right type.
    fake::FakeTask& task = s.tasks[id];
    // Read through a const reference: the const operator[] gives null for a missing member instead
    // of inserting it.
    const Json::Value& t = *it;
    if (t["created"].isInt64()) task.created = t["created"].asInt64();
    if (t["finished"].isBool()) task.finished = t["finished"].asBool();
    if (t["progress"].isNumeric()) task.progress = t["progress"].asDouble();
    for (const Json::Value& read : t["data_reads"]) task.data_reads.push_back(read);
  }
  return s;
}

// The inverse of ReadScenarioDocument: the text after "scenario: " can be given back as an input.
// A member added to Scenario must be added in both places.
std::string Describe(const Scenario& s) {
  Json::Value doc(Json::objectValue);
  doc["method"] = s.method;
  doc["version"] = s.version;
  doc["params"] = s.params;
  doc["alive"] = Json::Value(Json::arrayValue);
  for (int pid : s.alive) doc["alive"].append(pid);
  for (const auto& [id, task] : s.tasks) {
    Json::Value& t = doc["tasks"][id];
    t["created"] = static_cast<Json::Int64>(task.created);
    t["finished"] = task.finished;
    // Left out when unset, so that it reads back as unset rather than as 0.
    if (task.progress) t["progress"] = *task.progress;
    t["data_reads"] = Json::Value(Json::arrayValue);
    for (const Json::Value& read : task.data_reads) t["data_reads"].append(read);
  }
  Json::StreamWriterBuilder writer;
  // An empty indentation puts the document on a single line.
  writer["indentation"] = "";
  writer["emitUTF8"] = true;  // bytes as they are, so that the line reads back as the same scenario
  return "scenario: " + Json::writeString(writer, doc);
}

void InstallStore(const Scenario& s) {
  // The fake's state is shared by successive inputs in one process, and the checks count events of
  // a single run, such as exactly one restored mask.
  fake::Reset();
  fake::State().tasks = s.tasks;
  for (int pid : s.alive) fake::State().alive[pid] = 1;
}

// ---------------------------------------------------------------------------
// Reading what the handler read, for the checks. Values of a type that the
// handler may read either way come back as nullopt: then no exact check.

bool HasParam(const Scenario& s, const char* name) {
  // The type test comes first because isMember may not be asked of a string, number or array.
  return s.params.isObject() && s.params.isMember(name);
}

// The default stands for an absent parameter only. An explicit null is returned as null, which
// BoolOf reads as false, UInt64Of as 0 and StringOf as unreadable.
Json::Value Param(const Scenario& s, const char* name, const Json::Value& def) {
  return HasParam(s, name) ? s.params[name] : def;
}

bool IsScalarNumberLike(const Json::Value& v) {
  return v.isNull() || v.isBool() || v.isNumeric();
}

std::optional<bool> BoolOf(const Json::Value& v) {
  if (!IsScalarNumberLike(v)) return std::nullopt;
  return v.asBool();
}

// Fractions are cut off, so 3.7 gives 3, while negative numbers give nullopt. The upper bound is 2
// to the 64th and is excluded, since casting that value would be undefined.
std::optional<uint64_t> UInt64Of(const Json::Value& v) {
  if (v.isNull() || v.isBool()) return v.asBool() ? 1 : 0;
  if (v.isIntegral()) return v.isUInt64() ? std::optional<uint64_t>(v.asUInt64()) : std::nullopt;
  if (v.type() == Json::realValue && v.asDouble() >= 0.0 && v.asDouble() < 18446744073709551616.0) {
    return static_cast<uint64_t>(v.asDouble());
  }
  return std::nullopt;
}

// As the JSON library's asInt reads a worker pid; nullopt where it cannot.
std::optional<int> Int32Of(const Json::Value& v) {
  if (v.isNull() || v.isBool()) return v.asBool() ? 1 : 0;
  if (v.isIntegral()) return v.isInt() ? std::optional<int>(v.asInt()) : std::nullopt;
  // Both ends are included: 2147483647.0 fits, 2147483647.5 does not, and -1.5 becomes -1.
  if (v.type() == Json::realValue && v.asDouble() >= -2147483648.0 && v.asDouble() <= 2147483647.0) {
    return static_cast<int>(v.asDouble());
  }
  return std::nullopt;
}

// A NUL inside the text ends it, so "asc" followed by NUL and "x" reads as "asc".
std::optional<std::string> StringOf(const Json::Value& v) {
  if (!v.isString()) return std::nullopt;
  return std::string(v.asCString());  // read as the C string, as the handler reads it
}

// Stricter than what ReadListParams can interpret: a null flag or an array as api_filter is not
// plain, so CheckCommon accepts a refusal of it.
bool IsCanonicalParam(const std::string& name, const Json::Value& v) {
  if (name == "is_vfs" || name == "bkg_info" || name == "is_list_sharemove") return v.isBool();
  if (name == "offset" || name == "limit") return v.isUInt64() && v.isIntegral();
  return v.isString();
}

// Every parameter that the method reads is of its plain type.
bool AllParamsCanonical(const Scenario& s) {
  std::vector<std::string> names = {"taskid"};
  // Replaces "taskid", so an odd taskid does not excuse refusing a "list" request.
  if (s.method == "list") names.assign(std::begin(kListParams), std::end(kListParams));
  for (const std::string& name : names) {
    // Absent parameters count as plain. With params that are not an object nothing is present, so
    // such a request must be accepted as well.
    if (HasParam(s, name.c_str()) && !IsCanonicalParam(name, s.params[name])) return false;
  }
  return true;
}

// Maps A to Z and leaves other bytes alone, independent of the locale.
char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualNoCase(const std::string& a, const std::string& b) {
  // Sizes are compared first because this form of std::equal takes no end for b and would read
  // past a shorter one.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return AsciiLower(x) == AsciiLower(y);
         });
}

bool HasPrefixNoCase(const std::string& id, const std::string& prefix) {
  return id.size() >= prefix.size() && EqualNoCase(id.substr(0, prefix.size()), prefix);
}

// Counts reads from 0 and repeats the last record once they run out: with two records, reads 0, 1
// and 2 give the first, the second and the second again. A task without records gives null.
Json::Value ReadNumber(const fake::FakeTask& task, size_t n) {
  if (task.data_reads.empty()) return Json::Value();
  return task.data_reads[std::min(n, task.data_reads.size() - 1)];
}

bool HasApiMethodVersion(const Json::Value& data) {
  return data.isObject() && data.isMember("api") && data.isMember("method") && data.isMember("version");
}

// Reduces modulo 2 to the 32nd by way of the unsigned type: -1 becomes 4294967295 and 4294967296
// becomes 0.
uint32_t Low32(int64_t value) { return static_cast<uint32_t>(static_cast<uint64_t>(value)); }

// ---------------------------------------------------------------------------
// "list".

struct ListParams {
  bool ascending, is_vfs, bkg_info, sharemove;
  std::string sort_by;
  // The entries after splitting; an empty list means no filtering by api.
  Json::Value filter;
  // A limit of 0 means no limit.
  uint64_t offset, limit;
};

std::optional<ListParams> ReadListParams(const Scenario& s) {
  const auto direction = StringOf(Param(s, "sort_direction", Json::Value("asc")));
  const auto sort_by = StringOf(Param(s, "sort_by", Json::Value("crtime")));
  const auto is_vfs = BoolOf(Param(s, "is_vfs", Json::Value(false)));
  const auto bkg_info = BoolOf(Param(s, "bkg_info", Json::Value(false)));
  const auto sharemove = BoolOf(Param(s, "is_list_sharemove", Json::Value(false)));
  const auto offset = UInt64Of(Param(s, "offset", Json::Value(0)));
  const auto limit = UInt64Of(Param(s, "limit", Json::Value(0)));
  const Json::Value filter = Param(s, "api_filter", Json::Value(""));
  // One parameter whose reading cannot be predicted gives up the exact checks; CheckList then
  // tests no more than the reply's shape.
  if (!direction || !sort_by || !is_vfs || !bkg_info || !sharemove || !offset || !limit) return std::nullopt;
  if (!filter.isString() && !filter.isArray()) return std::nullopt;
  ListParams p;
  // Anything but "asc", in whatever case, means descending.
  p.ascending = EqualNoCase(*direction, "asc");
  p.is_vfs = *is_vfs;
  p.bkg_info = *bkg_info;
  p.sharemove = *sharemove;
  p.sort_by = *sort_by;
  p.filter = StringExplodeEx(filter, ",", s.version, true);
  p.offset = *offset;
  p.limit = *limit;
  return p;
}

// kEither marks a record that the handler may read both ways. It raises the upper bound of the
// total but not the lower one.
enum class Verdict { kNo, kYes, kEither };

// Whether the selection keeps a task with this first read of its record.
Verdict Selected(const Json::Value& data, const ListParams& p) {
  if (!HasApiMethodVersion(data)) return Verdict::kNo;
  Verdict verdict = Verdict::kYes;
  if (!p.is_vfs && data.isMember("is_vfs")) {
    const auto marked = BoolOf(data["is_vfs"]);
    // Kept as a doubt rather than returned, because the api filter below can still rule the task
    // out for certain.
    if (!marked) verdict = Verdict::kEither;
    else if (*marked) return Verdict::kNo;
  }
  if (p.filter.empty()) return verdict;
  const Json::Value& api = data["api"];
  if (!api.isString()) return Verdict::kEither;
  for (const Json::Value& entry : p.filter) {
    // Returns the verdict so far instead of kYes, so that a doubt over is_vfs survives a matching
    // filter.
    if (EqualNoCase(entry.asString(), api.asString())) return verdict;
  }
  return Verdict::kNo;
}

// Bounds rather than one total, since kEither tasks may or may not be counted. With no such task
// the two totals are equal.
struct Expected {
  uint64_t min_total = 0;
  uint64_t max_total = 0;
  uint64_t counted_without_record = 0;  // take a position but lack api, method or version
  // Tasks that may appear in the reply, including those with a kEither verdict.
  std::set<std::string> reportable;
};

Expected ExpectListing(const Scenario& s, const ListParams& p) {
  Expected e;
  for (const auto& [id, task] : s.tasks) {
    if (!HasPrefixNoCase(id, "Brackenmoor_") && !(p.sharemove && HasPrefixNoCase(id, "sharemove"))) continue;
    // The first read decides the selection and the second supplies the reported record, so data
    // that changes in between matters. A full record followed by an empty object counts toward the
    // total and takes a position but yields no record; followed by a string, it is not counted at
    // all.
    const Verdict verdict = Selected(ReadNumber(task, 0), p);
    const Json::Value second = ReadNumber(task, 1);
    if (verdict == Verdict::kNo || !second.isObject()) continue;
    ++e.max_total;
    if (verdict == Verdict::kYes) ++e.min_total;
    if (HasApiMethodVersion(second)) e.reportable.insert(id);
    else ++e.counted_without_record;
  }
  return e;
}

void CheckRecord(const Json::Value& record, const std::string& id, const fake::FakeTask& task,
                 const ListParams& p) {
  // The second read, the same one that ExpectListing used to call the task reportable; it is thus
  // an object with api, method and version.
  const Json::Value data = ReadNumber(task, 1);
  for (const char* key : {"api", "method", "version"}) {
    Require(SameJson(record[key], data[key]), id + ": \"" + key + "\" is not a copy of the record's");
  }
  // The creation time is reported as its low 32 bits, unsigned: -1 shows as 4294967295.
  Require(record["crtime"].isUInt() && record["crtime"].asUInt() == Low32(task.created), id + ": crtime");
  Require(record.isMember("background") == (p.bkg_info && data.isMember(id)), id + ": background");
  Require(record.isMember("params") == data.isMember("params"), id + ": params");
  if (data.isMember("errors")) {
    // With errors the record is reported as finished whatever the task's own flag says, and it
    // carries neither progress nor total. The checks further down apply to the other form.
    Require(record["finished"] == Json::Value(true) && SameJson(record["errors"], data["errors"]) &&
                !record.isMember("progress") && !record.isMember("total"),
            id + ": errors form");
    return;
  }
  Require(record["finished"] == Json::Value(task.finished), id + ": finished");
  Require(record["progress"].isDouble(), id + ": progress");
  Require(SameJson(record["total"], data.get("total", Json::Value(-1))), id + ": total");
  if (data.isMember("processed_size")) {
    // A finished task reports its total as the processed size: with total 10 and processed_size 4
    // it must show 10, or 0 if there is no total. An unfinished one shows 4.
    const Json::Value want = task.finished ? data.get("total", Json::Value(0)) : data["processed_size"];
    Require(SameJson(record["processed_size"], want) && !record.isMember("processed_num"),
            id + ": processed_size");
  }
}

// The order key of a task: finished ones first under "finished", then by
// the creation time as a signed 32-bit number.
std::pair<int, int32_t> OrderKey(const fake::FakeTask& task, const ListParams& p) {
  // Without sorting by "finished" the group is 0 throughout, and the time alone decides.
  const int group = p.sort_by == "finished" && !task.finished ? 1 : 0;
  return {group, static_cast<int32_t>(Low32(task.created))};
}

// The pid expected in the disposal call: -1 when the record has none, nullopt when its value
// cannot be read as an int, in which case the comparison is skipped.
std::optional<int> WorkerPid(const Json::Value& data) {
  if (!data.isMember("pid")) return -1;
  return Int32Of(data["pid"]);
}

void CheckPage(const Scenario& s, const ListParams& p, const Json::Value& records, uint64_t total) {
  const Expected e = ExpectListing(s, p);
  Require(total >= e.min_total && total <= e.max_total, "total is not the number of listable tasks");
  // Tested before subtracting because the values are unsigned and an offset past the end would
  // wrap. Total 10, offset 8 and limit 5 leave a window of 2.
  const uint64_t after_offset = total > p.offset ? total - p.offset : 0;
  const uint64_t in_window = p.limit == 0 ? after_offset : std::min(after_offset, p.limit);
  Require(records.size() <= in_window, "more records than the window holds");
  // Tasks that take a position without giving a record may leave gaps in the window, so the reply
  // can fall short by up to their number.
  Require(records.size() + e.counted_without_record >= in_window, "fewer records than the window holds");
  std::multiset<std::string> reported;
  const fake::FakeTask* previous = nullptr;
  for (const Json::Value& record : records) {
    Require(record.isObject() && record["taskid"].isString(), "a record without taskid");
    const std::string id = record["taskid"].asString();
    Require(e.reportable.count(id) == 1, id + ": reported but not listable");
    Require(reported.count(id) == 0, id + ": reported twice");
    reported.insert(id);
    const fake::FakeTask& task = s.tasks.at(id);
    CheckRecord(record, id, task, p);
    if (previous != nullptr) {
      // Equal keys pass in both directions, so ties may come in either order. Descending reverses
      // the whole key, which puts unfinished tasks first under "finished".
      const bool in_order = p.ascending ? OrderKey(*previous, p) <= OrderKey(task, p)
                                        : OrderKey(task, p) <= OrderKey(*previous, p);
      Require(in_order, id + ": out of order");
    }
    previous = &task;
  }
  // A multiset, so that a task disposed of twice differs from the set of reported ones, in which
  // repeats were already ruled out.
  std::multiset<std::string> disposed;
  for (const fake::RemoveFinishedCall& call : fake::State().remove_finished_calls) {
    disposed.insert(call.task_id);
    Require(call.wait, call.task_id + ": disposed without wait");
    const std::optional<int> pid = WorkerPid(ReadNumber(s.tasks.at(call.task_id), 1));
    Require(!pid || call.pid == *pid, call.task_id + ": disposed with another pid");
  }
  Require(disposed == reported, "the disposed tasks are not exactly the reported ones");
}

void CheckList(const Scenario& s, const TORQ::APIResponse& response) {
  Require(fake::State().removed.empty(), "list removed a task itself");
  if (response.code() != 0) return;
  const Json::Value& reply = response.value();
  Require(reply.isObject() && reply["total"].isUInt() && reply["offset"].isUInt() && reply["tasks"].isArray(),
          "the list reply is not {total, offset, tasks}");
  const std::optional<ListParams> p = ReadListParams(s);
  // Parameters with no exact reading end the checks here, after the shape of the reply has been
  // tested.
  if (!p) return;
  // The reply's offset is compared in 32 bits, so 4294967297 is expected back as 1; the window in
  // CheckPage uses the full value.
  Require(reply["offset"].asUInt() == static_cast<uint32_t>(p->offset), "offset is not the request's");
  CheckPage(s, *p, reply["tasks"], reply["total"].asUInt());
}

// ---------------------------------------------------------------------------
// "clear_finished".

// Replays the examination on a copy of the store: which removals must happen,
// in order.
// A pid that the fake liveness test was not told of is gone.
std::vector<std::string> ExpectRemovals(const Scenario& s, const Json::Value& ids) {
  // A copy, because the replay erases tasks and advances their read counters, while s must keep
  // the state before the call.
  Tasks live = s.tasks;
  std::vector<std::string> removed;
  for (const Json::Value& item : ids) {
    const std::string id = item.asCString();  // the store takes a C string
    auto it = live.find(id);
    // Unknown identifiers are passed over, as is a repeat of one already removed.
    if (it == live.end()) continue;
    fake::FakeTask& task = it->second;
    // A finished task goes without a read of its record, so its read counter does not move.
    bool remove = task.finished;
    if (!remove) {
      // The counter matters when an identifier is named twice: with records of pid 3, running, and
      // then pid 5, gone, the first mention keeps the task and the second removes it.
      const Json::Value data = ReadNumber(task, static_cast<size_t>(task.data_reads_done++));
      // A missing or unreadable pid gives nullopt, and the unfinished task is then kept.
      const std::optional<int> pid = data.isObject() && data.isMember("pid") ? Int32Of(data["pid"]) : std::nullopt;
      remove = pid && s.alive.count(*pid) == 0;
    }
    if (remove) {
      removed.push_back(id);
      // Comes last, since it ends the life of the task that the reference above points to.
      live.erase(it);
    }
  }
  return removed;
}

void CheckClear(const Scenario& s, const TORQ::APIResponse& response) {
  Require(fake::State().remove_finished_calls.empty(), "clear_finished disposed of a task through the library");
  if (response.code() != 0) return;
  Require(response.value().isNull(), "clear_finished answered a value");
  Json::Value ids(Json::arrayValue);
  if (HasParam(s, "taskid")) {
    const Json::Value taskid = s.params["taskid"];
    // A taskid of another type, an explicit null included, has no exact expectation.
    if (!taskid.isString() && !taskid.isArray()) return;
    ids = StringExplodeEx(taskid, ",", s.version, true);
  } else {
    // Without a taskid the rule covers the tasks with the Brackenmoor_ prefix in whatever case,
    // and not the sharemove ones. They are listed in the map's order, which the comparison below
    // depends on.
    for (const auto& entry : s.tasks) {
      if (HasPrefixNoCase(entry.first, "Brackenmoor_")) ids.append(entry.first);
    }
  }
  Require(fake::State().removed == ExpectRemovals(s, ids), "removed other tasks than the rule names");
}

// ---------------------------------------------------------------------------

void CheckCommon(const Scenario& s, const TORQ::APIResponse& response) {
  const fake::Platform& platform = fake::State();
  // The request must be answered exactly once, on success and on refusal alike.
  Require(response.calls() == 1, "SetError called " + std::to_string(response.calls()) + " times");
  Require(response.code() == 0 || response.code() == Brackenmoor::kErrorBadParameter,
          "error code " + std::to_string(response.code()));
  Require(platform.handles_created == platform.handles_deleted,
          std::to_string(platform.handles_created) + " handles created, " +
              std::to_string(platform.handles_deleted) + " deleted");
  Require(platform.restored_masks.size() == 1 && platform.restored_masks[0] == platform.mask_to_save,
          "the file-creation mask was not restored once");
  if (response.code() != 0) {
    Require(response.value().isNull(), "an error with a value");
    // A refusal has to come before the first access to the store: neither a fetch nor a removal
    // may have happened.
    Require(platform.fetched.empty() && platform.removed.empty(), "a refused request touched the store");
  }
  // Bad-parameter errors are acceptable only when some parameter that the method reads is not of
  // its plain type.
  Require(response.code() == 0 || !AllParamsCanonical(s), "plain parameters refused");
}

}  // namespace

// Turns one input into a scenario, runs the handler on it once against the fake store, then
// compares the answer and the fake's records with what the scenario calls for.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::optional<Scenario> document = ReadScenarioDocument(data, size);
  FuzzedDataProvider input(data, size);
  // A document takes precedence; otherwise the same bytes feed the random draws.
  const Scenario s = document ? *std::move(document) : DrawScenario(&input);
  // Set before the handler runs, so that a failure during the run or in the checks shows this
  // input.
  current_scenario = Describe(s);
  InstallStore(s);
  TORQ::APIRequest request(s.version, s.method, "fuzz", s.params);
  TORQ::APIResponse response;
  // Covers the construction of the handler as well as the run.
  try {
    Brackenmoor::BrackenmoorBackgroundHandler handler(&request, &response);
    handler.Run();
  } catch (...) {
    torq_fuzz::Fail("fuzz_handlers", "an exception escaped the handler");
  }
  // Runs first because the checks per method return early on an error code and leave refusals to
  // this one.
  CheckCommon(s, response);
  if (s.method == "list") {
    CheckList(s, response);
  } else {
    CheckClear(s, response);
  }
  return 0;
}
