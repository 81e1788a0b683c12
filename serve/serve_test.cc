// `torq-webapi serve` as a separate program, reached over loopback HTTP the
// way the panel and scripts reach it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/fd_io.h"
#include "common/unique_fd.h"
#include "serve/frame.h"
#include "serve/serve_child.h"
#include "taskstore/kel_task.h"
#include "taskstore/task_writer.h"
#include "testsupport/e2e_support.h"
#include "testsupport/files.h"
#include "testsupport/raw_http.h"
#include "testsupport/subprocess.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_user.h"
#include "testsupport/wait.h"

namespace torq {
namespace host {
namespace {

using Clock = std::chrono::steady_clock;
using e2e::Bearer;
using e2e::ParseJson;
using e2e::ServeOptions;
using e2e::ServeProcess;
using torq::test::ChildrenOf;
using torq::test::TempDir;
using torq::test::ThisThreadId;
using torq::test::SleepsInPause;
using torq::test::ThreadIsWaiting;
using torq::test::WaitUntil;

const char kApi[] = "TORQ.Brackenmoor.BackgroundTask";
const char kTestApi[] = "Test.Serve";
const int kRequestTimeoutSeconds = 2;

Json::Value ErrorBody(int code) {
  Json::Value reply(Json::objectValue);
  reply["success"] = false;
  reply["error"]["code"] = code;
  return reply;
}

// The ids of the process's children still there, reaped or not.
class ServeTest : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "serve as root needs root";
    ASSERT_FALSE(dir_.path().empty());
    task_root_ = dir_.path() + "/tasks";
    module_dir_ = dir_.path() + "/modules";
    log_path_ = dir_.path() + "/serve.log";
    std::filesystem::create_directory(module_dir_);
    std::filesystem::copy_file(TORQ_BACKGROUND_MODULE, module_dir_ + "/TORQ.Brackenmoor.BackgroundTask.so");
    std::filesystem::copy_file(TORQ_SERVE_TEST_MODULE, module_dir_ + "/serve_test.so");
    setenv("KEL_TASK_ROOT", task_root_.c_str(), 1);
    server_ = std::make_unique<ServeProcess>(Options(log_path_));
    ASSERT_TRUE(server_->started()) << "serve printed no address; its log:\n" << Log();
  }

  // A server for root with this folder's modules and a short request time.
  ServeOptions Options(const std::string& log_path) const {
    ServeOptions options;
    options.user = "root";
    options.env = {"KEL_TASK_ROOT=" + task_root_, "TORQ_TOKEN_DIR=" + dir_.path() + "/tokens", "PATH=/usr/bin:/bin"};
    options.log_path = log_path;
    options.module_dir = module_dir_;
    options.args = {"--request-timeout", std::to_string(kRequestTimeoutSeconds)};
    return options;
  }

  std::string Log() const { return torq::test::ReadFile(log_path_); }

  // Waits long enough for a hung request to be ended and answered.
  std::unique_ptr<http::Client> NewClient() const {
    auto client = server_->NewClient();
    client->set_read_timeout(kRequestTimeoutSeconds + 10);
    return client;
  }

  static http::Params Call(const std::string& api, const std::string& method, http::Params params = {}) {
    params.emplace("api", api);
    params.emplace("version", "1");
    params.emplace("method", method);
    return params;
  }

  http::Headers Authorized() const { return Bearer(server_->token()); }

  // The cookie that opening the printed address sets: a session, with its
  // attributes.
  struct Session {
    std::string cookie;
    std::string csrf;
  };

  // What the panel does with the token of its address: POST /session.
  Session StartSession() const {
    const http::Result opened = NewClient()->Post("/session", Bearer(server_->token()), "", "application/x-www-form-urlencoded");
    if (!opened || opened->status != 200) return Session();
    const std::string cookie = opened->get_header_value("Set-Cookie");
    for (const char* attribute : {"; HttpOnly", "; SameSite=Strict", "; Path=/"}) {
      EXPECT_NE(cookie.find(attribute), std::string::npos) << cookie;
    }
    const std::string prefix = "torq_session=";
    if (cookie.compare(0, prefix.size(), prefix) != 0) return Session();
    return Session{cookie.substr(prefix.size(), cookie.find(';') - prefix.size()),
                   ParseJson(opened->body)["data"]["csrf_token"].asString()};
  }

  // A finished file manager task in the served user's store.
  std::string CreateFinishedTask() {
    std::unique_ptr<KEL::TaskWriter> writer;
    if (!KEL::TaskWriter::Open("root", &writer).ok()) return "";
    std::string id;
    if (!writer->CreateTask("Brackenmoor_", e2e::StartRecord("TORQ.Brackenmoor.CopyMove"), &id).ok() ||
        !writer->Finish(id).ok()) {
      return "";
    }
    return id;
  }

  static bool TaskExists(const std::string& id) {
    KEL::TaskMgr store("root");
    std::unique_ptr<KEL::Task> task(store.getTask(id.c_str()));
    return task != nullptr;
  }

  TempDir dir_;
  std::string task_root_;
  std::string module_dir_;
  std::string log_path_;
  std::unique_ptr<ServeProcess> server_;
};

TEST_F(ServeTest, RequestsWithoutTheTokenReachNoModule) {
  const std::string task = CreateFinishedTask();
  ASSERT_FALSE(task.empty());
  ServeOptions other_options = Options(dir_.path() + "/other.log");
  other_options.args.push_back("--new-token");
  ServeProcess other(other_options);
  ASSERT_TRUE(other.started());
  ASSERT_NE(other.token(), server_->token());

  const http::Params clear = Call(kApi, "clear_finished");
  const std::string wrong(32, '0');
  struct Attempt {
    const char* what;
    std::string path;
    http::Headers headers;
  } attempts[] = {
      {"no token", "/webapi", {}},
      {"a wrong token", "/webapi", Bearer(wrong)},
      {"another server's token", "/webapi", Bearer(other.token())},
      {"a cookie of another server", "/webapi", {{"Cookie", "torq_session=" + other.token()}}},
      {"a token cut short", "/webapi", Bearer(server_->token().substr(0, 31))},
      {"the token in the query string", "/webapi?token=" + server_->token(), {}},
  };
  auto client = NewClient();
  for (const Attempt& attempt : attempts) {
    const http::Result result = client->Post(attempt.path.c_str(), attempt.headers, clear);
    ASSERT_TRUE(result) << attempt.what;
    EXPECT_EQ(401, result->status) << attempt.what;
    EXPECT_EQ(ErrorBody(1004), ParseJson(result->body)) << attempt.what;
  }
  EXPECT_TRUE(TaskExists(task)) << "a refused request removed a task";

  const http::Result allowed = client->Post("/webapi", Authorized(), clear);
  ASSERT_TRUE(allowed);
  EXPECT_EQ(200, allowed->status);
  EXPECT_EQ("{\"success\":true,\"data\":null}", allowed->body);
  EXPECT_FALSE(TaskExists(task));
  EXPECT_EQ(Log().find(server_->token()), std::string::npos) << "the token reached the log";
}

// The address carries the token to the panel, which starts the session
// with it; the session's secret travels in that one reply only.
TEST_F(ServeTest, TheTokenStartsASessionWhoseSecretIsHandedOverOnce) {
  auto client = NewClient();
  const http::Result bare = client->Get("/");
  ASSERT_TRUE(bare);
  EXPECT_EQ(401, bare->status);
  EXPECT_NE(bare->body.find("printed"), std::string::npos);

  const http::Result wrong = client->Get("/?token=" + std::string(32, 'a'));
  ASSERT_TRUE(wrong);
  EXPECT_EQ(401, wrong->status);
  const http::Result addressed = client->Get(server_->url().substr(server_->url().find("/?")).c_str());
  ASSERT_TRUE(addressed);
  EXPECT_EQ(200, addressed->status);
  EXPECT_NE(addressed->body.find("/panel/js/main.js"), std::string::npos);
  for (const http::Result* page : {&wrong, &addressed}) EXPECT_FALSE((*page)->has_header("Set-Cookie"));
  for (const http::Headers& refused : {http::Headers{}, Bearer(std::string(32, 'a'))}) {
    const http::Result start = client->Post("/session", refused, "", "application/x-www-form-urlencoded");
    ASSERT_TRUE(start);
    EXPECT_EQ(401, start->status);
    EXPECT_FALSE(start->has_header("Set-Cookie"));
  }

  const Session started = StartSession();
  const std::string& cookie = started.cookie;
  ASSERT_EQ(64u, cookie.size());
  ASSERT_EQ(64u, started.csrf.size());
  EXPECT_NE(server_->token(), cookie);
  EXPECT_NE(started.csrf, cookie);
  EXPECT_NE(started.csrf, server_->token());
  const http::Headers with_cookie = {{"Cookie", "theme=dark; torq_session=" + cookie}};
  const http::Result page = client->Get("/", with_cookie);
  ASSERT_TRUE(page);
  EXPECT_EQ(200, page->status);
  EXPECT_EQ(0u, page->get_header_value("Content-Type").find("text/html"));
  EXPECT_NE(page->body.find("/panel/js/main.js"), std::string::npos);
  const std::string policy = page->get_header_value("Content-Security-Policy");
  EXPECT_NE(policy.find("default-src 'none'"), std::string::npos);
  EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos) << policy;
  // The page's modules need no session, and only the panel's own exist.
  const http::Result module = client->Get("/panel/js/api.js");
  ASSERT_TRUE(module);
  EXPECT_EQ(200, module->status);
  EXPECT_EQ("text/javascript; charset=utf-8", module->get_header_value("Content-Type"));
  EXPECT_NE(module->body.find("TORQ.Brackenmoor.BackgroundTask"), std::string::npos);
  for (const char* path : {"/panel/index.html", "/panel/js/../panel.css", "/panel/js/missing.js"}) {
    const http::Result missing = client->Get(path);
    ASSERT_TRUE(missing);
    EXPECT_EQ(404, missing->status) << path;
  }

  // The cookie alone learns nothing; with the secret, only the user.
  const http::Result cookie_only = client->Get("/session", with_cookie);
  ASSERT_TRUE(cookie_only);
  EXPECT_EQ(401, cookie_only->status);
  EXPECT_EQ(std::string::npos, cookie_only->body.find(started.csrf));
  const std::string csrf = started.csrf;
  http::Headers with_csrf = with_cookie;
  with_csrf.emplace("X-CSRF-Token", csrf);
  const http::Result session = client->Get("/session", with_csrf);
  ASSERT_TRUE(session);
  ASSERT_EQ(200, session->status);
  EXPECT_EQ(Json::Value("root"), ParseJson(session->body)["data"]["user"]);
  EXPECT_EQ(std::string::npos, session->body.find(csrf));
  const http::Result listed = client->Post("/webapi", with_csrf, Call(kApi, "list"));
  ASSERT_TRUE(listed);
  EXPECT_EQ(200, listed->status);
  EXPECT_EQ("application/json", listed->get_header_value("Content-Type"));
  EXPECT_EQ("{\"success\":true,\"data\":{\"offset\":0,\"tasks\":[],\"total\":0}}", listed->body);

  const http::Result logout = client->Post("/logout", with_csrf, "", "application/x-www-form-urlencoded");
  ASSERT_TRUE(logout);
  EXPECT_EQ(200, logout->status);
  EXPECT_NE(logout->get_header_value("Set-Cookie").find("Max-Age=0"), std::string::npos);
  const http::Result after = client->Post("/webapi", with_csrf, Call(kApi, "list"));
  ASSERT_TRUE(after);
  EXPECT_EQ(401, after->status) << "the session outlived its logout";
}

// A page of any other port of this machine (another user's server, say)
// receives the session cookie, since cookies are scoped to a host alone,
// and may make the browser send forms here, since the browser counts every
// port as the same site. With that cookie, nothing is listed or removed.
TEST_F(ServeTest, ALeakedCookieAloneOpensNothing) {
  const std::string task = CreateFinishedTask();
  ASSERT_FALSE(task.empty());
  const Session started = StartSession();
  const std::string cookie = started.cookie;
  const std::string csrf = started.csrf;
  ASSERT_FALSE(cookie.empty());
  ASSERT_EQ(64u, csrf.size());
  const std::string own_origin = "http://127.0.0.1:" + std::to_string(server_->port());

  const std::string foreign = "http://127.0.0.1:19998";
  struct Attempt {
    const char* what;
    http::Headers headers;
    int status;
  } attempts[] = {
      {"the cookie alone", {{"Cookie", "torq_session=" + cookie}}, 401},
      {"the cookie as Bearer", Bearer(cookie), 401},
      {"the cookie from a foreign origin", {{"Cookie", "torq_session=" + cookie}, {"Origin", foreign}}, 403},
      {"a forged form with the CSRF token",
       {{"Cookie", "torq_session=" + cookie}, {"X-CSRF-Token", csrf}, {"Origin", foreign}}, 403},
      {"a same-site form with the CSRF token",
       {{"Cookie", "torq_session=" + cookie}, {"X-CSRF-Token", csrf}, {"Sec-Fetch-Site", "same-site"}}, 401},
      {"the CSRF token as Bearer", Bearer(csrf), 401},
      {"a wrong CSRF token", {{"Cookie", "torq_session=" + cookie}, {"X-CSRF-Token", std::string(64, '0')}}, 401},
  };
  auto client = NewClient();
  for (const Attempt& attempt : attempts) {
    for (const char* method : {"list", "clear_finished"}) {
      const http::Result result = client->Post("/webapi", attempt.headers, Call(kApi, method));
      ASSERT_TRUE(result) << attempt.what;
      EXPECT_EQ(attempt.status, result->status) << attempt.what << " " << method;
      EXPECT_EQ(ErrorBody(1004), ParseJson(result->body)) << attempt.what << " " << method;
    }
  }
  EXPECT_TRUE(TaskExists(task)) << "a forged request listed or removed the finished task";
  const http::Result foreign_session =
      client->Get("/session", {{"Cookie", "torq_session=" + cookie}, {"Origin", foreign}});
  ASSERT_TRUE(foreign_session);
  EXPECT_EQ(403, foreign_session->status);
  const http::Result cross_session =
      client->Get("/session", {{"Cookie", "torq_session=" + cookie}, {"Sec-Fetch-Site", "same-site"}});
  ASSERT_TRUE(cross_session);
  EXPECT_EQ(401, cross_session->status);
  EXPECT_EQ(std::string::npos, cross_session->body.find(csrf));

  // The panel itself: same origin, the cookie and the CSRF token.
  const http::Headers panel = {{"Cookie", "torq_session=" + cookie}, {"X-CSRF-Token", csrf},
                                  {"Origin", own_origin}, {"Sec-Fetch-Site", "same-origin"}};
  const http::Result listed = client->Post("/webapi", panel, Call(kApi, "list"));
  ASSERT_TRUE(listed);
  EXPECT_EQ(Json::Value(task), ParseJson(listed->body)["data"]["tasks"][0]["taskid"]) << listed->body;
}

// A page of any name that DNS points at this machine must not reach it.
TEST_F(ServeTest, OnlyItsOwnHostNamesAreServed) {
  ServeOptions named = Options(dir_.path() + "/named.log");
  named.args.insert(named.args.end(), {"--server-name", "nas.example"});
  ServeProcess server(named);
  ASSERT_TRUE(server.started());
  const std::string port = std::to_string(server.port());
  auto client = server.NewClient();
  const std::vector<std::string> foreign = {"evil.example:" + port, "127.0.0.1:1", "nas.example.evil:" + port, ""};
  for (const std::string& host : foreign) {
    const http::Result result = client->Post("/webapi", {{"Host", host}, {"Authorization", "Bearer " + server.token()}},
                                                Call(kTestApi, "echo"));
    ASSERT_TRUE(result) << host;
    EXPECT_EQ(403, result->status) << host;
    EXPECT_EQ(ErrorBody(1004), ParseJson(result->body)) << host;
  }
  for (const std::string& host : {"127.0.0.1:" + port, "localhost:" + port, "NAS.example:" + port}) {
    const http::Result result = client->Post("/webapi", {{"Host", host}, {"Authorization", "Bearer " + server.token()}},
                                                Call(kTestApi, "echo"));
    ASSERT_TRUE(result) << host;
    EXPECT_EQ(200, result->status) << host;
  }
}

// What `call` answers with a code, serve answers with the same code.
TEST_F(ServeTest, AnswersTheCodesThatCallAnswers) {
  struct Case {
    const char* api;
    const char* version;
    const char* method;
    int code;
  } cases[] = {
      {kApi, "1", "", 1002},
      {"", "1", "list", 1001},
      {kApi, "99", "list", 1003},
      {kApi, "1", "no_such_method", 1002},
  };
  auto client = NewClient();
  for (const Case& c : cases) {
    const http::Params params = {{"api", c.api}, {"version", c.version}, {"method", c.method}};
    const http::Result result = client->Post("/webapi", Authorized(), params);
    ASSERT_TRUE(result) << c.method;
    EXPECT_EQ(ErrorBody(c.code), ParseJson(result->body)) << c.api << " " << c.version << " " << c.method;
  }
}

// With one worker, every failure shows: the worker that crashed or hung is
// gone, the next request has a new one, and no other process is left.
TEST_F(ServeTest, ACrashedOrHungWorkerAnswers1000AndTheNextRequestHasANewOne) {
  ServeOptions options = Options(dir_.path() + "/one-worker.log");
  options.args.insert(options.args.end(), {"--workers", "1"});
  ServeProcess server(options);
  ASSERT_TRUE(server.started()) << torq::test::ReadFile(options.log_path);
  auto client = server.NewClient();
  client->set_read_timeout(kRequestTimeoutSeconds + 10);
  const http::Headers authorized = Bearer(server.token());
  auto echo_pid = [&] {
    const http::Result echoed = client->Post("/webapi", authorized, Call(kTestApi, "echo"));
    return echoed ? ParseJson(echoed->body)["data"]["pid"].asInt() : 0;
  };
  int worker = echo_pid();
  ASSERT_GT(worker, 0);
  EXPECT_EQ(worker, echo_pid()) << "the worker was not kept";
  for (const char* method : {"crash", "hang"}) {
    const Clock::time_point start = Clock::now();
    const http::Result failed = client->Post("/webapi", authorized, Call(kTestApi, method));
    ASSERT_TRUE(failed) << method;
    EXPECT_EQ(200, failed->status) << method;
    EXPECT_EQ(ErrorBody(1000), ParseJson(failed->body)) << method;
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(kRequestTimeoutSeconds + 8)) << method;
    const int next = echo_pid();
    EXPECT_GT(next, 0) << method;
    EXPECT_NE(worker, next) << method << ": the failed worker served again";
    worker = next;
  }
  EXPECT_EQ(std::set<pid_t>{static_cast<pid_t>(worker)}, ChildrenOf(server.pid()));
}

TEST_F(ServeTest, ACrashedOrHungChildAnswers1000AndTheServerGoesOn) {
  ServeOptions options = Options(dir_.path() + "/no-workers.log");
  options.args.insert(options.args.end(), {"--workers", "0"});
  ServeProcess server(options);
  ASSERT_TRUE(server.started()) << torq::test::ReadFile(options.log_path);
  auto client = server.NewClient();
  client->set_read_timeout(kRequestTimeoutSeconds + 10);
  for (const char* method : {"crash", "hang"}) {
    const http::Result failed = client->Post("/webapi", Bearer(server.token()), Call(kTestApi, method));
    ASSERT_TRUE(failed) << method;
    EXPECT_EQ(ErrorBody(1000), ParseJson(failed->body)) << method;
    const http::Result next = client->Post("/webapi", Bearer(server.token()), Call(kTestApi, "echo"));
    ASSERT_TRUE(next) << method;
    EXPECT_EQ(Json::Value("root"), ParseJson(next->body)["data"]["user"]) << next->body;
  }
  EXPECT_TRUE(ChildrenOf(server.pid()).empty()) << "a child was left behind";
}

// The panel's event stream: under the rules of every request, it tells
// once the store is watched, then each commit of the user's store.
TEST_F(ServeTest, AnEventStreamTellsEachCommit) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server_->port()) + "\r\n";
  UniqueFd refused = torq::test::ConnectLoopback(server_->port());
  ASSERT_TRUE(torq::test::SendText(refused.get(), "GET /events HTTP/1.1\r\n" + host + "\r\n"));
  EXPECT_NE(std::string::npos,
            torq::test::ReceiveUntil(refused.get(), std::chrono::seconds(10), "}").find("HTTP/1.1 401"));

  const std::string first = CreateFinishedTask();
  ASSERT_FALSE(first.empty());
  UniqueFd stream = torq::test::ConnectLoopback(server_->port());
  ASSERT_TRUE(torq::test::SendText(stream.get(), "GET /events HTTP/1.1\r\n" + host + "Authorization: Bearer " +
                                                     server_->token() + "\r\n\r\n"));
  const std::string start = torq::test::ReceiveUntil(stream.get(), std::chrono::seconds(10), "event: change");
  EXPECT_NE(std::string::npos, start.find("Content-Type: text/event-stream")) << start;
  EXPECT_NE(std::string::npos, start.find("retry: ")) << start;
  ASSERT_FALSE(CreateFinishedTask().empty());
  EXPECT_NE(std::string::npos,
            torq::test::ReceiveUntil(stream.get(), std::chrono::seconds(10), "event: change").find("event: change"))
      << "the commit was not told";
}

size_t OpenDescriptorCount(pid_t pid) {
  const auto fds = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd");
  return static_cast<size_t>(std::distance(begin(fds), end(fds)));
}

// Small and large replies (the latter past what the server holds in
// memory), through workers and through a child per request, arrive whole
// and in order, and the server keeps no descriptor of them.
TEST_F(ServeTest, RepliesOfAnySizeArriveWhole) {
  for (const char* workers : {"8", "0"}) {
    ServeOptions options = Options(dir_.path() + "/large-" + workers + ".log");
    options.args.insert(options.args.end(), {"--workers", workers});
    ServeProcess server(options);
    ASSERT_TRUE(server.started()) << torq::test::ReadFile(options.log_path);
    auto client = server.NewClient();
    client->set_read_timeout(kRequestTimeoutSeconds + 10);
    size_t descriptors = 0;
    for (const size_t n : {size_t{10}, size_t{3} << 20, size_t{3} << 20, size_t{20}}) {
      const http::Result result =
          client->Post("/webapi", Bearer(server.token()), Call(kTestApi, "large", {{"n", std::to_string(n)}}));
      ASSERT_TRUE(result) << workers << " " << n;
      const std::string fill = ParseJson(result->body)["data"]["fill"].asString();
      ASSERT_EQ(n, fill.size()) << workers << ": " << result->body.substr(0, 80);
      for (size_t i = 0; i < n; ++i) {
        ASSERT_EQ(static_cast<char>('a' + (i * 7) % 26), fill[i]) << workers << " at " << i;
      }
      if (descriptors == 0) descriptors = OpenDescriptorCount(server.pid());
    }
    EXPECT_EQ(descriptors, OpenDescriptorCount(server.pid())) << workers << ": a reply's file stayed open";
  }
}

// A module that leaves another mask in force does not pass it on to the
// next request of its worker.
TEST_F(ServeTest, AWorkersMaskIsRestoredAfterEachRequest) {
  ServeOptions options = Options(dir_.path() + "/one-worker.log");
  options.args.insert(options.args.end(), {"--workers", "1"});
  ServeProcess server(options);
  ASSERT_TRUE(server.started()) << torq::test::ReadFile(options.log_path);
  auto client = server.NewClient();
  auto call = [&](const char* method) {
    const http::Result result = client->Post("/webapi", Bearer(server.token()), Call(kTestApi, method));
    return result ? ParseJson(result->body)["data"] : Json::Value();
  };
  const Json::Value before = call("echo");
  ASSERT_TRUE(before["umask"].isInt()) << before.toStyledString();
  const Json::Value spoiled = call("spoil_umask");
  const Json::Value after = call("echo");
  EXPECT_EQ(before["pid"], spoiled["pid"]);
  EXPECT_EQ(before["pid"], after["pid"]) << "not the same worker";
  EXPECT_EQ(before["umask"], after["umask"]);
  EXPECT_NE(before["umask"], Json::Value(077));
}

TEST_F(ServeTest, ConcurrentClientsEachGetTheirOwnReply) {
  constexpr int kClients = 8;
  constexpr int kRequestsEach = 4;
  struct Case {
    const char* workers;
    size_t most_processes;
  } cases[] = {{"0", kClients * kRequestsEach}, {"3", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("--workers ") + c.workers);
    ServeOptions options = Options(dir_.path() + "/workers-" + c.workers + ".log");
    options.args.insert(options.args.end(), {"--workers", c.workers});
    ServeProcess server(options);
    ASSERT_TRUE(server.started()) << torq::test::ReadFile(options.log_path);
    std::vector<std::vector<Json::Value>> replies(kClients);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
      threads.emplace_back([&server, i, &replies] {
        auto client = server.NewClient();
        for (int r = 0; r < kRequestsEach; ++r) {
          const std::string text = "client " + std::to_string(i) + " request " + std::to_string(r);
          const http::Result result =
              client->Post("/webapi", Bearer(server.token()), Call(kTestApi, "echo", {{"text", text}}));
          replies[i].push_back(result ? ParseJson(result->body) : Json::Value("no answer"));
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    std::set<int> pids;
    for (int i = 0; i < kClients; ++i) {
      ASSERT_EQ(static_cast<size_t>(kRequestsEach), replies[i].size());
      for (int r = 0; r < kRequestsEach; ++r) {
        const Json::Value& reply = replies[i][r];
        ASSERT_EQ(Json::Value(true), reply["success"]) << reply.toStyledString();
        EXPECT_EQ("client " + std::to_string(i) + " request " + std::to_string(r),
                  reply["data"]["params"]["text"].asString());
        pids.insert(reply["data"]["pid"].asInt());
        // Its input, output, error output and reply; no socket or file of the server.
        EXPECT_EQ(ParseJson("[0,1,2,3]"), reply["data"]["fds"]);
      }
    }
    EXPECT_LE(pids.size(), c.most_processes);
    if (c.most_processes == kClients * kRequestsEach) {
      EXPECT_EQ(c.most_processes, pids.size()) << "two requests shared a child";
    }
    EXPECT_EQ(0u, pids.count(server.pid()));
  }
}

TEST_F(ServeTest, MalformedAndOversizedRequestsAreRefused) {
  auto client = NewClient();
  const http::Params no_api = {{"version", "1"}, {"method", "list"}};
  const http::Params bad_version = {{"api", kApi}, {"version", "x"}, {"method", "list"}};
  for (const http::Params& params : {no_api, bad_version}) {
    const http::Result result = client->Post("/webapi", Authorized(), params);
    ASSERT_TRUE(result);
    EXPECT_EQ(400, result->status);
    EXPECT_EQ(ErrorBody(1006), ParseJson(result->body));
  }
  const http::Result json_body = client->Post("/webapi", Authorized(), "{\"api\":\"x\"}", "application/json");
  ASSERT_TRUE(json_body);
  EXPECT_EQ(400, json_body->status);

  const std::string huge = "api=" + std::string(kApi) + "&version=1&method=list&pad=" + std::string(100 << 10, 'a');
  const http::Result oversized =
      client->Post("/webapi", Authorized(), huge, "application/x-www-form-urlencoded");
  ASSERT_TRUE(oversized);
  EXPECT_EQ(413, oversized->status);

  const http::Result unknown = client->Post("/webapi", Authorized(), Call("No.Such.API", "list"));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(ErrorBody(1001), ParseJson(unknown->body));
}

TEST_F(ServeTest, MultipartFormsAreReadLikeUrlEncodedOnes) {
  auto client = NewClient();
  const http::MultipartFormDataItems form = {{"api", kTestApi, "", ""},
                                                {"version", "1", "", ""},
                                                {"method", "echo", "", ""},
                                                {"number", "42", "", ""},
                                                {"list", "[1,\"a\"]", "", ""},
                                                {"text", "not json", "", ""}};
  const http::Result result = client->Post("/webapi", Authorized(), form);
  ASSERT_TRUE(result);
  ASSERT_EQ(200, result->status) << result->body;
  const Json::Value params = ParseJson(result->body)["data"]["params"];
  EXPECT_EQ(Json::Value(42), params["number"]);
  EXPECT_EQ(ParseJson("[1,\"a\"]"), params["list"]);
  EXPECT_EQ(Json::Value("not json"), params["text"]);
}

// The log says why a server cannot start, and says little once it runs:
// one line at start, one per refused request.
TEST_F(ServeTest, TheLogIsShortAndSaysWhy) {
  ServeOptions taken = Options(dir_.path() + "/unused.log");
  const torq::test::RunResult refused = torq::test::RunProgram(
      {TORQ_WEBAPI_BIN, "serve", "--listen", "127.0.0.1:" + std::to_string(server_->port()), "--user", "root",
       "--module-dir", module_dir_},
      torq::test::RunOptions{taken.env, std::nullopt});
  EXPECT_EQ(1, refused.exit_code);
  EXPECT_NE(std::string::npos, refused.err.find("Address already in use")) << refused.err;

  auto client = NewClient();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(client->Post("/webapi", Authorized(), Call(kTestApi, "echo")));
  ASSERT_TRUE(client->Post("/webapi", {}, Call(kTestApi, "echo")));
  // The line of a request is written once its reply has gone.
  std::string log = Log();
  for (int i = 0; i < 100 && log.find("POST /webapi 401") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    log = Log();
  }
  EXPECT_EQ(2, std::count(log.begin(), log.end(), '\n')) << log;
  EXPECT_EQ(0u, log.find("torq-webapi serve: serving root at http://127.0.0.1:")) << log;
  EXPECT_NE(std::string::npos, log.find("POST /webapi 401")) << log;
}

// The token of a user's server outlives it, in a place that no store is.
class ServeForUserTest : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "test users need root";
    ASSERT_EQ(0, chmod(dir_.path().c_str(), 0755));
    torq::test::TestUserOptions options;
    options.home = dir_.path() + "/home";
    user_ = std::make_unique<torq::test::TestUser>("srvu", options);
    ASSERT_TRUE(user_->ok());
  }

  // Without KEL_TASK_ROOT or XDG_RUNTIME_DIR: every place is the default one.
  std::unique_ptr<ServeProcess> Start(bool as_root, std::vector<std::string> args = {}) {
    ServeOptions options;
    if (as_root) options.user = user_->name();
    else options.identity = user_->identity();
    options.env = {"PATH=/usr/bin:/bin"};
    options.args = std::move(args);
    options.log_path = dir_.path() + "/serve-" + std::to_string(started_++) + ".log";
    return std::make_unique<ServeProcess>(options);
  }

  static bool Answers(const ServeProcess& server, const std::string& token) {
    const http::Result result = server.NewClient()->Post("/webapi", Bearer(token), e2e::ApiCall("list"));
    return result && result->status == 200;
  }

  std::set<std::string> FilesOfHome() const {
    std::set<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(user_->home())) {
      files.insert(entry.path().string());
    }
    return files;
  }

  TempDir dir_;
  std::unique_ptr<torq::test::TestUser> user_;
  int started_ = 0;
};

TEST_F(ServeForUserTest, TwoServersOfOneUserEachKeepAWorkingToken) {
  std::unique_ptr<ServeProcess> first = Start(false);
  std::unique_ptr<ServeProcess> second = Start(false);
  ASSERT_TRUE(first->started() && second->started()) << torq::test::ReadFile(dir_.path() + "/serve-0.log");
  const std::string token = first->token();
  EXPECT_EQ(token, second->token()) << "the second server did not take the kept token";
  EXPECT_TRUE(Answers(*first, token));
  first.reset();
  EXPECT_TRUE(Answers(*second, token)) << "stopping one server broke the other's token";
  const std::string kept = user_->home() + "/.local/state/torq/serve.token";
  EXPECT_EQ(token + "\n", torq::test::ReadFile(kept));

  std::unique_ptr<ServeProcess> restarted = Start(false);
  ASSERT_TRUE(restarted->started());
  EXPECT_EQ(token, restarted->token()) << "a restart made a new token";
  std::unique_ptr<ServeProcess> renewed = Start(false, {"--new-token"});
  ASSERT_TRUE(renewed->started());
  EXPECT_NE(token, renewed->token());
  EXPECT_EQ(renewed->token() + "\n", torq::test::ReadFile(kept));
  EXPECT_TRUE(Answers(*second, token)) << "a new token broke a running server's";
  EXPECT_TRUE(Answers(*renewed, renewed->token()));
  EXPECT_FALSE(Answers(*renewed, token));
}

TEST_F(ServeForUserTest, RootServingAUserCreatesNothingOfHis) {
  const std::set<std::string> before = FilesOfHome();
  const std::string kept = "/run/torq/tokens/" + user_->name() + ".token";
  std::string token;
  {
    std::unique_ptr<ServeProcess> server = Start(true);
    ASSERT_TRUE(server->started()) << torq::test::ReadFile(dir_.path() + "/serve-0.log");
    token = server->token();
    EXPECT_TRUE(Answers(*server, token));
  }
  EXPECT_EQ(before, FilesOfHome()) << "serving the user made files in his home";
  struct stat st;
  ASSERT_EQ(0, lstat(kept.c_str(), &st));
  EXPECT_EQ(user_->uid(), st.st_uid);
  EXPECT_EQ(0600u, st.st_mode & 07777);
  std::unique_ptr<ServeProcess> again = Start(true);
  ASSERT_TRUE(again->started());
  EXPECT_EQ(token, again->token());
  again.reset();
  unlink(kept.c_str());
}

// The runner itself, with limits small enough to reach.
TEST(RequestRunnerTest, ARequestWaitsForAPlaceOnlySoLong) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::filesystem::copy_file(TORQ_SERVE_TEST_MODULE, dir.path() + "/serve_test.so");
  RunnerLimits limits;
  limits.time_limit = std::chrono::seconds(30);
  limits.max_children = 1;
  limits.queue_wait = std::chrono::milliseconds(200);
  RequestRunner runner(TORQ_WEBAPI_BIN, dir.path(), limits);
  ChildRequest request;
  request.api = kTestApi;
  request.version = 1;
  const passwd* self = getpwuid(geteuid());
  ASSERT_NE(nullptr, self);
  request.user = self->pw_name;

  request.method = "hang";
  Json::Value hung;
  std::thread hanging([&runner, request, &hung] { ASSERT_TRUE(runner.Run(request, &hung).ok()); });
  // A request's process starts only once it holds its place.
  std::set<pid_t> hung_worker;
  EXPECT_TRUE(WaitUntil([&] { return !(hung_worker = ChildrenOf(getpid())).empty(); }));
  request.method = "echo";
  Json::Value echoed;
  EXPECT_EQ(torq::Status::Code::kBusy, runner.Run(request, &echoed).code()) << "the only place is taken";
  for (pid_t pid : hung_worker) kill(pid, SIGKILL);
  hanging.join();
  EXPECT_EQ(ErrorBody(1000), hung);
  ASSERT_TRUE(runner.Run(request, &echoed).ok());
  EXPECT_EQ(Json::Value(true), echoed["success"]) << echoed.toStyledString();
}

ChildRequest TestRequest(const std::string& user, const char* method) {
  ChildRequest r;
  r.api = kTestApi;
  r.version = 1;
  r.method = method;
  r.user = user;
  return r;
}

// The pool's own tests: real workers of test users, which need root, loading
// the test module from a directory of its own.
class WorkerPoolTest : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "test users need root";
    ASSERT_FALSE(dir_.path().empty());
    std::filesystem::copy_file(TORQ_SERVE_TEST_MODULE, dir_.path() + "/serve_test.so");
  }

  const std::string& module_dir() const { return dir_.path(); }

 private:
  TempDir dir_;
};

// Two users' requests, many at once: each runs as its own user, in workers
// of that user alone, and the workers end once idle.
TEST_F(WorkerPoolTest, TwoUsersNeverShareAWorkerAndIdleWorkersEnd) {
  torq::test::TestUser first("wpa"), second("wpb");
  ASSERT_TRUE(first.ok() && second.ok());
  RunnerLimits limits;
  limits.workers_per_user = 2;
  limits.max_workers = 4;
  limits.idle_limit = std::chrono::milliseconds(300);
  std::map<std::string, std::set<int>> pids;
  {
    RequestRunner runner(TORQ_WEBAPI_BIN, module_dir(), limits);
    std::vector<std::pair<const torq::test::TestUser*, Json::Value>> replies(24);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < replies.size(); ++i) {
      replies[i].first = i % 2 == 0 ? &first : &second;
      threads.emplace_back([&runner, &replies, i] {
        EXPECT_TRUE(runner.Run(TestRequest(replies[i].first->name(), "echo"), &replies[i].second).ok());
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (const auto& reply : replies) {
      const Json::Value& data = reply.second["data"];
      ASSERT_EQ(Json::Value(reply.first->name()), data["user"]) << reply.second.toStyledString();
      EXPECT_EQ(static_cast<int>(reply.first->uid()), data["uid"].asInt());
      pids[reply.first->name()].insert(data["pid"].asInt());
    }
    for (const auto& user : pids) EXPECT_LE(user.second.size(), 2u) << user.first;
    std::vector<int> shared;
    std::set_intersection(pids[first.name()].begin(), pids[first.name()].end(), pids[second.name()].begin(),
                          pids[second.name()].end(), std::back_inserter(shared));
    EXPECT_TRUE(shared.empty()) << "the users shared a worker";
    EXPECT_FALSE(ChildrenOf(getpid()).empty());
    EXPECT_TRUE(WaitUntil([] { return ChildrenOf(getpid()).empty(); })) << "idle workers stayed";
  }
}

// Past their memory budget idle workers end, the one unused the longest
// first, but a user's next request right after her last finds her worker.
TEST_F(WorkerPoolTest, IdleWorkersPastTheirMemoryEndButNotBeforeTheNextRequest) {
  torq::test::TestUser user("wpm");
  ASSERT_TRUE(user.ok());
  RunnerLimits limits;
  limits.idle_worker_memory = 1;  // every idle worker is past it
  limits.next_request_gap = std::chrono::seconds(2);
  limits.idle_limit = std::chrono::minutes(10);
  RequestRunner runner(TORQ_WEBAPI_BIN, module_dir(), limits);
  const ChildRequest request = TestRequest(user.name(), "echo");
  Json::Value first, second;
  ASSERT_TRUE(runner.Run(request, &first).ok());
  ASSERT_TRUE(runner.Run(request, &second).ok());
  const int pid = first["data"]["pid"].asInt();
  ASSERT_GT(pid, 0) << first.toStyledString();
  EXPECT_EQ(pid, second["data"]["pid"].asInt()) << "the worker ended between two requests";
  EXPECT_TRUE(WaitUntil([pid] { return kill(pid, 0) != 0; })) << "an idle worker past the budget stayed";
}

// A worker is measured on its way back at most once in the gap, so one
// that grew right after is measured again while it sits idle.
TEST_F(WorkerPoolTest, AWorkerThatGrewSinceItWasMeasuredEndsPastTheBudget) {
  torq::test::TestUser user("wpg");
  ASSERT_TRUE(user.ok());
  RunnerLimits limits;
  limits.idle_worker_memory = 192u << 20;
  limits.next_request_gap = std::chrono::milliseconds(300);
  limits.idle_limit = std::chrono::minutes(10);
  RequestRunner runner(TORQ_WEBAPI_BIN, module_dir(), limits);
  Json::Value small, grown;
  ASSERT_TRUE(runner.Run(TestRequest(user.name(), "echo"), &small).ok());
  ChildRequest grow = TestRequest(user.name(), "grow");
  grow.params["n"] = 256;
  ASSERT_TRUE(runner.Run(grow, &grown).ok());
  const int pid = small["data"]["pid"].asInt();
  ASSERT_GT(pid, 0) << small.toStyledString();
  ASSERT_EQ(pid, grown["data"]["pid"].asInt()) << grown.toStyledString();
  EXPECT_TRUE(WaitUntil([pid] { return kill(pid, 0) != 0; })) << "a worker grown past the budget stayed";
}

// A user whose workers are all taken waits for one of his own, and holds no
// place that another user's request could have.
TEST_F(WorkerPoolTest, AUserWaitingForHisWorkerHoldsNoOneElseUp) {
  torq::test::TestUser busy("wpc"), other("wpd");
  ASSERT_TRUE(busy.ok() && other.ok());
  RunnerLimits limits;
  limits.time_limit = std::chrono::seconds(30);
  limits.workers_per_user = 1;
  limits.max_children = 2;
  limits.queue_wait = std::chrono::seconds(30);
  RequestRunner runner(TORQ_WEBAPI_BIN, module_dir(), limits);
  Json::Value hung, waited, served;
  std::atomic<bool> hang_ended(false);
  std::thread hanging([&] {
    EXPECT_TRUE(runner.Run(TestRequest(busy.name(), "hang"), &hung).ok());
    hang_ended = true;
  });
  // The hung request holds the user's one worker once its process runs, and
  // the second one waits for it, asleep, before the other user asks; the
  // hung worker is ended after that.
  std::set<pid_t> hung_worker;
  EXPECT_TRUE(WaitUntil([&] { return !(hung_worker = ChildrenOf(getpid())).empty(); }));
  std::atomic<pid_t> waiting_thread(0);
  std::thread waiting([&] {
    waiting_thread = ThisThreadId();
    EXPECT_TRUE(runner.Run(TestRequest(busy.name(), "echo"), &waited).ok());
  });
  EXPECT_TRUE(WaitUntil([&] { return waiting_thread != 0 && ThreadIsWaiting(waiting_thread); }));
  ASSERT_TRUE(runner.Run(TestRequest(other.name(), "echo"), &served).ok());
  EXPECT_FALSE(hang_ended) << "the other user's request waited for the hung one";
  EXPECT_EQ(Json::Value(other.name()), served["data"]["user"]) << served.toStyledString();
  for (pid_t pid : hung_worker) kill(pid, SIGKILL);
  hanging.join();
  waiting.join();
  EXPECT_EQ(ErrorBody(1000), hung);
  EXPECT_EQ(Json::Value(busy.name()), waited["data"]["user"]) << waited.toStyledString();
}

// The last place of all, freed by one user's request, goes to another
// user's request that waited for it.
TEST_F(WorkerPoolTest, APlaceFreedByOneUserWakesAnotherUsersWaitingRequest) {
  torq::test::TestUser holder("wpe"), next("wpf");
  ASSERT_TRUE(holder.ok() && next.ok());
  RunnerLimits limits;
  limits.time_limit = std::chrono::seconds(30);
  limits.workers_per_user = 2;
  limits.max_children = 1;
  limits.queue_wait = std::chrono::seconds(30);
  RequestRunner runner(TORQ_WEBAPI_BIN, module_dir(), limits);
  Json::Value hung, waited;
  std::thread hanging([&] { EXPECT_TRUE(runner.Run(TestRequest(holder.name(), "hang"), &hung).ok()); });
  // Its worker hangs in the method once it has the request.
  std::set<pid_t> hung_worker;
  EXPECT_TRUE(WaitUntil([&] {
    hung_worker = ChildrenOf(getpid());
    return !hung_worker.empty() && std::all_of(hung_worker.begin(), hung_worker.end(), SleepsInPause);
  }));
  std::atomic<pid_t> waiting_thread(0);
  std::thread waiting([&] {
    waiting_thread = ThisThreadId();
    EXPECT_TRUE(runner.Run(TestRequest(next.name(), "echo"), &waited).ok());
  });
  EXPECT_TRUE(WaitUntil([&] { return waiting_thread != 0 && ThreadIsWaiting(waiting_thread); }));
  // Never woken, it would answer busy after the whole queue wait.
  for (pid_t pid : hung_worker) kill(pid, SIGKILL);
  hanging.join();
  waiting.join();
  EXPECT_EQ(Json::Value(next.name()), waited["data"]["user"]) << waited.toStyledString();
}

// A worker serves its own user only: a request of another one is refused
// and ends it; the end of its input ends it cleanly.
TEST(WorkerProcessTest, ServesItsUserAndEndsAtAnotherOrAtTheEnd) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::filesystem::copy_file(TORQ_SERVE_TEST_MODULE, dir.path() + "/serve_test.so");
  const passwd* self = getpwuid(geteuid());
  ASSERT_NE(nullptr, self);
  ChildRequest request;
  request.api = kTestApi;
  request.version = 1;
  request.method = "echo";
  request.user = self->pw_name;
  struct Case {
    const char* what;
    std::vector<std::string> users;
    std::vector<Json::Value> replies;  // what comes back, in order
  } cases[] = {
      {"its own user twice", {self->pw_name, self->pw_name}, {Json::Value(true), Json::Value(true)}},
      {"another user", {"nobody-else", self->pw_name}, {ErrorBody(1005)}},
  };
  for (const Case& c : cases) {
    std::string input;
    for (const std::string& user : c.users) {
      request.user = user;
      input += EncodeFrame(EncodeChildRequest(request));
    }
    // The worker's one socket: requests in, replies out.
    int ends[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends));
    torq::UniqueFd ours(ends[0]), theirs(ends[1]);
    ASSERT_TRUE(torq::WriteAll(ours.get(), input).ok());
    shutdown(ours.get(), SHUT_WR);
    const int code = torq::test::RunInChild([&] {
      if (dup2(theirs.get(), kChildReplyFd) < 0) return 100;
      execl(TORQ_WEBAPI_BIN, "torq-webapi", "run-worker", "--module-dir", dir.path().c_str(), "--user",
            self->pw_name, static_cast<char*>(nullptr));
      return 101;
    });
    EXPECT_EQ(0, code) << c.what;
    theirs.Reset();
    // A worker that ends before reading every request resets the socket
    // after its replies.
    std::string output;
    char buffer[4096];
    ssize_t n;
    while ((n = read(ours.get(), buffer, sizeof(buffer))) > 0) output.append(buffer, static_cast<size_t>(n));
    EXPECT_TRUE(n == 0 || errno == ECONNRESET) << std::strerror(errno);
    std::vector<Json::Value> replies;
    std::optional<FrameReader> reader(std::in_place, 1u << 20);
    for (const char byte : output) {
      if (reader->Append(&byte, 1) != FrameReader::State::kDone) continue;
      const Json::Value reply = ParseJson(reader->TakePayload().substr(1));
      replies.push_back(reply["success"].asBool() ? Json::Value(true) : reply);
      reader.emplace(1u << 20);
    }
    EXPECT_EQ(FrameReader::State::kMore, reader->state()) << c.what << ": a reply cut short";
    EXPECT_EQ(c.replies, replies) << c.what;
  }
}

}  // namespace
}  // namespace host
}  // namespace torq
