// Producers write tasks as fast as they can while clients list and clear
// them through `serve`: every request answers success, every record listed
// is one that a producer wrote, and no task goes that the rules keep.
#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/fd_io.h"
#include "taskstore/kel_task.h"
#include "taskstore/task_writer.h"
#include "testsupport/e2e_support.h"
#include "testsupport/files.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_user.h"

namespace torq {
namespace host {
namespace {

using Clock = std::chrono::steady_clock;
using e2e::ApiCall;
using e2e::Bearer;
using e2e::ParseJson;
using e2e::ServeOptions;
using e2e::ServeProcess;

constexpr int kProducers = 8;
constexpr int kClients = 8;
constexpr std::chrono::seconds kRunTime(8);
// A producer that is never told to stop still ends.
constexpr std::chrono::seconds kProducerLifeLimit(60);
constexpr int kOpenTasksEach = 3;  // running at any time, the producer's anchor among them
constexpr int kStepsPerTask = 12;  // updates before a task other than the anchor finishes
constexpr int kMaxTasksEach = 20000;
constexpr int kMaxRequestsEach = 100000;
constexpr int64_t kBytesPerStep = 4096;
constexpr int64_t kTotalBytes = int64_t(1) << 40;
constexpr size_t kFailuresShown = 20;

const char kCopyApi[] = "TORQ.Brackenmoor.CopyMove";
const char kPrefix[] = "Brackenmoor_";

// Which producer wrote a task and its serial there; serial 0 is the
// producer's anchor, a task that runs as long as the producer does.
struct TaskKey {
  int producer = -1;
  int serial = -1;
  bool operator!=(const TaskKey& other) const { return producer != other.producer || serial != other.serial; }
};

std::string TaskPath(const TaskKey& key) {
  return "/load/p" + std::to_string(key.producer) + "/t" + std::to_string(key.serial);
}

std::string ProcessingPath(const TaskKey& key, int64_t step) { return TaskPath(key) + "/step" + std::to_string(step); }

// Every record a producer writes follows from its key and step alone (and
// the worker's pid, which listings do not show), so that a reader can tell
// a whole record from a torn or mixed one.
Json::Value DataRecord(const TaskKey& key, int64_t step, pid_t pid) {
  Json::Value data(Json::objectValue);
  data["api"] = kCopyApi;
  data["method"] = "start";
  data["version"] = 1;
  data["pid"] = pid;
  data["params"]["producer"] = key.producer;
  data["params"]["serial"] = key.serial;
  data["total"] = Json::Int64(kTotalBytes);
  data["processed_size"] = Json::Int64(step * kBytesPerStep);
  data["path"] = TaskPath(key);
  data["processing_path"] = ProcessingPath(key, step);
  return data;
}

// One line, for a failure message.
std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// What a producer did, told to the test once it is stopped.
struct ProducerReport {
  std::map<std::string, int> serials;  // every task it created
  std::set<std::string> finished;      // those it finished
  int write_errors = 0;
  std::string first_error;
};

std::string EncodeReport(const ProducerReport& report) {
  std::ostringstream out;
  for (const auto& created : report.serials) out << "created " << created.first << ' ' << created.second << '\n';
  for (const std::string& id : report.finished) out << "finished " << id << '\n';
  out << "errors " << report.write_errors << ' ' << report.first_error << '\n';
  return out.str();
}

ProducerReport DecodeReport(const std::string& text) {
  ProducerReport report;
  std::istringstream in(text);
  std::string word, id;
  while (in >> word) {
    if (word == "created" && in >> id) {
      in >> report.serials[id];
    } else if (word == "finished" && in >> id) {
      report.finished.insert(id);
    } else if (word == "errors") {
      in >> report.write_errors;
      std::getline(in, report.first_error);
    }
  }
  return report;
}

// The producer's side, in a process of its own: it keeps kOpenTasksEach
// tasks running, steps each one on, and replaces a task that is done by a
// new one before finishing it.
class Producer {
 public:
  Producer(int index, KEL::TaskWriter* writer) : index_(index), writer_(writer), pid_(getpid()) {}

  bool Start() {
    for (int i = 0; i < kOpenTasksEach; ++i) {
      OpenTask task;
      if (!Create(&task)) return false;
      open_.push_back(task);
    }
    return true;
  }

  void Advance() {
    for (OpenTask& task : open_) {
      ++task.step;
      Note(writer_->SetProperty(task.id, "data", DataRecord(task.key, task.step, pid_)));
      Note(writer_->SetProgress(task.id, static_cast<double>(task.step % 101)));
      if (task.key.serial != 0 && task.step >= kStepsPerTask) Replace(&task);
    }
  }

  const ProducerReport& report() const { return report_; }

 private:
  struct OpenTask {
    std::string id;
    TaskKey key;
    int64_t step = 0;
  };

  bool Create(OpenTask* task) {
    if (next_serial_ >= kMaxTasksEach) return false;
    task->key = TaskKey{index_, next_serial_};
    task->step = 0;
    const torq::Status s = writer_->CreateTask(kPrefix, DataRecord(task->key, 0, pid_), &task->id);
    Note(s);
    if (!s.ok()) return false;
    report_.serials[task->id] = next_serial_++;
    return true;
  }

  void Replace(OpenTask* task) {
    OpenTask next;
    if (!Create(&next)) return;  // the old one keeps running
    const torq::Status s = writer_->Finish(task->id);
    Note(s);
    if (s.ok()) report_.finished.insert(task->id);
    *task = next;
  }

  void Note(const torq::Status& s) {
    if (s.ok()) return;
    if (report_.write_errors++ == 0) report_.first_error = s.ToString();
  }

  const int index_;
  KEL::TaskWriter* const writer_;
  const pid_t pid_;
  int next_serial_ = 0;
  std::vector<OpenTask> open_;
  ProducerReport report_;
};

bool Readable(int fd, int timeout_ms) {
  pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) > 0;
}

// The body of a producer process. "ready" once its first tasks are in the
// store; on a byte from the test it stops and reports. It exits only when
// the test closes the release pipe, so that the worker of its running tasks
// lives until the test has looked at the store.
int RunProducer(int index, const std::string& user, int stop_fd, int release_fd, int report_fd) {
  std::unique_ptr<KEL::TaskWriter> writer;
  if (!KEL::TaskWriter::Open(user, &writer).ok()) return 1;
  Producer producer(index, writer.get());
  if (!producer.Start() || !torq::WriteAll(report_fd, "ready\n").ok()) return 2;
  const Clock::time_point end = Clock::now() + kProducerLifeLimit;
  while (Clock::now() < end && !Readable(stop_fd, 0) && !Readable(release_fd, 0)) producer.Advance();
  if (!torq::WriteAll(report_fd, EncodeReport(producer.report())).ok()) return 3;
  close(report_fd);
  while (Clock::now() < end && !Readable(release_fd, 100)) {
  }
  return 0;
}

// The test's side of the producer processes.
class ProducerGroup {
 public:
  ProducerGroup(int count, const std::string& user) {
    int release[2];
    if (pipe2(release, O_CLOEXEC) != 0) return;
    release_fd_ = release[1];
    for (int index = 0; index < count; ++index) Start(index, user, release);
    close(release[0]);
  }

  ~ProducerGroup() {
    Release();
    for (const Member& member : members_) {
      close(member.stop_fd);
      close(member.report_fd);
    }
  }

  ProducerGroup(const ProducerGroup&) = delete;
  ProducerGroup& operator=(const ProducerGroup&) = delete;

  // True when every producer started and has its first tasks in the store.
  bool WaitReady() const {
    if (members_.size() != static_cast<size_t>(kProducers)) return false;
    for (const Member& member : members_) {
      if (!ReadReadyLine(member.report_fd)) return false;
    }
    return true;
  }

  std::vector<ProducerReport> Stop() const {
    std::vector<ProducerReport> reports;
    for (const Member& member : members_) torq::WriteAll(member.stop_fd, "s");
    for (const Member& member : members_) {
      std::string report;
      torq::ReadAll(member.report_fd, &report);
      reports.push_back(DecodeReport(report));
    }
    return reports;
  }

  // Lets every producer end and reaps it: their unfinished tasks have a
  // dead worker then. The exit codes.
  std::vector<int> Release() {
    if (release_fd_ >= 0) close(release_fd_);
    release_fd_ = -1;
    std::vector<int> codes;
    for (Member& member : members_) {
      int status = 0;
      if (member.pid > 0 && waitpid(member.pid, &status, 0) == member.pid) {
        codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
      }
      member.pid = -1;
    }
    return codes;
  }

 private:
  struct Member {
    pid_t pid;
    int stop_fd;    // a byte stops it
    int report_fd;  // "ready", then its report
  };

  void Start(int index, const std::string& user, const int (&release)[2]) {
    int stop[2], report[2];
    if (pipe2(stop, O_CLOEXEC) != 0) return;
    if (pipe2(report, O_CLOEXEC) != 0) {
      close(stop[0]);
      close(stop[1]);
      return;
    }
    const pid_t pid = fork();
    if (pid == 0) {
      close(release[1]);
      _exit(RunProducer(index, user, stop[0], release[0], report[1]));
    }
    close(stop[0]);
    close(report[1]);
    members_.push_back(Member{pid, stop[1], report[0]});
  }

  static bool ReadReadyLine(int fd) {
    std::string line;
    char c = 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline && line.size() < 6) {
      if (!Readable(fd, 100)) continue;
      if (read(fd, &c, 1) != 1) return false;
      line += c;
    }
    return line == "ready\n";
  }

  int release_fd_ = -1;  // closing it lets every producer end
  std::vector<Member> members_;
};

// What one client found; failures are counted, the first few kept.
struct ClientFindings {
  int requests = 0;
  int busy = 0;  // answered "busy, try again": the server's queue wait ran out
  int full_listings = 0;
  int failures = 0;
  std::vector<std::string> failure_texts;
  std::map<std::string, TaskKey> seen;  // every task listed, by the key its record named

  void Fail(const std::string& what) {
    if (failures++ < static_cast<int>(kFailuresShown)) failure_texts.push_back(what);
  }
};

// One client: lists (whole, and by page in several orders) and clears
// (all, and named tasks that still run) in a loop.
class LoadClient {
 public:
  LoadClient(const ServeProcess& server, int index)
      : client_(server.NewClient()), headers_(Bearer(server.token())), index_(index) {}

  void Run(Clock::time_point deadline) {
    deadline_ = deadline;
    for (int i = 0; i < kMaxRequestsEach && Clock::now() < deadline; ++i) {
      switch ((i + index_) % 4) {
        case 0:
          FullListing(i);
          break;
        case 1:
          List(ApiCall("list", {{"offset", std::to_string(i % 7)}, {"limit", "5"}, {"sort_by", "finished"},
                                {"sort_direction", i % 2 ? "desc" : "asc"}}));
          break;
        case 2:
          Post(ApiCall("clear_finished"), "clear_finished");
          break;
        default:
          Post(ApiCall("clear_finished", {{"taskid", RecentIds()}}), "clear_finished named");
      }
    }
  }

  ClientFindings& findings() { return findings_; }

 private:
  // The reply's "data"; null (and a failure) when the request failed. On
  // two busy cores eight clients can outwait the server's queue: a busy
  // answer is the overloaded server's right one, so the request goes back
  // into the queue, until the run ends.
  Json::Value Post(const http::Params& params, const std::string& what) {
    ++findings_.requests;
    http::Result result = client_->Post("/webapi", headers_, params);
    while (result && IsBusy(*result) && Clock::now() < deadline_) {
      ++findings_.busy;
      result = client_->Post("/webapi", headers_, params);
    }
    if (result && IsBusy(*result)) return Json::Value();
    if (!result) {
      findings_.Fail(what + ": no answer (" + result.error() + ")");
      return Json::Value();
    }
    const Json::Value reply = ParseJson(result->body);
    if (result->status != 200 || reply["success"] != Json::Value(true)) {
      findings_.Fail(what + ": HTTP " + std::to_string(result->status) + " " + result->body);
      return Json::Value();
    }
    return reply["data"];
  }

  static bool IsBusy(const http::Response& response) {
    return response.status == 503 && response.has_header("Retry-After");
  }

  // Every producer's anchor runs throughout, so every whole listing shows
  // all of them: a listing that misses one lost a running task.
  void FullListing(int i) {
    http::Params params = {{"sort_direction", i % 3 ? "asc" : "desc"}, {"is_list_sharemove", "true"}};
    if (i % 2) params.emplace("limit", "4294967296");
    const Json::Value data = List(ApiCall("list", params));
    if (data.isNull()) return;
    ++findings_.full_listings;
    std::set<int> anchors;
    for (const Json::Value& record : data["tasks"]) {
      if (record["params"]["serial"] == Json::Value(0)) anchors.insert(record["params"]["producer"].asInt());
    }
    if (anchors.size() != static_cast<size_t>(kProducers)) {
      findings_.Fail("a whole listing shows the running anchors of " + std::to_string(anchors.size()) + " producers");
    }
    if (data["total"].asUInt() != data["tasks"].size()) findings_.Fail("total differs from a whole listing");
  }

  Json::Value List(const http::Params& params) {
    const Json::Value data = Post(params, "list");
    if (data.isNull()) return data;
    if (!data["tasks"].isArray() || !data["total"].isUInt()) {
      findings_.Fail("not a list response: " + Compact(data));
      return Json::Value();
    }
    for (const Json::Value& record : data["tasks"]) CheckRecord(record);
    return data;
  }

  void CheckRecord(const Json::Value& record) {
    const std::string id = record["taskid"].asString();
    const TaskKey key{record["params"]["producer"].asInt(), record["params"]["serial"].asInt()};
    const std::string processing = record["processing_path"].asString();
    const std::string step_mark = TaskPath(key) + "/step";
    const bool finished = record["finished"].asBool();
    int64_t step = -1;
    if (processing.compare(0, step_mark.size(), step_mark) == 0) step = std::atoll(processing.c_str() + step_mark.size());
    if (step < 0 || id.compare(0, 12, kPrefix) != 0 || !RecordMatches(record, key, step, finished)) {
      return findings_.Fail("a record no producer wrote: " + Compact(record));
    }
    auto last = last_step_.find(id);
    if (last != last_step_.end() && last->second > step) findings_.Fail("task " + id + " went back a step");
    last_step_[id] = step;
    auto known = findings_.seen.emplace(id, key);
    if (known.first->second != key) findings_.Fail("task " + id + " showed the records of two tasks");
    recent_ids_[recent_next_++ % recent_ids_.size()] = id;
  }

  static bool RecordMatches(const Json::Value& record, const TaskKey& key, int64_t step, bool finished) {
    const Json::Value data = DataRecord(key, step, 0);
    const double progress = record["progress"].asDouble();
    for (const char* name : {"api", "method", "version", "params", "total", "path", "processing_path"}) {
      if (record[name] != data[name]) return false;
    }
    const Json::Value processed = finished ? data["total"] : data["processed_size"];
    return record["finished"].isBool() && record["processed_size"] == processed && record["progress"].isNumeric() &&
           progress == std::floor(progress) && progress >= 0 && progress <= 100 && !record.isMember("errors");
  }

  // Some tasks listed lately, running ones among them, which a clearing must
  // leave alone.
  std::string RecentIds() const {
    std::string ids;
    for (const std::string& id : recent_ids_) ids += id + ",";
    return ids;
  }

  std::unique_ptr<http::Client> client_;
  const http::Headers headers_;
  const int index_;
  Clock::time_point deadline_;
  ClientFindings findings_;
  std::map<std::string, int64_t> last_step_;
  std::vector<std::string> recent_ids_ = std::vector<std::string>(5);
  size_t recent_next_ = 0;
};

class LoadTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    user_ = torq::test::CurrentUserName();
    ASSERT_FALSE(user_.empty());
    task_root_ = dir_.path() + "/tasks";
    runtime_dir_ = dir_.path() + "/run";
    ASSERT_EQ(0, mkdir(runtime_dir_.c_str(), 0700));
    root_env_ = std::make_unique<torq::test::ScopedEnv>("KEL_TASK_ROOT", task_root_.c_str());
    ServeOptions options;
    options.user = user_;
    options.env = {"KEL_TASK_ROOT=" + task_root_, "XDG_RUNTIME_DIR=" + runtime_dir_, "PATH=/usr/bin:/bin"};
    options.log_path = dir_.path() + "/serve.log";
    server_ = std::make_unique<ServeProcess>(options);
    ASSERT_TRUE(server_->started()) << torq::test::ReadFile(options.log_path);
  }

  // The tasks in the store now, with their finished flags.
  std::map<std::string, bool> StoredTasks() const {
    std::map<std::string, bool> tasks;
    const KEL::TaskMgr store(user_.c_str());
    for (const Json::Value& id : store.getAllTaskId()) {
      std::unique_ptr<KEL::Task> task(store.getTask(id.asCString()));
      if (task) tasks[id.asString()] = task->isFinished();
    }
    return tasks;
  }

  torq::test::TempDir dir_;
  std::string user_;
  std::string task_root_;
  std::string runtime_dir_;
  std::unique_ptr<torq::test::ScopedEnv> root_env_;
  std::unique_ptr<ServeProcess> server_;
};

// Each task a producer created is still in the store unless it finished
// it; nothing else is there, and running tasks are still running.
void ExpectNoTaskLost(const std::vector<ProducerReport>& reports, const std::map<std::string, bool>& stored) {
  std::set<std::string> created;
  int lost = 0;
  for (const ProducerReport& report : reports) {
    for (const auto& task : report.serials) {
      created.insert(task.first);
      const bool finished = report.finished.count(task.first) != 0;
      auto found = stored.find(task.first);
      if (found != stored.end()) {
        EXPECT_EQ(finished, found->second) << task.first;
      } else if (!finished && lost++ < static_cast<int>(kFailuresShown)) {
        ADD_FAILURE() << "running task " << task.first << " was lost";
      }
    }
  }
  EXPECT_EQ(0, lost) << "running tasks lost";
  for (const auto& task : stored) EXPECT_EQ(1u, created.count(task.first)) << "no producer made " << task.first;
}

// Each task a client listed carried the records of the task that its
// producer created under that identifier.
void ExpectListedUnderTheirOwnIds(const std::vector<ProducerReport>& reports, const ClientFindings& findings) {
  for (const auto& listed : findings.seen) {
    const TaskKey& key = listed.second;
    ASSERT_TRUE(key.producer >= 0 && key.producer < kProducers) << listed.first;
    auto created = reports[key.producer].serials.find(listed.first);
    ASSERT_NE(created, reports[key.producer].serials.end()) << listed.first << " listed but never created";
    EXPECT_EQ(key.serial, created->second) << listed.first;
  }
}

TEST_F(LoadTest, ProducersAndClientsTogetherLoseAndTearNothing) {
  ProducerGroup producers(kProducers, user_);
  ASSERT_TRUE(producers.WaitReady()) << "a producer did not start";

  std::vector<std::unique_ptr<LoadClient>> clients;
  for (int c = 0; c < kClients; ++c) clients.push_back(std::make_unique<LoadClient>(*server_, c));
  const Clock::time_point deadline = Clock::now() + kRunTime;
  std::vector<std::thread> threads;
  for (auto& client : clients) threads.emplace_back([&client, deadline] { client->Run(deadline); });
  for (std::thread& thread : threads) thread.join();

  const std::vector<ProducerReport> reports = producers.Stop();
  const std::map<std::string, bool> stored = StoredTasks();

  size_t created = 0, finished = 0;
  for (const ProducerReport& report : reports) {
    EXPECT_EQ(0, report.write_errors) << report.first_error;
    created += report.serials.size();
    finished += report.finished.size();
  }
  int requests = 0, busy = 0;
  for (auto& client : clients) {
    ClientFindings& findings = client->findings();
    requests += findings.requests;
    busy += findings.busy;
    EXPECT_EQ(0, findings.failures) << testing::PrintToString(findings.failure_texts);
    EXPECT_GT(findings.full_listings, 0);
    ExpectListedUnderTheirOwnIds(reports, findings);
  }
  ExpectNoTaskLost(reports, stored);
  std::cout << requests << " requests (" << busy << " busy answers tried again); " << created << " tasks created, "
            << finished << " finished, " << created - stored.size() << " removed\n";
  EXPECT_LT(stored.size(), created) << "no finished task was ever cleared";

  // Once the producers are gone, their running tasks have a dead worker and
  // a clearing takes them too.
  EXPECT_EQ(std::vector<int>(kProducers, 0), producers.Release());
  auto client = server_->NewClient();
  const http::Result cleared = client->Post("/webapi", Bearer(server_->token()), ApiCall("clear_finished"));
  ASSERT_TRUE(cleared);
  EXPECT_EQ("{\"success\":true,\"data\":null}", cleared->body);
  EXPECT_TRUE(StoredTasks().empty());
}

}  // namespace
}  // namespace host
}  // namespace torq
