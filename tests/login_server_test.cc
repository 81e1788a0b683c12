// `serve --login` with accounts made by the test and the real pam_unix
// behind a PAM service file of the test's own: who gets in, what each one
// sees, how refusals look, how sessions end, and HTTPS.
#include <arpa/inet.h>
#include <sched.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/user_db.h"
#include "taskstore/kel_task.h"
#include "taskstore/task_writer.h"
#include "testsupport/e2e_support.h"
#include "testsupport/files.h"
#include "testsupport/own_network.h"
#include "testsupport/pam_accounts.h"
#include "testsupport/proc_view.h"
#include "testsupport/raw_http.h"
#include "testsupport/scoped_env.h"
#include "testsupport/subprocess.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_user.h"
#include "testsupport/wait.h"

namespace torq {
namespace host {
namespace {

using e2e::ApiCall;
using e2e::ParseJson;
using e2e::ServeOptions;
using e2e::ServeProcess;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
using torq::test::AddressInANetworkOfOurOwn;
using torq::test::TestUser;
using torq::test::TestUserOptions;
using torq::test::WaitUntil;
using Ids = std::vector<std::string>;

const char kPassword[] = "Tq-l0gin pass";
const char kCopyApi[] = "TORQ.Brackenmoor.CopyMove";
const milliseconds kRefusalFloor{1000};

Json::Value ErrorBody(int code) {
  Json::Value body(Json::objectValue);
  body["success"] = false;
  body["error"]["code"] = code;
  return body;
}

// A user with kPassword, then changed by `tool` (its last argument the user).
struct Account {
  explicit Account(std::vector<std::string> tool = {}, const TestUserOptions& options = TestUserOptions())
      : user("tqlog", options) {
    ok = user.ok() && torq::test::SetPassword(user.name(), kPassword);
    if (ok && !tool.empty()) {
      tool.push_back(user.name());
      ok = torq::test::RunAccountTool(tool);
    }
  }
  TestUser user;
  bool ok = false;
};

struct Session {
  std::string user;
  std::string cookie;
  std::string csrf_token;
  std::string set_cookie;  // the whole header, with its attributes

  http::Headers Headers() const { return {{"Cookie", "torq_session=" + cookie}, {"X-CSRF-Token", csrf_token}}; }
};

// The session that a login reply opened; empty members when none.
Session SessionOf(const std::string& set_cookie, const std::string& body) {
  Session session;
  const std::string prefix = "torq_session=";
  if (set_cookie.compare(0, prefix.size(), prefix) == 0) {
    session.cookie = set_cookie.substr(prefix.size(), set_cookie.find(';') - prefix.size());
  }
  const Json::Value data = ParseJson(body)["data"];
  session.user = data["user"].asString();
  session.csrf_token = data["csrf_token"].asString();
  session.set_cookie = set_cookie;
  return session;
}

class LoginServerTest : public e2e::CallTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: real accounts, passwords and PAM";
    CallTest::SetUp();
    ASSERT_TRUE(pam_.ok());
    // The task module and the test module, which tells the ids it runs with.
    for (const char* module : {TORQ_BACKGROUND_MODULE, TORQ_SERVE_TEST_MODULE}) {
      const std::string name = std::string(module).substr(std::string(module).rfind('/'));
      ASSERT_TRUE(torq::test::WriteFile(modules_.path() + name, torq::test::ReadFile(module)));
    }
    ASSERT_EQ(0, chmod(modules_.path().c_str(), 0755));
  }

  ServeOptions Options(const std::vector<std::string>& more = {}) {
    ServeOptions options;
    options.module_dir = modules_.path();
    options.env = {"KEL_TASK_ROOT=" + task_root_, "PATH=/usr/bin:/bin"};
    options.log_path = logs_.path() + "/serve-" + std::to_string(servers_++) + ".log";
    options.args = {"--login", "--pam-service", pam_.name()};
    options.args.insert(options.args.end(), more.begin(), more.end());
    return options;
  }

  std::unique_ptr<ServeProcess> Start(const std::vector<std::string>& more = {}) {
    auto server = std::make_unique<ServeProcess>(Options(more));
    EXPECT_TRUE(server->started()) << torq::test::ReadFile(logs_.path() + "/serve-" + std::to_string(servers_ - 1) +
                                                           ".log");
    return server;
  }

  static http::Result PostLogin(const ServeProcess& server, const std::string& user, const std::string& password,
                                const std::string& peer = "") {
    auto client = server.NewClient();
    client->set_source(peer);
    return client->Post("/login", {}, http::Params{{"username", user}, {"password", password}});
  }

  static Session LogIn(const ServeProcess& server, const std::string& user) {
    const http::Result reply = PostLogin(server, user, kPassword);
    EXPECT_TRUE(reply && reply->status == 200) << (reply ? reply->body : reply.error());
    if (!reply) return Session();
    return SessionOf(reply->get_header_value("Set-Cookie"), reply->body);
  }

  static http::Result Post(const ServeProcess& server, const std::string& path, const http::Headers& headers,
                           const http::Params& form = {}) {
    return server.NewClient()->Post(path, headers, form);
  }

  static Ids Listed(const http::Result& reply) {
    Ids ids;
    if (!reply || reply->status != 200) return {"(refused)"};
    const Json::Value parsed = ParseJson(reply->body);
    for (const Json::Value& task : parsed["data"]["tasks"]) ids.push_back(task["taskid"].asString());
    return ids;
  }

  std::string FinishedTaskOf(const std::string& user) {
    std::unique_ptr<KEL::TaskWriter> writer;
    std::string id;
    if (!KEL::TaskWriter::Open(user, &writer).ok() ||
        !writer->CreateTask("Brackenmoor_", e2e::StartRecord(kCopyApi), &id).ok() || !writer->Finish(id).ok()) {
      return "";
    }
    return id;
  }

  Ids TasksOf(const std::string& user) const {
    const KEL::TaskMgr store(user.c_str());
    Ids ids;
    for (const Json::Value& id : store.getAllTaskId()) ids.push_back(id.asString());
    return ids;
  }

  std::string LogText(int server) const {
    return torq::test::ReadFile(logs_.path() + "/serve-" + std::to_string(server) + ".log");
  }

  // How many PAM helpers the server has started so far, as far as this
  // test has seen them run: one for each login attempt that reached PAM.
  size_t HelpersStarted(const ServeProcess& server) {
    for (pid_t child : torq::test::ChildrenOf(server.pid())) {
      if (torq::test::ReadFile("/proc/" + std::to_string(child) + "/comm") == "torq-pam-check\n") {
        helpers_seen_.insert(child);
      }
    }
    return helpers_seen_.size();
  }

  torq::test::TestPamService pam_{TORQ_PAM_SERVICE_FILE};
  torq::test::TempDir modules_;
  torq::test::TempDir logs_;
  int servers_ = 0;
  std::set<pid_t> helpers_seen_;
};

// The front runs unprivileged and cannot read a user's store: her event
// stream is fed by a worker of hers that watches it, started as her
// workers are, through the root helper.
TEST_F(LoginServerTest, ASessionsEventStreamTellsItsUsersCommits) {
  Account ann;
  ASSERT_TRUE(ann.ok);
  ASSERT_FALSE(FinishedTaskOf(ann.user.name()).empty());
  const auto server = Start();
  ASSERT_TRUE(server->started());
  const Session session = LogIn(*server, ann.user.name());
  torq::UniqueFd stream = torq::test::ConnectLoopback(server->port());
  std::string request = "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) + "\r\n";
  for (const auto& header : session.Headers()) request += header.first + ": " + header.second + "\r\n";
  ASSERT_TRUE(torq::test::SendText(stream.get(), request + "\r\n"));
  const std::string start = torq::test::ReceiveUntil(stream.get(), std::chrono::seconds(20), "event: change");
  ASSERT_NE(std::string::npos, start.find("event: change")) << "the store is not watched: " << start;
  ASSERT_FALSE(FinishedTaskOf(ann.user.name()).empty());
  EXPECT_NE(std::string::npos,
            torq::test::ReceiveUntil(stream.get(), std::chrono::seconds(20), "event: change").find("event: change"))
      << "the commit was not told";
}

TEST_F(LoginServerTest, EachUserSeesAndClearsHerOwnTasksOnly) {
  Account ann, bea;
  ASSERT_TRUE(ann.ok && bea.ok);
  const std::string anns_task = FinishedTaskOf(ann.user.name());
  const std::string beas_task = FinishedTaskOf(bea.user.name());
  ASSERT_FALSE(anns_task.empty() || beas_task.empty());
  const auto server = Start();
  ASSERT_TRUE(server->started());

  const Session ann_session = LogIn(*server, ann.user.name());
  const Session bea_session = LogIn(*server, bea.user.name());
  EXPECT_EQ(ann.user.name(), ann_session.user);
  ASSERT_EQ(64u, ann_session.cookie.size()) << ann_session.set_cookie;
  ASSERT_EQ(64u, ann_session.csrf_token.size());
  for (const char* attribute : {"; HttpOnly", "; SameSite=Strict", "; Path=/"}) {
    EXPECT_NE(std::string::npos, ann_session.set_cookie.find(attribute)) << ann_session.set_cookie;
  }
  const http::Result whoami = server->NewClient()->Get("/session", ann_session.Headers());
  ASSERT_TRUE(whoami);
  EXPECT_EQ(Json::Value(ann.user.name()), ParseJson(whoami->body)["data"]["user"]);
  EXPECT_EQ(std::string::npos, whoami->body.find(ann_session.csrf_token)) << "the secret is handed over once";

  EXPECT_EQ(Ids{anns_task}, Listed(Post(*server, "/webapi", ann_session.Headers(), ApiCall("list"))));

  // Ann's cookie with Bea's token, or the other way round, is no session.
  const http::Headers mixed = {{"Cookie", "torq_session=" + ann_session.cookie},
                               {"X-CSRF-Token", bea_session.csrf_token}};
  for (const char* path : {"/webapi", "/logout"}) {
    for (const char* method : {"list", "clear_finished"}) {
      const http::Result refused = Post(*server, path, mixed, ApiCall(method));
      ASSERT_TRUE(refused);
      EXPECT_EQ(401, refused->status) << path << " " << method;
    }
  }

  // Her clearing, even naming Bea's task, clears her own.
  const http::Result named = Post(*server, "/webapi", ann_session.Headers(), ApiCall("clear_finished", {{"taskid", beas_task}}));
  const http::Result all = Post(*server, "/webapi", ann_session.Headers(), ApiCall("clear_finished"));
  ASSERT_TRUE(named && all);
  EXPECT_EQ(200, all->status) << all->body;
  EXPECT_EQ(Ids{}, TasksOf(ann.user.name()));
  EXPECT_EQ(Ids{beas_task}, TasksOf(bea.user.name()));
  // Her listing shows her finished task and hands it to her history.
  EXPECT_EQ(Ids{beas_task}, Listed(Post(*server, "/webapi", bea_session.Headers(), ApiCall("list"))));

  // Her logout ends her session alone.
  const http::Result out = Post(*server, "/logout", ann_session.Headers());
  ASSERT_TRUE(out);
  EXPECT_EQ(200, out->status);
  EXPECT_EQ(Ids{"(refused)"}, Listed(Post(*server, "/webapi", ann_session.Headers(), ApiCall("list"))));
  EXPECT_EQ(Ids{}, Listed(Post(*server, "/webapi", bea_session.Headers(), ApiCall("list"))));
}

TEST_F(LoginServerTest, AUsersRequestRunsWithHerIdsAndGroups) {
  TestUserOptions with_group;
  with_group.supplementary_group = true;
  Account ann({}, with_group);
  ASSERT_TRUE(ann.ok);
  const auto server = Start();
  ASSERT_TRUE(server->started());
  const Session session = LogIn(*server, ann.user.name());
  http::Params call = {{"api", "Test.Serve"}, {"version", "1"}, {"method", "ids"}};
  const http::Result reply = Post(*server, "/webapi", session.Headers(), call);
  ASSERT_TRUE(reply);
  const Json::Value ids = ParseJson(reply->body)["data"];
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ann.user.uid(), ids["uids"][i].asUInt()) << reply->body;
    EXPECT_EQ(ann.user.gid(), ids["gids"][i].asUInt()) << reply->body;
  }
  std::vector<unsigned> groups;
  for (const Json::Value& group : ids["groups"]) groups.push_back(group.asUInt());
  std::sort(groups.begin(), groups.end());
  std::vector<unsigned> expected = {ann.user.gid(), ann.user.supplementary_gid()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, groups) << reply->body;
}

// The process that holds the listening socket and reads every request is
// the front's account, with nothing that could bring root back; no process
// of the server that is root holds a network socket.
TEST_F(LoginServerTest, NoRootProcessTouchesTheNetwork) {
  Account ann;
  ASSERT_TRUE(ann.ok);
  torq::SystemUser front;
  ASSERT_TRUE(torq::LookUpUserByName("torq-web", &front).ok()) << "scripts/install-pam.sh makes it";
  const auto server = Start();
  ASSERT_TRUE(server->started());
  const Session session = LogIn(*server, ann.user.name());
  const http::Result listed = Post(*server, "/webapi", session.Headers(), ApiCall("list"));
  ASSERT_TRUE(listed && listed->status == 200);

  std::vector<pid_t> facing;
  const std::vector<pid_t> tree = torq::test::ProcessTree(server->pid());
  ASSERT_GE(tree.size(), 3u) << "the helper, the front and a worker";
  for (pid_t pid : tree) {
    if (torq::test::NetworkDescriptors(pid).empty()) continue;
    facing.push_back(pid);
    const std::string uids = torq::test::StatusField(pid, "Uid");
    EXPECT_EQ(std::string::npos, ("\t" + uids + "\t").find("\t0\t"))
        << torq::test::CommandLineOf(pid) << " holds a network socket as " << uids;
  }
  ASSERT_EQ(1u, facing.size());
  const pid_t pid = facing[0];
  const std::string id = std::to_string(front.uid);
  EXPECT_EQ(id + "\t" + id + "\t" + id + "\t" + id, torq::test::StatusField(pid, "Uid"));
  EXPECT_EQ(std::to_string(front.gid) + " ", torq::test::StatusField(pid, "Groups"));
  for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapAmb"}) {
    EXPECT_EQ("0000000000000000", torq::test::StatusField(pid, set)) << set;
  }
  EXPECT_EQ("1", torq::test::StatusField(pid, "NoNewPrivs"));
  // Not dumpable: its /proc files belong to root, not to its account.
  struct stat proc_entry;
  ASSERT_EQ(0, stat(("/proc/" + std::to_string(pid) + "/environ").c_str(), &proc_entry));
  EXPECT_EQ(0u, proc_entry.st_uid);
  EXPECT_EQ(std::to_string(pid), torq::test::StatFields(pid)[3]) << "a session of its own";
}

// A limit of limits.conf for one account, while it lives.
class AccountLimit {
 public:
  AccountLimit(const std::string& user, const std::string& line)
      : path_("/etc/security/limits.d/" + user + ".conf") {
    ok_ = torq::test::WriteFile(path_, user + " " + line + "\n");
  }
  ~AccountLimit() { unlink(path_.c_str()); }
  bool ok() const { return ok_; }

 private:
  std::string path_;
  bool ok_;
};

// A worker runs in a PAM session of its own, with the session's limits,
// without a terminal, with nothing open of the server's but its socket,
// and with her variables alone.
TEST_F(LoginServerTest, AWorkerHasNoTerminalAndNothingOfRoot) {
  Account ann;
  ASSERT_TRUE(ann.ok);
  const AccountLimit limit(ann.user.name(), "- nofile 777");
  ASSERT_TRUE(limit.ok());
  ServeOptions options = Options();
  options.env->push_back("TORQ_ROOTS_OWN=not for workers");
  ServeProcess server(options);
  ASSERT_TRUE(server.started());
  const Session session = LogIn(server, ann.user.name());
  const http::Result echo =
      Post(server, "/webapi", session.Headers(), {{"api", "Test.Serve"}, {"version", "1"}, {"method", "echo"}});
  ASSERT_TRUE(echo && echo->status == 200);
  const pid_t worker = ParseJson(echo->body)["data"]["pid"].asInt();
  ASSERT_GT(worker, 0) << echo->body;

  const std::vector<std::string> stat = torq::test::StatFields(worker);
  ASSERT_GT(stat.size(), 4u);
  EXPECT_EQ(stat[1], stat[3]) << "a session led by its PAM session";
  EXPECT_NE(torq::test::StatFields(server.pid())[3], stat[3]);
  EXPECT_EQ("0", stat[4]) << "no controlling terminal";
  EXPECT_NE(std::string::npos,
            torq::test::ReadFile("/proc/" + std::to_string(worker) + "/limits").find("Max open files            777"))
      << torq::test::ReadFile("/proc/" + std::to_string(worker) + "/limits");
  for (const auto& [fd, target] : torq::test::OpenDescriptors(worker)) {
    if (fd <= 2) {
      EXPECT_EQ("/dev/null", target) << fd;
    }
    EXPECT_EQ(std::string::npos, target.find("/dev/pts")) << fd;
    EXPECT_NE(options.log_path, target) << fd;
  }
  const std::vector<std::string> env = torq::test::EnvironmentOf(worker);
  const auto has = [&env](const std::string& entry) { return std::find(env.begin(), env.end(), entry) != env.end(); };
  EXPECT_TRUE(has("USER=" + ann.user.name()));
  EXPECT_TRUE(has("LOGNAME=" + ann.user.name()));
  EXPECT_TRUE(has("KEL_TASK_ROOT=" + task_root_));
  for (const std::string& entry : env) EXPECT_EQ(std::string::npos, entry.find("TORQ_ROOTS_OWN")) << entry;
}

// Each refusal from a peer of its own, so that only the name's own record
// and the check can tell them apart: none may.
TEST_F(LoginServerTest, EveryRefusalGetsOneAnswerAfterOneDelay) {
  Account open, locked({"/usr/sbin/usermod", "-L"}), expired({"/usr/bin/chage", "-E", "0"}), denied;
  ASSERT_TRUE(open.ok && locked.ok && expired.ok && denied.ok);
  const auto server = Start({"--deny-user", denied.user.name()});
  ASSERT_TRUE(server->started());
  const struct {
    const char* what;
    std::string user;
    std::string password;
  } refusals[] = {
      {"wrong password", open.user.name(), "not it"},
      {"unknown user", open.user.name() + "x", kPassword},
      {"locked account", locked.user.name(), kPassword},
      {"expired account", expired.user.name(), kPassword},
      {"root", "root", kPassword},
      {"a denied user", denied.user.name(), kPassword},
      {"a name that is a path", "../" + open.user.name(), kPassword},
  };
  std::vector<std::future<std::pair<http::Result, milliseconds>>> answers;
  int peer = 10;
  for (const auto& refusal : refusals) {
    const std::string from = "127.0.3." + std::to_string(peer++);
    answers.push_back(std::async(std::launch::async, [&server, &refusal, from] {
      const auto started = steady_clock::now();
      http::Result result = PostLogin(*server, refusal.user, refusal.password, from);
      return std::make_pair(std::move(result), std::chrono::duration_cast<milliseconds>(steady_clock::now() - started));
    }));
  }
  for (size_t i = 0; i < answers.size(); ++i) {
    const auto [result, took] = answers[i].get();
    const char* what = refusals[i].what;
    ASSERT_TRUE(result) << what << ": " << result.error();
    EXPECT_EQ(401, result->status) << what;
    EXPECT_EQ(ErrorBody(1004), ParseJson(result->body)) << what;
    EXPECT_FALSE(result->has_header("Set-Cookie")) << what;
    EXPECT_GE(took, kRefusalFloor - milliseconds(5)) << what;
  }
  EXPECT_EQ(std::string::npos, LogText(0).find(kPassword)) << "a password reached the log";
  EXPECT_EQ(200, PostLogin(*server, open.user.name(), kPassword)->status);
}

TEST_F(LoginServerTest, RepeatedFailuresAreThrottledEvenForTheRightPassword) {
  Account ann;
  ASSERT_TRUE(ann.ok);
  const auto server = Start();
  ASSERT_TRUE(server->started());
  // Three failures of her name, from three peers, cost nothing more; the
  // attempts that come while they wait for their answers are held back.
  std::vector<std::future<int>> failures;
  for (int i = 1; i <= 3; ++i) {
    failures.push_back(std::async(std::launch::async, [&, i] {
      const http::Result r = PostLogin(*server, ann.user.name(), "wrong", "127.0.4." + std::to_string(i));
      return r ? r->status : 0;
    }));
  }
  // Each attempt that the throttle admits starts a PAM helper of its own, a
  // child of the server that lives through the check.
  EXPECT_TRUE(WaitUntil([&] { return HelpersStarted(*server) >= 3; }));

  const auto started = steady_clock::now();
  const http::Result right = PostLogin(*server, ann.user.name(), kPassword, "127.0.4.9");
  ASSERT_TRUE(right);
  EXPECT_EQ(429, right->status);
  EXPECT_EQ(ErrorBody(1007), ParseJson(right->body));
  // The real wait: the first delay of a second, less what has passed.
  EXPECT_EQ("1", right->get_header_value("Retry-After"));
  EXPECT_FALSE(right->has_header("Set-Cookie"));
  EXPECT_LT(steady_clock::now() - started, kRefusalFloor) << "a throttled attempt needs no check";
  for (auto& failure : failures) EXPECT_EQ(401, failure.get());
}

// The status of a login sent by curl from a process of `account`'s own,
// and how long it took.
std::pair<std::string, milliseconds> LoginAs(const TestUser& account, int port, const std::string& password) {
  const auto started = steady_clock::now();
  const torq::test::RunResult run = torq::test::RunProgram(
      {"/usr/bin/setpriv", "--reuid=" + std::to_string(account.uid()), "--regid=" + std::to_string(account.gid()),
       "--clear-groups", "/usr/bin/curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20",
       "--data-urlencode", "username=" + account.name(), "--data-urlencode", "password=" + password,
       "http://127.0.0.1:" + std::to_string(port) + "/login"});
  return {run.out, std::chrono::duration_cast<milliseconds>(steady_clock::now() - started)};
}

// A local user flooding the login with failures, from addresses all over
// 127/8, is one person: another local user's right password, from the
// same 127.0.0.1, is answered at once, and the flooder is slowed, never
// locked out.
TEST_F(LoginServerTest, OnePersonsFailuresLockNoOneOut) {
  Account ann, bea;
  ASSERT_TRUE(ann.ok && bea.ok);
  const auto server = Start();
  ASSERT_TRUE(server->started());
  std::vector<std::future<int>> flood;
  for (int i = 0; i < 15; ++i) {
    flood.push_back(std::async(std::launch::async, [&, i] {
      const std::string from = i == 0 ? "127.0.0.1" : "127.0.8." + std::to_string(i);
      const http::Result r = PostLogin(*server, "made-up" + std::to_string(i), "wrong", from);
      return r ? r->status : 0;
    }));
  }
  for (auto& failure : flood) EXPECT_EQ(401, failure.get());

  const auto [status, took] = LoginAs(ann.user, server->port(), kPassword);
  EXPECT_EQ("200", status);
  EXPECT_LT(took, kRefusalFloor);
  const auto started = steady_clock::now();
  const http::Result flooder = PostLogin(*server, bea.user.name(), kPassword, "127.0.9.9");
  ASSERT_TRUE(flooder);
  EXPECT_EQ(200, flooder->status) << "the flooder's own right password is slowed, not refused";
  EXPECT_GE(steady_clock::now() - started, 2 * kRefusalFloor) << "a fresh address escaped the flooder's record";
}

// Many people behind one address (a NAT, a proxy, one machine) logging in
// at the same moment: none of them is held back. A machine checks only so
// many passwords within a login's wait for a place, so some may be told
// busy (503, Retry-After) and try again as its people would; none is
// refused or throttled.
TEST_F(LoginServerTest, RightLoginsAtOnceFromOneAddressAllSucceed) {
  constexpr int kPeople = 128;
  std::vector<std::unique_ptr<Account>> accounts;
  for (int i = 0; i < kPeople; ++i) {
    accounts.push_back(std::make_unique<Account>());
    ASSERT_TRUE(accounts.back()->ok) << i;
  }
  const auto server = Start();
  ASSERT_TRUE(server->started());
  std::vector<std::future<int>> logins;
  for (const auto& account : accounts) {
    logins.push_back(std::async(std::launch::async, [&server, &account] {
      for (int attempt = 0; attempt < 30; ++attempt) {
        const http::Result r = PostLogin(*server, account->user.name(), kPassword, "127.0.0.1");
        if (!r) return 0;
        const std::string retry_after = r->get_header_value("retry-after");
        if (r->status != 503 || retry_after.empty()) return r->status;
        std::this_thread::sleep_for(std::chrono::seconds(std::stoi(retry_after)));  // as the answer says
      }
      return 503;
    }));
  }
  std::map<int, int> answers;  // final status -> how many
  for (auto& login : logins) ++answers[login.get()];
  EXPECT_EQ((std::map<int, int>{{200, kPeople}}), answers);
}

// Ann's heavy requests hold places; Bea's quick ones are answered at once,
// again and again, and never wait for Ann's to end.
TEST_F(LoginServerTest, OneUsersHeavyRequestsLeaveOthersAPlace) {
  Account ann, bea;
  ASSERT_TRUE(ann.ok && bea.ok);
  const auto server = Start({"--request-timeout", "6"});
  ASSERT_TRUE(server->started());
  const Session anns = LogIn(*server, ann.user.name());
  const Session beas = LogIn(*server, bea.user.name());
  std::vector<std::future<void>> heavy;
  for (int i = 0; i < 8; ++i) {
    heavy.push_back(std::async(std::launch::async, [&] {
      Post(*server, "/webapi", anns.Headers(), {{"api", "Test.Serve"}, {"version", "1"}, {"method", "hang"}});
    }));
  }
  // She holds every place she may, all but the last free one (of one per
  // processor, at least 2), once that many of her workers sit in the hang.
  cpu_set_t processors;
  ASSERT_EQ(0, sched_getaffinity(0, sizeof processors, &processors));
  const size_t anns_places = std::min<size_t>(heavy.size(), std::max(2, CPU_COUNT(&processors)) - 1);
  const auto anns_hung = [&] {
    size_t hung = 0;
    for (pid_t pid : torq::test::ProcessTree(server->pid())) {
      std::ifstream call("/proc/" + std::to_string(pid) + "/syscall");
      long number = -1;
      hung += torq::test::StatusField(pid, "Uid").rfind(std::to_string(ann.user.uid()) + "\t", 0) == 0 &&
              call >> number && number == SYS_pause;
    }
    return hung;
  };
  ASSERT_TRUE(torq::test::WaitUntil([&] { return anns_hung() == anns_places; })) << anns_hung() << " of " << anns_places;
  for (int i = 0; i < 5; ++i) {
    const auto started = steady_clock::now();
    EXPECT_EQ(Ids{}, Listed(Post(*server, "/webapi", beas.Headers(), ApiCall("list")))) << i;
    EXPECT_LT(steady_clock::now() - started, std::chrono::seconds(1)) << i;
  }
  for (auto& request : heavy) request.get();
}

// A login body is a name and a password: a larger one is answered 413 at
// once, whether its length is told up front or it comes in chunks.
TEST_F(LoginServerTest, ALargeLoginBodyIsAnswered413) {
  const auto server = Start();
  ASSERT_TRUE(server->started());
  const std::string body = "username=ann&password=" + std::string(5000, 'x');
  const std::string url = "http://127.0.0.1:" + std::to_string(server->port()) + "/login";
  for (const std::vector<std::string>& how : {std::vector<std::string>{}, {"-H", "Transfer-Encoding: chunked"}}) {
    std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time",
                                     "10", "--data-binary", body};
    argv.insert(argv.end(), how.begin(), how.end());
    argv.push_back(url);
    const torq::test::RunResult run = torq::test::RunProgram(argv);
    EXPECT_EQ("413", run.out) << (how.empty() ? "with a length" : "chunked") << ": " << run.err;
  }
}

// Adds the account `name` under a uid that no account holds and that is not
// `other`; its uid, or 0 when none could be had.
uid_t AddWithAFreeUidOtherThan(uid_t other, const std::string& name) {
  constexpr int kUidInUse = 4;  // useradd's exit code
  for (uid_t uid = other + 1000; uid < other + 1100; ++uid) {
    const torq::test::RunResult added = torq::test::RunProgram(
        {"/usr/sbin/useradd", "-M", "-N", "-g", "nogroup", "-s", "/usr/sbin/nologin", "-u", std::to_string(uid), name});
    if (added.exit_code == 0) return uid;
    if (added.exit_code != kUidInUse) return 0;
  }
  return 0;
}

// A session belongs to the account, not to the name: an account deleted
// and made again under the same name is another one.
TEST_F(LoginServerTest, ASessionEndsWhenItsNameNamesAnotherAccount) {
  auto ann = std::make_unique<Account>();  // its destructor removes the new account
  ASSERT_TRUE(ann->ok);
  const auto server = Start();
  ASSERT_TRUE(server->started());
  const Session session = LogIn(*server, ann->user.name());
  ASSERT_EQ(Ids{}, Listed(Post(*server, "/webapi", session.Headers(), ApiCall("list"))));
  const std::string name = ann->user.name();
  const uid_t old_uid = ann->user.uid();
  // Her worker may still run: the account goes all the same. The same name
  // then gets another uid, one no account holds; parallel tests make
  // accounts too, so the system's choice could be the old uid again.
  ASSERT_EQ(0, torq::test::RunProgram({"/usr/sbin/userdel", "-f", name}).exit_code);
  const uid_t new_uid = AddWithAFreeUidOtherThan(old_uid, name);
  ASSERT_NE(0u, new_uid);
  EXPECT_EQ(Ids{"(refused)"}, Listed(Post(*server, "/webapi", session.Headers(), ApiCall("list"))));
  EXPECT_EQ(401, server->NewClient()->Get("/session", session.Headers())->status);
  // The new account logs in under the name. The old account's worker is
  // idle still: it never serves her, and ends so that one of hers can.
  ASSERT_TRUE(torq::test::SetPassword(name, kPassword));
  const Session newcomer = LogIn(*server, name);
  ASSERT_FALSE(newcomer.cookie.empty());
  const http::Params ids = {{"api", "Test.Serve"}, {"version", "1"}, {"method", "ids"}};
  bool served = false;
  for (int i = 0; i < 2; ++i) {
    const http::Result reply = Post(*server, "/webapi", newcomer.Headers(), ids);
    ASSERT_TRUE(reply);
    const Json::Value uids = ParseJson(reply->body)["data"]["uids"];
    if (uids.isNull()) continue;  // refused by the old account's worker, which ends
    served = true;
    EXPECT_EQ(new_uid, uids[0].asUInt()) << "request " << i << ": " << reply->body;
  }
  EXPECT_TRUE(served) << "the new account was never served";
}

// Refusals wait out their delay on login workers, not on the threads that
// serve everyone: a user's request is answered while a flood is pending.
TEST_F(LoginServerTest, ALoginFloodHoldsNoSessionUp) {
  Account ann;
  ASSERT_TRUE(ann.ok);
  const auto server = Start();
  ASSERT_TRUE(server->started());
  const Session session = LogIn(*server, ann.user.name());
  constexpr int kFlood = 48;
  std::atomic<int> answered{0};
  std::vector<std::thread> flood;
  for (int i = 1; i <= kFlood; ++i) {
    flood.emplace_back([&, i] {
      PostLogin(*server, "nobody" + std::to_string(i), "wrong", "127.0.6." + std::to_string(i));
      ++answered;
    });
  }
  // The helpers' places (8) are all taken: the rest of the flood waits.
  EXPECT_TRUE(WaitUntil([&] { return HelpersStarted(*server) >= 8; }));
  const Ids listed = Listed(Post(*server, "/webapi", session.Headers(), ApiCall("list")));
  const int answered_before = answered.load();
  for (std::thread& thread : flood) thread.join();
  EXPECT_EQ(Ids{}, listed);
  EXPECT_LT(answered_before, kFlood) << "the list waited for the whole flood";
}

TEST_F(LoginServerTest, SessionsEndWhenIdleAndAtLogout) {
  Account ann;
  ASSERT_TRUE(ann.ok);
  const auto server = Start({"--session-idle", "2"});
  ASSERT_TRUE(server->started());
  const Session idle = LogIn(*server, ann.user.name());
  http::Headers asked = idle.Headers();
  asked.emplace("X-User-Activity", "1");
  // What she does keeps it alive: her requests one after the other, past
  // the idle limit.
  const auto logged_in = steady_clock::now();
  auto last_asked = logged_in;
  while (steady_clock::now() - logged_in < milliseconds(2500)) {
    last_asked = steady_clock::now();
    ASSERT_EQ(Ids{}, Listed(Post(*server, "/webapi", asked, ApiCall("list")))) << "what she does keeps it alive";
  }
  // The panel's own refreshes, without the mark, keep nothing alive: asked
  // again and again, the session ends, and no sooner than the limit.
  EXPECT_TRUE(WaitUntil([&] { return Listed(Post(*server, "/webapi", idle.Headers(), ApiCall("list"))) != Ids{}; }));
  EXPECT_GE(steady_clock::now() - last_asked, std::chrono::seconds(2));
  EXPECT_EQ(Ids{"(refused)"}, Listed(Post(*server, "/webapi", idle.Headers(), ApiCall("list"))));
  const http::Result gone = server->NewClient()->Get("/session", {{"Cookie", "torq_session=" + idle.cookie}});
  ASSERT_TRUE(gone);
  EXPECT_EQ(401, gone->status);

  const Session ended = LogIn(*server, ann.user.name());
  const http::Result out = Post(*server, "/logout", ended.Headers());
  ASSERT_TRUE(out);
  EXPECT_EQ(200, out->status);
  EXPECT_NE(std::string::npos, out->get_header_value("Set-Cookie").find("Max-Age=0"));
  EXPECT_EQ(Ids{"(refused)"}, Listed(Post(*server, "/webapi", ended.Headers(), ApiCall("list"))));
  EXPECT_EQ(401, Post(*server, "/logout", ended.Headers())->status);
}

TEST_F(LoginServerTest, EveryCookieRequestNeedsItsCsrfToken) {
  Account ann;
  ASSERT_TRUE(ann.ok);
  const std::string task = FinishedTaskOf(ann.user.name());
  const auto server = Start();
  ASSERT_TRUE(server->started());
  const Session session = LogIn(*server, ann.user.name());
  const std::string cookie = "torq_session=" + session.cookie;
  const struct {
    const char* what;
    http::Headers headers;
    int status;
  } forged[] = {
      {"no token", {{"Cookie", cookie}}, 401},
      {"an empty bearer token: a login server has none", {{"Authorization", "Bearer "}}, 401},
      {"a wrong token", {{"Cookie", cookie}, {"X-CSRF-Token", std::string(64, '0')}}, 401},
      {"the cookie as token", {{"Cookie", cookie}, {"X-CSRF-Token", session.cookie}}, 401},
      {"a same-site page", {{"Cookie", cookie}, {"X-CSRF-Token", session.csrf_token}, {"Sec-Fetch-Site", "same-site"}},
       401},
      {"another origin",
       {{"Cookie", cookie}, {"X-CSRF-Token", session.csrf_token}, {"Origin", "http://127.0.0.1:1"}}, 403},
  };
  for (const auto& attempt : forged) {
    for (const char* path : {"/webapi", "/logout"}) {
      for (const char* method : {"list", "clear_finished"}) {
        const http::Result result = Post(*server, path, attempt.headers, ApiCall(method));
        ASSERT_TRUE(result);
        EXPECT_EQ(attempt.status, result->status) << attempt.what << " " << path << " " << method;
      }
    }
  }
  EXPECT_EQ(Ids{task}, TasksOf(ann.user.name()));
  EXPECT_EQ(Ids{task}, Listed(Post(*server, "/webapi", session.Headers(), ApiCall("list"))));
}

// A certificate for 127.0.0.1 and 10.77.0.1, made by openssl for the test.
class TestCertificate {
 public:
  TestCertificate() : cert_(dir_.path() + "/cert.pem"), key_(dir_.path() + "/key.pem") {
    ok_ = torq::test::RunProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                  "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=torq-test",
                                  "-addext", "subjectAltName=IP:127.0.0.1,IP:10.77.0.1", "-keyout", key_, "-out",
                                  cert_})
              .exit_code == 0 &&
          chmod(key_.c_str(), 0600) == 0;
  }
  bool ok() const { return ok_; }
  const std::string& cert() const { return cert_; }
  const std::string& key() const { return key_; }
  std::vector<std::string> Args() const { return {"--tls-cert", cert_, "--tls-key", key_}; }

 private:
  torq::test::TempDir dir_;
  std::string cert_;
  std::string key_;
  bool ok_ = false;
};

// curl, checking the server's certificate against the test's own; the
// reply's head and body.
torq::test::RunResult Curl(const TestCertificate& certificate, const std::string& url,
                           const std::vector<std::string>& more) {
  std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "-i", "--max-time", "20", "--cacert", certificate.cert()};
  argv.insert(argv.end(), more.begin(), more.end());
  argv.push_back(url);
  return torq::test::RunProgram(argv);
}

std::string HeaderLine(const std::string& reply, const std::string& name) {
  std::string lower = reply;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const size_t at = lower.find("\n" + name + ":");
  return at == std::string::npos ? "" : reply.substr(at + 1, reply.find('\r', at) - at - 1);
}

Session LogInOverTls(const TestCertificate& certificate, const std::string& base, const std::string& user) {
  const torq::test::RunResult reply =
      Curl(certificate, base + "login", {"--data-urlencode", "username=" + user, "--data-urlencode",
                                         std::string("password=") + kPassword});
  const std::string set_cookie = HeaderLine(reply.out, "set-cookie");
  return SessionOf(set_cookie.substr(std::strlen("set-cookie: ")), reply.out.substr(reply.out.find("\r\n\r\n") + 4));
}

TEST_F(LoginServerTest, OverHttpsTheCookieIsSecureAndTheListWorks) {
  Account ann;
  ASSERT_TRUE(ann.ok);
  const std::string task = FinishedTaskOf(ann.user.name());
  TestCertificate certificate;
  ASSERT_TRUE(certificate.ok());
  const auto server = Start(certificate.Args());
  ASSERT_TRUE(server->started());
  const std::string base = "https://127.0.0.1:" + std::to_string(server->port()) + "/";
  EXPECT_EQ(base, server->url());

  const Session session = LogInOverTls(certificate, base, ann.user.name());
  ASSERT_EQ(ann.user.name(), session.user) << session.set_cookie;
  EXPECT_NE(std::string::npos, session.set_cookie.find("; Secure")) << session.set_cookie;
  const torq::test::RunResult listed =
      Curl(certificate, base + "webapi",
           {"-H", "Cookie: torq_session=" + session.cookie, "-H", "X-CSRF-Token: " + session.csrf_token, "-d",
            "api=TORQ.Brackenmoor.BackgroundTask", "-d", "version=1", "-d", "method=list"});
  EXPECT_NE(std::string::npos, listed.out.find(task)) << listed.out << listed.err;
  EXPECT_NE("", HeaderLine(listed.out, "strict-transport-security")) << listed.out;

  const http::Result plain = server->NewClient()->Get("/");
  EXPECT_FALSE(plain && plain->status == 200) << "the TLS port answered plain HTTP";
}

// What Debian's testssl finds of the server's TLS: TLS 1.2 and 1.3 only,
// no obsolete cipher, nothing vulnerable. The hand-made TLS 1.3 hello of
// testssl 3.0 offers no safe renegotiation, which the server asks of every
// client: it finds TLS 1.3 "unexpected", and openssl tells instead. Its
// check of client-initiated renegotiation races: the server closes the
// connection at a renegotiation, which the check's last round does not
// look for; openssl tells that too.
TEST_F(LoginServerTest, TestsslFindsNothingDeprecatedObsoleteOrVulnerable) {
  if (access("/usr/bin/testssl", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/testssl";
  TestCertificate certificate;
  ASSERT_TRUE(certificate.ok());
  const auto server = Start(certificate.Args());
  ASSERT_TRUE(server->started());
  const std::string report = logs_.path() + "/testssl.json";
  const torq::test::RunResult run = torq::test::RunProgram(
      {"/usr/bin/timeout", "240", "/usr/bin/testssl", "--quiet", "--color", "0", "--warnings", "off", "--protocols",
       "--std", "--vulnerable", "--jsonfile-pretty", report, "127.0.0.1:" + std::to_string(server->port())});
  const Json::Value scan = ParseJson(torq::test::ReadFile(report))["scanResult"][0];
  ASSERT_TRUE(scan.isObject()) << run.out << run.err;
  std::map<std::string, std::string> found;
  for (const char* part : {"protocols", "ciphers", "vulnerabilities"}) {
    ASSERT_TRUE(scan[part].isArray() && !scan[part].empty()) << part << ": " << run.out;
    for (const Json::Value& finding : scan[part]) {
      found[finding["id"].asString()] = finding["finding"].asString();
      const std::string severity = finding["severity"].asString();
      if (finding["id"] == "TLS1_3" && finding["finding"] == "unexpected results") continue;
      if (finding["id"] == "secure_client_renego") continue;
      EXPECT_TRUE(severity == "OK" || severity == "INFO")
          << finding["id"].asString() << " " << severity << ": " << finding["finding"].asString();
    }
  }
  for (const char* old : {"SSLv2", "SSLv3", "TLS1", "TLS1_1"}) EXPECT_EQ(0u, found[old].find("not offered")) << old;
  EXPECT_EQ(0u, found["TLS1_2"].find("offered")) << found["TLS1_2"];
  const torq::test::RunResult tls13 =
      torq::test::RunProgram({"/bin/sh", "-c", "exec timeout 20 openssl s_client -tls1_3 -connect \"$0\" </dev/null",
                              "127.0.0.1:" + std::to_string(server->port())});
  EXPECT_NE(std::string::npos, tls13.out.find("New, TLSv1.3, Cipher is")) << tls13.out;
  const torq::test::RunResult renegotiation = torq::test::RunProgram(
      {"/bin/sh", "-c", "(echo R; sleep 1; echo R) | timeout 20 openssl s_client -tls1_2 -connect \"$0\"",
       "127.0.0.1:" + std::to_string(server->port())});
  const std::string said = renegotiation.out + renegotiation.err;
  ASSERT_NE(std::string::npos, said.find("RENEGOTIATING")) << said;
  EXPECT_NE(std::string::npos, said.find("\nclosed\n")) << "a renegotiation went on: " << said;
  EXPECT_EQ(0u, found["cipherlist_AVERAGE"].find("not offered")) << "obsolete CBC ciphers: " << found["cipherlist_AVERAGE"];
}

TEST_F(LoginServerTest, OnlyRootServesLogins) {
  TestUser someone("tqlog");
  ASSERT_TRUE(someone.ok());
  if (!RunnableBy(someone.identity())) GTEST_SKIP() << "the build tree is not readable for " << someone.name();
  ServeOptions options = Options();
  options.identity = someone.identity();
  ServeProcess server(options);
  EXPECT_FALSE(server.started());
  EXPECT_EQ(1, server.WaitForExit(10));
  EXPECT_NE(std::string::npos, LogText(0).find("--login needs root")) << LogText(0);
}

TEST_F(LoginServerTest, AKeyOpenToOthersIsRefused) {
  TestCertificate certificate;
  ASSERT_TRUE(certificate.ok());
  ASSERT_EQ(0, chmod(certificate.key().c_str(), 0640));
  ServeProcess server(Options(certificate.Args()));
  EXPECT_FALSE(server.started());
  EXPECT_EQ(1, server.WaitForExit(10));
  EXPECT_NE(std::string::npos, LogText(0).find("open to group or others")) << LogText(0);
}

TEST_F(LoginServerTest, OffLoopbackPasswordsTravelOnlyOverTls) {
  const std::string outside = AddressInANetworkOfOurOwn();
  if (outside.empty()) GTEST_SKIP() << "no network namespace of our own (unshare CLONE_NEWNET failed)";
  Account ann;
  ASSERT_TRUE(ann.ok);
  TestCertificate certificate;
  ASSERT_TRUE(certificate.ok());

  ServeOptions clear = Options();
  clear.listen = outside + ":0";
  ServeProcess refused(clear);
  EXPECT_FALSE(refused.started());
  EXPECT_EQ(1, refused.WaitForExit(10));
  EXPECT_NE(std::string::npos, LogText(0).find("--tls-cert")) << LogText(0);

  ServeOptions secure = Options(certificate.Args());
  secure.listen = outside + ":0";
  ServeProcess server(secure);
  ASSERT_TRUE(server.started()) << LogText(1);
  const std::string base = "https://" + outside + ":" + std::to_string(server.port()) + "/";
  EXPECT_EQ(base, server.url());
  EXPECT_EQ(ann.user.name(), LogInOverTls(certificate, base, ann.user.name()).user);
}

}  // namespace
}  // namespace host
}  // namespace torq
