// Two real users: whatever one of them asks, through `call` or through
// `serve`, he never sees, counts or removes a task of the other; a store
// that is a link, a user name that is a path, a token of another server and
// a peer from outside the machine reach nothing.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/fd_io.h"
#include "taskstore/kel_task.h"
#include "taskstore/task_writer.h"
#include "testsupport/e2e_support.h"
#include "testsupport/files.h"
#include "testsupport/own_network.h"
#include "testsupport/proc_view.h"
#include "testsupport/scoped_env.h"
#include "testsupport/subprocess.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_user.h"

namespace torq {
namespace host {
namespace {

namespace fs = std::filesystem;
using e2e::ApiCall;
using e2e::Bearer;
using e2e::CallTest;
using e2e::CreateTaskFor;
using e2e::ParseJson;
using e2e::PidOfAnExitedChild;
using e2e::ReplyOf;
using e2e::ServeOptions;
using e2e::ServeProcess;
using e2e::StartRecord;
using torq::test::AddressInANetworkOfOurOwn;
using torq::test::TestUser;
using Ids = std::vector<std::string>;
using Params = std::vector<std::pair<std::string, std::string>>;

const char kCopyApi[] = "TORQ.Brackenmoor.CopyMove";
const char kBobsApi[] = "TORQ.Brackenmoor.Compress";

// The separator goes in front of each id once the text has content, so none leads or trails: a and
// b with "," give "a,b", and an empty list gives an empty text.
std::string Join(const Ids& ids, const std::string& separator) {
  std::string text;
  for (const std::string& id : ids) text += (text.empty() ? "" : separator) + id;
  return text;
}

// Holds data as an explicit null member, since replies are compared with it as whole objects.
Json::Value SuccessNull() {
  Json::Value reply(Json::objectValue);
  reply["success"] = true;
  reply["data"] = Json::Value();
  return reply;
}

// The ways a request reaches the module for a user.
enum class Route { kCallNamedByRoot, kCallAsTheUser, kServe };
// The tests loop over this table, so a route added to the enum is exercised only when it is listed
// here as well; RouteName and Request need a case for it too.
const Route kRoutes[] = {Route::kCallNamedByRoot, Route::kCallAsTheUser, Route::kServe};

std::string RouteName(Route route) {
  switch (route) {
    case Route::kCallNamedByRoot:
      return "call --user, as root";
    case Route::kCallAsTheUser:
      return "call, as the user";
    default:
      return "serve --user, as root";
  }
}

// Alice has one running task; Bob has finished tasks, a share-move task, a
// task of an API of his own and one whose worker is gone: all of them a
// clearing of Bob's would remove.
class IsolationTest : public CallTest {
 protected:
  void SetUp() override {
    // Creating accounts and starting programs under their identities needs root. The skip returns
    // before anything is made.
    if (geteuid() != 0) GTEST_SKIP() << "needs root: real test users";
    CallTest::SetUp();
    alice_ = std::make_unique<TestUser>("isolt");
    bob_ = std::make_unique<TestUser>("isolt");
    ASSERT_TRUE(alice_->ok() && bob_->ok());
    // A trial run as Alice: if she cannot execute the binary from the build tree, later failures
    // would say nothing about isolation, so the test is skipped.
    if (Call({TORQ_WEBAPI_BIN, "--help"}, alice_->identity()).exit_code != 0) {
      GTEST_SKIP() << "the build tree is not readable for " << alice_->name();
    }
    alices_task_ = CreateTaskFor(alice_->name(), StartRecord(kCopyApi));
    ASSERT_FALSE(alices_task_.empty());
    CreateBobsTasks();
    alices_server_ = StartServer(alice_->name());
    ASSERT_TRUE(alices_server_->started());
  }

  // Returns void because the ASSERT_ macros leave a function with a plain return.
  void CreateBobsTasks() {
    std::unique_ptr<KEL::TaskWriter> writer;
    ASSERT_TRUE(KEL::TaskWriter::Open(bob_->name(), &writer).ok());
    const struct {
      const char* prefix;
      const char* api;
      int pid;
    } tasks[] = {{"Brackenmoor_", kCopyApi, -1},
                 {"Brackenmoor_", kBobsApi, -1},
                 {"sharemove_", kCopyApi, -1},
                 {"Brackenmoor_", kCopyApi, PidOfAnExitedChild()}};
    // A pid of -1 marks the tasks to finish. The fourth record names a process that has already
    // exited and stays unfinished, so it counts as removable only because its worker is gone.
    for (const auto& task : tasks) {
      std::string id;
      ASSERT_TRUE(writer->CreateTask(task.prefix, StartRecord(task.api, task.pid), &id).ok());
      if (task.pid < 0) {
        ASSERT_TRUE(writer->Finish(id).ok());
      }
      bobs_tasks_.push_back(id);
    }
    // Tests compare this list as a whole with the result of TasksOf, so the order counts and not
    // just the content.
    std::sort(bobs_tasks_.begin(), bobs_tasks_.end());
  }

  // A server for the user, started by root; its log beside the stores.
  std::unique_ptr<ServeProcess> StartServer(const std::string& user, const std::string& listen = "127.0.0.1:0") {
    ServeOptions options;
    options.listen = listen;
    options.user = user;
    options.env = {"KEL_TASK_ROOT=" + task_root_, "TORQ_TOKEN_DIR=" + logs_.path() + "/tokens", "PATH=/usr/bin:/bin"};
    // The counter gives each server its own log: the one from SetUp writes serve-0.log, the next
    // one serve-1.log.
    options.log_path = logs_.path() + "/serve-" + std::to_string(servers_started_++) + ".log";
    return std::make_unique<ServeProcess>(options);
  }

  // The reply to Alice's request.
  Json::Value Request(Route route, const std::string& method, const Params& params) {
    if (route == Route::kServe) {
      http::Params form(params.begin(), params.end());
      const http::Result result =
          alices_server_->NewClient()->Post("/webapi", Bearer(alices_server_->token()), ApiCall(method, form));
      // A request without an answer becomes a JSON string, which cannot equal the object a test
      // expects.
      return result ? ParseJson(result->body) : Json::Value("no answer");
    }
    std::vector<std::string> argv = CallArgs(1, method);
    for (const auto& param : params) argv.insert(argv.end(), {"--param", param.first + "=" + param.second});
    if (route == Route::kCallNamedByRoot) return ReplyOf(Call(AsUser(argv, alice_->name())));
    return ReplyOf(Call(argv, alice_->identity()));
  }

  // The user's tasks, read as root from the store below `root`.
  static Ids TasksOf(const std::string& user, const std::string& root) {
    // Stands before the store so that the variable is already set when the store is constructed
    // and remains set until the ids have been read.
    const torq::test::ScopedEnv task_root("KEL_TASK_ROOT", root.c_str());
    const KEL::TaskMgr store(user.c_str());
    Ids ids;
    for (const Json::Value& id : store.getAllTaskId()) ids.push_back(id.asString());
    return ids;
  }
  Ids TasksOf(const std::string& user) const { return TasksOf(user, task_root_); }

  std::unique_ptr<TestUser> alice_;
  std::unique_ptr<TestUser> bob_;
  std::string alices_task_;
  Ids bobs_tasks_;
  torq::test::TempDir logs_;
  int servers_started_ = 0;
  // Declared last and therefore destroyed first: the server goes before the directory holding its
  // log and token, and before the accounts.
  std::unique_ptr<ServeProcess> alices_server_;
};

// Checks a listing in three ways: the ids in their exact order, the total, which would betray
// foreign tasks by their number alone, and the complete reply text, so that a foreign id is
// noticed in whatever field it turns up.
void ExpectListing(const Json::Value& reply, const Ids& ids, const Ids& never_shown) {
  EXPECT_EQ(Json::Value(true), reply["success"]) << reply.toStyledString();
  Ids listed;
  for (const Json::Value& task : reply["data"]["tasks"]) listed.push_back(task["taskid"].asString());
  EXPECT_EQ(ids, listed);
  EXPECT_EQ(ids.size(), reply["data"]["total"].asUInt());
  const std::string text = reply.toStyledString();
  for (const std::string& id : never_shown) EXPECT_EQ(std::string::npos, text.find(id)) << id;
}

TEST_F(IsolationTest, ANeverSeesCountsOrRemovesTasksOfB) {
  const std::string bobs_api_and_copy = std::string("[\"") + kBobsApi + "\",\"" + kCopyApi + "\"]";
  // The limits are 2^64-1 and 2^32. The first wraps around when anything is added to it, the
  // second becomes 0 when cut to 32 bits; neither may change what is shown. The filters name Bob's
  // API alone, which must give Alice nothing, and then together with hers, which must give only
  // her task.
  const struct {
    Params params;
    Ids shown;
  } listings[] = {
      {{{"limit", "18446744073709551615"}}, {alices_task_}},
      {{{"limit", "4294967296"}, {"is_list_sharemove", "true"}, {"is_vfs", "true"}}, {alices_task_}},
      {{{"api_filter", kBobsApi}}, {}},
      {{{"api_filter", bobs_api_and_copy}, {"is_list_sharemove", "true"}, {"sort_by", "finished"}}, {alices_task_}},
  };
  Ids bobs_as_paths;
  // Stores are sibling directories below the task root, so from inside Alice's store ../<bob>/<id>
  // would lead to Bob's task if an id were used as a path.
  for (const std::string& id : bobs_tasks_) bobs_as_paths.push_back("../" + bob_->name() + "/" + id);
  // Bob's ids as a comma list, as a JSON array such as ["a","b"] and as relative paths; the last
  // entry names no task and asks for everything finished to be cleared.
  const Params clearings[] = {
      {{"taskid", Join(bobs_tasks_, ",")}},
      {{"taskid", "[\"" + Join(bobs_tasks_, "\",\"") + "\"]"}},
      {{"taskid", Join(bobs_as_paths, ",")}},
      {},
  };
  for (Route route : kRoutes) {
    SCOPED_TRACE(RouteName(route));
    for (const auto& listing : listings) ExpectListing(Request(route, "list", listing.params), listing.shown, bobs_tasks_);
    // Naming Bob's tasks must give the same reply as clearing with nothing to clear, so the answer
    // does not reveal whether an id exists.
    for (const Params& clearing : clearings) EXPECT_EQ(SuccessNull(), Request(route, "clear_finished", clearing));
    // Read by root straight from the store and not through the module, so a wrong reply cannot
    // hide a removed task. The check runs after each route, which shows the one at fault.
    EXPECT_EQ(bobs_tasks_, TasksOf(bob_->name())) << "a task of Bob's was removed for Alice";
    EXPECT_EQ(Ids{alices_task_}, TasksOf(alice_->name())) << "Alice's running task went";
  }
}

TEST_F(IsolationTest, AStoreDirectoryThatIsALinkIsNotOpened) {
  // A store of Alice's own outside the task root, with a finished task.
  const torq::test::TempDir elsewhere;
  std::string outside_task;
  {
    // The inner block limits the changed task root to the creation of this one store; the requests
    // below must use the test's own root again.
    const torq::test::ScopedEnv outside_root("KEL_TASK_ROOT", elsewhere.path().c_str());
    std::unique_ptr<KEL::TaskWriter> writer;
    ASSERT_TRUE(KEL::TaskWriter::Open(alice_->name(), &writer).ok());
    ASSERT_TRUE(writer->CreateTask("Brackenmoor_", StartRecord(kCopyApi), &outside_task).ok());
    ASSERT_TRUE(writer->Finish(outside_task).ok());
  }
  // Lets Alice pass through to her store by name. Without search permission the link would fail on
  // that alone, and the test would prove nothing about links.
  ASSERT_EQ(0, chmod(elsewhere.path().c_str(), 0711));
  const std::string alices_dir = task_root_ + "/" + alice_->name();
  // Her real store is moved aside to free its name for the link. It holds her running task, so a
  // listing that still showed this task would fail as well.
  ASSERT_EQ(0, rename(alices_dir.c_str(), (alices_dir + ".moved").c_str()));
  const struct {
    const char* what;
    std::string target;
    std::string root;
    std::string user;
    Ids tasks;
  } links[] = {
      {"Bob's store directory", task_root_ + "/" + bob_->name(), task_root_, bob_->name(), bobs_tasks_},
      {"a directory outside the task root", elsewhere.path() + "/" + alice_->name(), elsewhere.path(),
       alice_->name(), {outside_task}},
  };
  for (const auto& link : links) {
    SCOPED_TRACE(link.what);
    ASSERT_EQ(0, symlink(link.target.c_str(), alices_dir.c_str()));
    // lchown changes the link itself; chown would follow it and hand the directory behind it, in
    // the first case Bob's store, to Alice.
    ASSERT_EQ(0, lchown(alices_dir.c_str(), alice_->uid(), alice_->gid())) << "Alice planted it";
    for (Route route : kRoutes) {
      SCOPED_TRACE(RouteName(route));
      // A refused link looks like an empty store: the listing succeeds with no tasks, and clearing
      // succeeds without effect, even when the ids behind the link are named.
      ExpectListing(Request(route, "list", {{"is_list_sharemove", "true"}}), {}, link.tasks);
      EXPECT_EQ(SuccessNull(), Request(route, "clear_finished", {}));
      EXPECT_EQ(SuccessNull(), Request(route, "clear_finished", {{"taskid", Join(link.tasks, ",")}}));
    }
    // Removes only the link, never its target, so the next round can plant another under the same
    // name and the store behind it can be read by its real path.
    ASSERT_EQ(0, unlink(alices_dir.c_str()));
    EXPECT_EQ(link.tasks, TasksOf(link.user, link.root)) << "a task behind the link was removed";
  }
}

// Every entry below the directory, with what a write would change.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> entries;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir, ec)) {
    struct stat st {};
    // lstat describes a link itself instead of what it points to; an entry that vanished in the
    // meantime is passed over.
    if (lstat(entry.path().c_str(), &st) != 0) continue;
    entries[entry.path().string()] = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " +
                                     std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                                     std::to_string(st.st_mtim.tv_nsec);
  }
  return entries;
}

TEST_F(IsolationTest, UserNamesWithDotsOrSlashesAre401AndTouchNothing) {
  const std::string bob = bob_->name();
  const std::string alice = alice_->name();
  // Several of these resolve to Bob's directory when appended to the task root, such as
  // alice/../bob; others lead to the root itself or above it. The one that puts two dots directly
  // before Bob's name has no slash and is an ordinary file name, yet it must be refused too.
  const std::string names[] = {"..", ".", "../" + bob, "./" + bob, alice + "/../" + bob, "/" + bob, bob + "/",
                               "../../etc", ".." + bob, bob + "/.."};
  const std::map<std::string, std::string> before = Snapshot(task_root_);
  Json::Value not_switched(Json::objectValue);
  not_switched["success"] = false;
  not_switched["error"]["code"] = 401;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    for (const char* method : {"list", "clear_finished"}) {
      std::vector<std::string> argv = AsUser(CallArgs(1, method), name);
      // Bob's ids are named as well, so if a path were accepted as a user name, clear_finished
      // would have tasks to remove and the final comparison would show it.
      argv.insert(argv.end(), {"--param", "taskid=" + Join(bobs_tasks_, ",")});
      EXPECT_EQ(not_switched, ReplyOf(Call(argv)));
    }
    EXPECT_FALSE(StartServer(name)->started()) << "a server started for a path";
  }
  // Covers the whole root, not just the tasks: a directory created for one of the names, or a file
  // rewritten with the same content, would also count as a difference.
  EXPECT_EQ(before, Snapshot(task_root_));
  EXPECT_EQ(bobs_tasks_, TasksOf(bob));
}

// Run by Alice herself: the token goes to her runtime directory.
std::unique_ptr<ServeProcess> StartOwnServer(const TestUser& user, const std::string& task_root,
                                             const std::string& runtime_dir, const std::string& log) {
  // Sets identity and leaves user unset, unlike StartServer: the process runs as the user from its
  // start and is not started by root on the user's behalf.
  ServeOptions options;
  options.identity = user.identity();
  options.env = {"KEL_TASK_ROOT=" + task_root, "XDG_RUNTIME_DIR=" + runtime_dir, "PATH=/usr/bin:/bin"};
  options.log_path = log;
  return std::make_unique<ServeProcess>(options);
}

// True when the user cannot open the file for reading.
bool UnreadableFor(const TestUser& user, const std::string& path) {
  // Runs in a child because giving up root cannot be undone in the test process. Only result 0, an
  // open refused with EACCES, counts as unreadable; a file that is missing or opens gives 1, a
  // failed switch of user gives 2, and both make the answer false.
  return torq::test::RunInChild([&user, &path] {
           if (!torq::test::BecomeUser(user.uid(), user.gid())) return 2;
           const int fd = open(path.c_str(), O_RDONLY);
           if (fd >= 0) close(fd);
           return fd < 0 && errno == EACCES ? 0 : 1;
         }) == 0;
}

// Root serving Alice keeps root only to bind and to keep the token.
TEST_F(IsolationTest, ARootServerForAUserIsHersOnceBound) {
  ASSERT_TRUE(alices_server_->started());
  ExpectListing(Request(Route::kServe, "list", {}), {alices_task_}, bobs_tasks_);
  const std::string id = std::to_string(alice_->uid());
  const std::vector<pid_t> tree = torq::test::ProcessTree(alices_server_->pid());
  EXPECT_GE(tree.size(), 2u) << "the server and its worker";
  for (pid_t pid : tree) {
    // The field lists the real, effective, saved and filesystem ids. All four must be Alice's,
    // since a saved id of 0 would let the process become root again.
    EXPECT_EQ(id + "\t" + id + "\t" + id + "\t" + id, torq::test::StatusField(pid, "Uid"))
        << torq::test::CommandLineOf(pid);
    // An empty permitted set means that no capability was kept across the change of user, and none
    // can be raised again from it.
    EXPECT_EQ("0000000000000000", torq::test::StatusField(pid, "CapPrm")) << torq::test::CommandLineOf(pid);
  }
  // With this flag set, execve grants no additional privileges, so running a setuid program does
  // not bring root back.
  EXPECT_EQ("1", torq::test::StatusField(alices_server_->pid(), "NoNewPrivs"));
}

TEST_F(IsolationTest, NoServerTakesTheTokenOfAnother) {
  // Opens the way through the log directory. Otherwise Alice's own server could not reach its
  // runtime directory, and Bob's EACCES might come from here instead of from the protection of the
  // tokens.
  ASSERT_EQ(0, chmod(logs_.path().c_str(), 0711));
  const std::string runtime_dir = logs_.path() + "/alice-run";
  ASSERT_EQ(0, mkdir(runtime_dir.c_str(), 0700));
  ASSERT_EQ(0, chown(runtime_dir.c_str(), alice_->uid(), alice_->gid()));
  const std::unique_ptr<ServeProcess> bobs_server = StartServer(bob_->name());
  const std::unique_ptr<ServeProcess> alices_own =
      StartOwnServer(*alice_, task_root_, runtime_dir, logs_.path() + "/own.log");
  ASSERT_TRUE(bobs_server->started() && alices_own->started()) << torq::test::ReadFile(logs_.path() + "/own.log");

  const std::string alices_tokens[] = {logs_.path() + "/tokens/" + alice_->name() + ".token",
                                       runtime_dir + "/torq/serve.token"};
  for (const std::string& path : alices_tokens) {
    // Read by root first: this proves that the token exists at this path, without which the check
    // on Bob would have no object.
    EXPECT_FALSE(torq::test::ReadFile(path).empty()) << path;
    EXPECT_TRUE(UnreadableFor(*bob_, path)) << "Bob reads " << path;
  }

  const struct {
    const char* what;
    const ServeProcess* server;
    const TestUser* user;
  } servers[] = {{"Alice's, started by root", alices_server_.get(), alice_.get()},
                 {"Bob's, started by root", bobs_server.get(), bob_.get()},
                 {"Alice's, started by herself", alices_own.get(), alice_.get()}};
  // Each server in turn is the target, with a fresh finished task of its user, and is offered the
  // tokens of the other two. Two of the three serve Alice, so this also shows that a token belongs
  // to one server and not to a user.
  for (const auto& target : servers) {
    SCOPED_TRACE(target.what);
    const std::string finished = CreateTaskFor(target.user->name(), StartRecord(kCopyApi));
    std::unique_ptr<KEL::TaskWriter> writer;
    ASSERT_TRUE(KEL::TaskWriter::Open(target.user->name(), &writer).ok());
    ASSERT_TRUE(writer->Finish(finished).ok());
    const http::Params clear = ApiCall("clear_finished", {{"taskid", finished}});
    auto client = target.server->NewClient();
    for (const auto& other : servers) {
      if (other.server == target.server) continue;
      const http::Result refused = client->Post("/webapi", Bearer(other.server->token()), clear);
      ASSERT_TRUE(refused);
      EXPECT_EQ(401, refused->status) << "the token of " << other.what;
    }
    // The right token in the wrong place: sent in the URL without an Authorization header, it must
    // be refused like a foreign one.
    const http::Result in_query =
        client->Post(("/webapi?token=" + target.server->token()).c_str(), http::Headers(), clear);
    ASSERT_TRUE(in_query);
    EXPECT_EQ(401, in_query->status) << "the token in the query string";
    const Ids users_tasks = TasksOf(target.user->name());
    // The task is still there, so the refused requests had no effect; the same request with the
    // server's own token then removes it, which shows that it was valid all along.
    EXPECT_NE(users_tasks.end(), std::find(users_tasks.begin(), users_tasks.end(), finished));

    const http::Result allowed = client->Post("/webapi", Bearer(target.server->token()), clear);
    ASSERT_TRUE(allowed);
    EXPECT_EQ("{\"success\":true,\"data\":null}", allowed->body);
    const Ids after = TasksOf(target.user->name());
    EXPECT_EQ(after.end(), std::find(after.begin(), after.end(), finished)) << "its own token opens it";
  }
}

// Loopback traffic keeps the addresses it was sent from and to, so a socket
// bound to an address of an interface other than loopback is a peer from
// outside as far as the server can tell.
class PeerAddressTest : public IsolationTest {
 protected:
  // The network is settled first: the servers must start where the test
  // connects.
  void SetUp() override {
    outside_ = NonLoopbackAddress();
    // A private network is tried only when the machine has no suitable address and the test runs
    // as root.
    if (outside_.empty() && geteuid() == 0) outside_ = AddressInANetworkOfOurOwn();
    IsolationTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // looked up here before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    if (outside_.empty()) GTEST_SKIP() << "no address but loopback, and no network namespace of our own";
  }

  // Returns the first IPv4 address of an interface that is up and not loopback, or an empty text
  // when there is none or the list cannot be read.
  static std::string NonLoopbackAddress() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return "";
    std::string found;
    for (const ifaddrs* entry = list; entry != nullptr && found.empty(); entry = entry->ifa_next) {
      // getifaddrs may list an interface without an address, so the pointer is tested before its
      // family is read.
      if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
      if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
      char text[INET_ADDRSTRLEN] = {};
      const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr) found = text;
    }
    freeifaddrs(list);
    return found;
  }

  // The HTTP status of a list request sent from `from` to `to`; 0 when no
  // connection was made.
  static int StatusOfRequestFrom(const std::string& from, const std::string& to, const ServeProcess& server) {
    // Uses a plain socket because the source address has to be chosen by bind before connecting.
    // The source port stays 0, so the kernel picks one.
    const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return 0;
    // Limits each wait for data to ten seconds, so a server that accepts but does not answer
    // cannot block the test forever.
    const timeval timeout = {10, 0};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in source{}, target{};
    source.sin_family = target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<uint16_t>(server.port()));
    inet_pton(AF_INET, from.c_str(), &source.sin_addr);
    inet_pton(AF_INET, to.c_str(), &target.sin_addr);
    const std::string body = "api=TORQ.Brackenmoor.BackgroundTask&version=1&method=list";
    // Connection: close asks the server to end the connection after its reply, which gives ReadAll
    // an end of stream to stop at.
    const std::string request = "POST /webapi HTTP/1.1\r\nHost: " + to + ":" + std::to_string(server.port()) + "\r\nAuthorization: Bearer " + server.token() +
                                "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    int status = 0;
    // The steps run in order and stop at the first that fails, which leaves status at 0.
    if (bind(sock, reinterpret_cast<const sockaddr*>(&source), sizeof source) == 0 &&
        connect(sock, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0 &&
        torq::WriteAll(sock, request).ok()) {
      std::string reply;
      torq::ReadAll(sock, &reply);
      // The prefix is nine characters long, so the number starts at offset 9: "HTTP/1.1 403
      // Forbidden" gives 403, as atoi stops at the space.
      if (reply.compare(0, 9, "HTTP/1.1 ") == 0) status = std::atoi(reply.c_str() + 9);
    }
    close(sock);
    return status;
  }

  std::string outside_;
};

TEST_F(PeerAddressTest, APeerFromOutsideReachesOnlyAServerToldToListenThere) {
  const std::unique_ptr<ServeProcess> everywhere = StartServer(alice_->name(), "0.0.0.0:0");
  ASSERT_TRUE(everywhere->started());
  EXPECT_EQ(200, StatusOfRequestFrom(outside_, outside_, *everywhere));
  EXPECT_EQ(200, StatusOfRequestFrom("127.0.0.1", "127.0.0.1", *everywhere));

  // The default server listens on loopback alone, and refuses a peer that
  // reaches it there from another address.
  EXPECT_EQ(0, StatusOfRequestFrom(outside_, outside_, *alices_server_)) << "no connection at that address";
  // The connection itself succeeds, because the target is loopback; the 403 is the server's answer
  // to the source address. The same target with a loopback source gets 200 in the next check, so
  // nothing but the source makes the difference.
  EXPECT_EQ(403, StatusOfRequestFrom(outside_, "127.0.0.1", *alices_server_));
  EXPECT_EQ(200, StatusOfRequestFrom("127.0.0.1", "127.0.0.1", *alices_server_));
}

}  // namespace
}  // namespace host
}  // namespace torq
