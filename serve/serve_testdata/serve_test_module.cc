// A module for the tests of `serve`, API "Test.Serve" version 1:
//   "echo"  answers {"user": login user, "pid": its process, "uid": its
//           user id, "umask": its file-creation mask, "params": …,
//           "fds": the descriptors open in its process}
//   "spoil_umask" leaves the mask 077 in force, as a careless module would
//   "crash" aborts the process
//   "hang"  never returns
//   "ids"   switches to the login user as every module does, then answers
//           the process's user and group ids and its supplementary groups
//   "large" answers {"fill": "n" letters, the i-th 'a' + (i * 7) % 26}
//   "grow"  keeps "n" more MiB of its own memory, touched, until it ends
#include <dirent.h>
#include <grp.h>
#include <json/value.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "host/api_request.h"
#include "host/module_abi.h"
#include "wfm/wfm.h"

namespace {

const char kApi[] = "Test.Serve";

Json::Value OpenDescriptors() {
  Json::Value fds(Json::arrayValue);
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != dirfd(dir)) fds.append(fd);
  }
  closedir(dir);
  return fds;
}

Json::Value Ids() {
  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
  getresuid(&ruid, &euid, &suid);
  getresgid(&rgid, &egid, &sgid);
  Json::Value ids(Json::objectValue);
  ids["uids"].append(ruid);
  ids["uids"].append(euid);
  ids["uids"].append(suid);
  ids["gids"].append(rgid);
  ids["gids"].append(egid);
  ids["gids"].append(sgid);
  std::vector<gid_t> groups(static_cast<size_t>(getgroups(0, nullptr)));
  groups.resize(static_cast<size_t>(getgroups(static_cast<int>(groups.size()), groups.data())));
  ids["groups"] = Json::Value(Json::arrayValue);
  for (gid_t group : groups) ids["groups"].append(group);
  return ids;
}

void SwitchAndTellIds(TORQ::APIRequest* request, TORQ::APIResponse* response) {
  if (WfmLibUGIDSet(0, request->GetLoginUserName().c_str()) != 0) {
    response->SetError(WfmLibGetErr(), Json::Value());
    return;
  }
  response->SetError(0, Ids());
}

void Entry(TORQ::APIRequest* request, TORQ::APIResponse* response) {
  const std::string method = request->GetAPIMethod();
  if (method == "crash") std::abort();
  if (method == "ids") return SwitchAndTellIds(request, response);
  if (method == "hang") {
    for (;;) pause();
  }
  if (method == "large") {
    std::string fill(static_cast<size_t>(request->GetParam("n", Json::Value(0)).asLargestUInt()), '\0');
    for (size_t i = 0; i < fill.size(); ++i) fill[i] = static_cast<char>('a' + (i * 7) % 26);
    Json::Value data(Json::objectValue);
    data["fill"] = std::move(fill);
    response->SetError(0, std::move(data));
    return;
  }
  if (method == "grow") {
    static std::vector<std::vector<char>> kept;
    kept.emplace_back(static_cast<size_t>(request->GetParam("n", Json::Value(0)).asLargestUInt()) << 20, 'g');
  }
  if (method == "spoil_umask") umask(077);
  Json::Value data(Json::objectValue);
  data["user"] = request->GetLoginUserName();
  data["pid"] = static_cast<int>(getpid());
  data["uid"] = static_cast<int>(getuid());
  const mode_t mask = umask(0);
  umask(mask);
  data["umask"] = static_cast<int>(mask);
  Json::Value params(Json::objectValue);
  for (const char* name : {"text", "number", "list", "n"}) {
    if (request->HasParam(name)) params[name] = request->GetParam(name, Json::Value());
  }
  data["params"] = params;
  data["fds"] = OpenDescriptors();
  response->SetError(0, data);
}

int Allow(const TORQ::APIRequest*) { return 1; }

const TORQAPIMethodRow kMethods[] = {
    {kApi, 1, "echo", Entry}, {kApi, 1, "crash", Entry}, {kApi, 1, "hang", Entry}, {kApi, 1, "ids", Entry},
    {kApi, 1, "spoil_umask", Entry}, {kApi, 1, "large", Entry}, {kApi, 1, "grow", Entry},
    {nullptr, 0, nullptr, nullptr}};
const TORQAPICheckRow kChecks[] = {{kApi, 1, "echo", Allow, 0, 0},
                                   {kApi, 1, "crash", Allow, 0, 0},
                                   {kApi, 1, "hang", Allow, 0, 0},
                                   {kApi, 1, "ids", Allow, 0, 0},
                                   {kApi, 1, "spoil_umask", Allow, 0, 0},
                                   {kApi, 1, "grow", Allow, 0, 0},
                                   {kApi, 1, "large", Allow, 0, 0},
                                   {nullptr, 0, nullptr, nullptr, 0, 0}};

}  // namespace

extern "C" {
__attribute__((visibility("default"))) const TORQAPIMethodRow* GetAPITable() { return kMethods; }
__attribute__((visibility("default"))) const TORQAPICheckRow* GetAPICheckTable() { return kChecks; }
}
