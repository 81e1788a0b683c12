/*
 * Puts a login server under the load of many panel sessions at once and measures its CPU time, its
 * memory and how old the changes are when a panel asks for them. RunUsers places the stores,
 * starts the server, logs the users in on parallel threads, starts the producers and then opens a
 * measuring window. During the window one thread reads the event streams and queues a panel when
 * its stream tells of a change, and a pool of threads does the fetching. The queue, the flags and
 * the totals are shared under one mutex in Load, while the process figures are read from /proc.
 */
#include "bench/users_load.h"

#include <dirent.h>
#include <fcntl.h>
#include <json/reader.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "bench/bench_store.h"
#include "common/child_process.h"
#include "common/spawn.h"
#include "common/unique_fd.h"
#include "common/user_db.h"
#include "testsupport/http_client.h"
#include "testsupport/raw_http.h"
#include "testsupport/serve_process.h"
#include "testsupport/subprocess.h"

namespace torq_bench {

namespace {

namespace http = torq::test::http;
using Clock = std::chrono::steady_clock;

// Goes to the producer as its argument and also into the arithmetic of Fetch and RunUsers, so both
// sides must keep using this one value.
constexpr int kProducerIntervalMs = 500;
constexpr int64_t kProducerTotal = static_cast<int64_t>(1) << 62;  // tells the producer's task
// Searched for as plain text in the stream, without parsing the events around it.
constexpr char kChange[] = "event: change";

// Wall clock time, because Fetch compares it with commit times written by another process. The
// length of the window uses the steady clock instead.
int64_t NowMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// Each user connects from a loopback address of her own, as users of a
// device come from their own machines.
std::string SourceOf(size_t i) { return "127.9." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); }

bool ParseJson(const std::string& text, Json::Value* value) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  return reader->parse(text.data(), text.data() + text.size(), value, &errors);
}

// The load's queue holds pointers to panels, so the vector that owns them must not grow or move
// while Run is active. The stream and its text belong to the thread in Run, and the client to
// whichever thread is fetching for the panel.
struct Panel {
  std::string name;
  std::string source;
  http::Headers headers;  // the session's cookie and CSRF token
  std::unique_ptr<http::Client> client;
  torq::UniqueFd stream;
  std::string stream_text;
  bool ready = false;  // the first change came: the store is watched
  // Under the load's lock: one fetch at a time, a change meanwhile runs another.
  bool fetching = false;
  // Set by Changed during a fetch and cleared by FetchLoop, which then queues the panel once more.
  bool again = false;
  // While it is -1, a fetch only records a starting point and yields no latency.
  int64_t last_seq = -1;  // the producer's last commit seen, microseconds
  std::string producer_task;
  torq::ChildProcess producer;
  // Write end of the pipe that is the producer's standard input. It stays open for the whole run
  // and is closed before the producer is waited for.
  torq::UniqueFd producer_input;
};

// The processes below `root`, `root` included.
std::vector<pid_t> ProcessTree(pid_t root) {
  std::map<pid_t, pid_t> parent;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return {root};
  while (const dirent* entry = readdir(proc)) {
    const pid_t pid = std::atoi(entry->d_name);
    // Names in /proc that are not numbers, such as "self", become 0 here and are skipped.
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The command name stands in parentheses and may itself hold spaces or a ')', so the last one
    // is sought. From "12 (a) b) S 7" the rest is "S 7", which gives the parent 7.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parent[pid] = ppid;
  }
  closedir(proc);
  std::vector<pid_t> tree = {root};
  // The list grows while it is walked, so it is indexed, as push_back may invalidate iterators.
  // With 11 and 12 below 10, and 13 below 11, it becomes 10, 11, 12, 13.
  for (size_t i = 0; i < tree.size(); ++i) {
    for (const auto& [pid, ppid] : parent) {
      if (ppid == tree[i]) tree.push_back(pid);
    }
  }
  return tree;
}

// CPU seconds of the tree, reaped children included.
double TreeCpuSeconds(pid_t root) {
  double ticks = 0;
  for (pid_t pid : ProcessTree(root)) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    // Fields 14 to 17 (utime, stime, cutime, cstime); the state is field 3.
    for (int i = 3; i <= 17 && rest >> field; ++i) {
      if (i >= 14) ticks += std::atof(field.c_str());
    }
  }
  // The fields count clock ticks: at 100 ticks a second, 250 ticks are 2.5 seconds.
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A worker itself, not the PAM session around it (whose command line names
// it too).
bool IsWorker(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::error_code error;
  // With the error code given, a process that has gone yields an empty name instead of an
  // exception, and so does not count as a worker.
  const std::string exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).filename();
  return exe == "torq-webapi" && cmdline.find("run-worker") != std::string::npos;
}

// Changes flow from Run through Changed into the queue, and from there through FetchLoop to Fetch.
// LogIn and OpenStream must be done for the panels before Run starts. The setup and the server are
// held by reference and must outlive the load.
class Load {
 public:
  Load(const UsersSetup& setup, const torq::test::ServeProcess& server) : setup_(setup), server_(server) {}

  torq::Status LogIn(Panel* panel) {
    panel->client = server_.NewClient();
    panel->client->set_source(panel->source);
    panel->client->set_read_timeout(60);
    const http::Result reply =
        panel->client->Post("/login", {}, http::Params{{"username", panel->name}, {"password", setup_.password}});
    if (!reply || reply->status != 200) return torq::Status::IOError("the login of " + panel->name + " failed");
    const std::string set_cookie = reply->get_header_value("Set-Cookie");
    const std::string prefix = "torq_session=";
    Json::Value body;
    if (set_cookie.compare(0, prefix.size(), prefix) != 0 || !ParseJson(reply->body, &body)) {
      return torq::Status::IOError("no session for " + panel->name);
    }
    // From "torq_session=abc; Path=/" the prefix takes 13 characters and the ';' is at 16, so 3
    // characters remain: "abc". Without a ';' the length is huge and substr takes all the rest.
    const std::string cookie = set_cookie.substr(prefix.size(), set_cookie.find(';') - prefix.size());
    panel->headers = {{"Cookie", "torq_session=" + cookie}, {"X-CSRF-Token", body["data"]["csrf_token"].asString()}};
    return torq::Status::OK();
  }

  // Sends the request by hand on a bare socket, so that Run can poll the streams together. It
  // needs the headers that LogIn stored.
  torq::Status OpenStream(Panel* panel) {
    panel->stream = torq::test::ConnectLoopback(server_.port(), panel->source);
    std::string request = "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_.port()) + "\r\n";
    for (const auto& header : panel->headers) request += header.first + ": " + header.second + "\r\n";
    if (!panel->stream.valid() || !torq::test::SendText(panel->stream.get(), request + "\r\n")) {
      return torq::Status::IOError("no event stream for " + panel->name);
    }
    // One thread reads the streams of all panels, so a read that blocked on one would hold up the
    // others.
    const int flags = fcntl(panel->stream.get(), F_GETFL);
    fcntl(panel->stream.get(), F_SETFL, flags | O_NONBLOCK);
    return torq::Status::OK();
  }

  // The panel's refresh: what changed is asked for, as the panel asks.
  void Fetch(Panel* panel) {
    // Sampled once, so a fetch counts by whether the window was open when it began, even if it
    // ends after the window closes.
    bool measuring;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      measuring = measuring_;
    }
    // Taken before the request goes out: the latency is the age of the oldest new commit at that
    // moment, without the time of the reply.
    const int64_t sent = NowMicroseconds();
    const http::Result list = Call(panel, "TORQ.Brackenmoor.BackgroundTask", "list", {{"offset", "0"}, {"limit", "0"}});
    std::vector<double> latencies;
    long delivered = 0;
    int64_t seq = panel->last_seq;
    Json::Value reply;
    if (list && ParseJson(list->body, &reply)) {
      for (const Json::Value& task : reply["data"]["tasks"]) {
        // The producer's task: its "processed_size" is the time of its last commit.
        if (task["total"].asInt64() != kProducerTotal || task["finished"].asBool()) continue;
        panel->producer_task = task["taskid"].asString();
        seq = task["processed_size"].asInt64();
        if (panel->last_seq >= 0 && seq > panel->last_seq && measuring) {
          // The oldest commit this request brings is the first after the
          // one seen last: the producer commits at a steady pace.
          const int64_t oldest = std::min(seq, panel->last_seq + kProducerIntervalMs * 1000);
          // With the last commit seen at 1000000, a newest one at 2000000 and the request sent at
          // 2010000, the oldest new commit is put at 1500000 and the latency is 510 ms.
          latencies.push_back((sent - oldest) / 1000.0);
          // Rounds the gap to whole intervals by adding half of one first. A gap of 1300000 gives
          // 1550000 / 500000 = 3 commits, and a gap of 100000 would give 0 but is raised to 1.
          delivered += std::max<int64_t>(1, (seq - panel->last_seq + kProducerIntervalMs * 500) /
                                                (kProducerIntervalMs * 1000));
        }
      }
    }
    // The replies to this call and the next are dropped; they are made for the load they put on
    // the server.
    Call(panel, "TORQ.Brackenmoor.TaskControl", "history", {{"offset", "0"}, {"limit", "0"}});
    if (!panel->producer_task.empty()) {
      Call(panel, "TORQ.Brackenmoor.TaskControl", "workers", {{"taskid", "[\"" + panel->producer_task + "\"]"}});
    }
    // The position moves on outside the window too, so the first measured fetch does not count
    // older commits. After a failed list call it stays as it was, and the next fetch covers the
    // gap.
    std::lock_guard<std::mutex> lock(mutex_);
    panel->last_seq = seq;
    latencies_.insert(latencies_.end(), latencies.begin(), latencies.end());
    delivered_ += delivered;
    if (measuring) requests_ += panel->producer_task.empty() ? 2 : 3;
  }

  // Reads every stream and fetches for each change told, until Stop.
  void Run(std::vector<Panel>* panels) {
    std::vector<std::thread> fetchers;
    // As many fetches at once as panels (a browser's tab fetches on its
    // own), up to a bound of the bench's threads.
    const size_t threads = std::min<size_t>(256, panels->size());
    for (size_t i = 0; i < threads; ++i) fetchers.emplace_back([this] { FetchLoop(); });
    std::vector<pollfd> fds(panels->size());
    char buffer[4096];
    while (!done_) {
      for (size_t i = 0; i < panels->size(); ++i) fds[i] = {(*panels)[i].stream.get(), POLLIN, 0};
      // The timeout of 50 ms also bounds how long a Stop goes unnoticed while the streams are
      // quiet.
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (size_t i = 0; i < panels->size(); ++i) {
        if (fds[i].revents == 0) continue;
        Panel& panel = (*panels)[i];
        const ssize_t n = read(panel.stream.get(), buffer, sizeof(buffer));
        if (n <= 0) continue;
        panel.stream_text.append(buffer, static_cast<size_t>(n));
        bool changed = false;
        // Several events in one read lead to a single call of Changed. What follows the last match
        // is kept, since it may be the start of the next one.
        for (size_t at; (at = panel.stream_text.find(kChange)) != std::string::npos;) {
          panel.stream_text.erase(0, at + sizeof(kChange) - 1);
          changed = true;
        }
        // Keeps the text bounded. The 64 bytes left are more than the 13 of the marker, so one cut
        // in two by a read is still found.
        if (panel.stream_text.size() > 4096) panel.stream_text.erase(0, panel.stream_text.size() - 64);
        if (changed) Changed(&panel);
      }
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Set under the lock, so that a fetcher cannot test the condition, miss the change and then
      // sleep through the notification.
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : fetchers) thread.join();
  }

  // Only raises the flag. The caller still has to join the thread in Run, which in turn joins the
  // fetchers.
  void Stop() { done_ = true; }
  long delivered() {
    std::lock_guard<std::mutex> lock(mutex_);
    return delivered_;
  }

  void StartMeasuring() {
    std::lock_guard<std::mutex> lock(mutex_);
    measuring_ = true;
  }
  void StopMeasuring() {
    std::lock_guard<std::mutex> lock(mutex_);
    measuring_ = false;
  }
  size_t ready() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ready_;
  }
  std::vector<double> latencies() {
    std::lock_guard<std::mutex> lock(mutex_);
    return latencies_;
  }
  long requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  http::Result Call(Panel* panel, const char* api, const char* method, http::Params params) {
    params.emplace("api", api);
    params.emplace("version", "1");
    params.emplace("method", method);
    return panel->client->Post("/webapi", panel->headers, params);
  }

  // Queues the panel unless it is already queued or being fetched for. Three changes during one
  // fetch therefore lead to one further fetch, not three.
  void Changed(Panel* panel) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!panel->ready) {
      panel->ready = true;
      ++ready_;
    }
    if (panel->fetching) {
      panel->again = true;
      return;
    }
    panel->fetching = true;
    queue_.push_back(panel);
    wake_.notify_one();
  }

  void FetchLoop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Tested before the queue is touched, so panels still waiting are dropped at the stop, while
      // fetches under way are finished.
      if (stopping_) return;
      Panel* panel = queue_.front();
      queue_.pop_front();
      // Fetch takes this same mutex, which is not recursive, and the other threads need it during
      // the requests.
      lock.unlock();
      Fetch(panel);
      lock.lock();
      if (panel->again) {
        panel->again = false;
        // The panel goes to the back and keeps its fetching flag, so it is not in the queue twice.
        // No notification is needed, as this thread tests the queue again before it sleeps.
        queue_.push_back(panel);
      } else {
        panel->fetching = false;
      }
    }
  }

  const UsersSetup& setup_;
  const torq::test::ServeProcess& server_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Panel*> queue_;
  bool stopping_ = false;
  // Atomic because Run reads it without taking the lock.
  std::atomic<bool> done_{false};
  bool measuring_ = false;
  size_t ready_ = 0;
  std::vector<double> latencies_;
  long delivered_ = 0;
  long requests_ = 0;
};

// Takes a copy, since it has to sort. Of 10 values a share of 0.5 picks index 5, the sixth
// smallest; a share of 1 would give index 10 and is held to 9. Without values the result is 0.
double Percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(share * static_cast<double>(values.size())))];
}

// Each user's store, hers: the template's tasks in her directory.
torq::Status PlaceStores(const UsersSetup& setup, const std::vector<std::string>& accounts) {
  for (const std::string& name : accounts) {
    torq::SystemUser user;
    torq::Status s = torq::LookUpUserByName(name, &user);
    if (s.ok()) s = PlaceStore(setup.store_template, setup.task_root, name);
    if (!s.ok()) return s;
    const std::string dir = setup.task_root + "/" + name;
    if (chown(dir.c_str(), user.uid, user.gid) != 0 || chown(StorePath(setup.task_root, name).c_str(), user.uid, user.gid) != 0) {
      return torq::Status::IOError("cannot give " + name + " her store");
    }
  }
  return torq::Status::OK();
}

torq::Status StartProducer(const UsersSetup& setup, const std::string& report, Panel* panel) {
  torq::SystemUser user;
  torq::Status s = torq::LookUpUserByName(panel->name, &user);
  if (!s.ok()) return s;
  int fds[2];
  // Close-on-exec keeps the write end out of programs started later, which would otherwise hold
  // this pipe open after RunUsers has closed its own end.
  if (pipe2(fds, O_CLOEXEC) != 0) return torq::Status::IOError("no pipe for a producer");
  torq::UniqueFd read_end(fds[0]);
  panel->producer_input.Reset(fds[1]);
  torq::SpawnOptions options;
  options.Dup(read_end.get(), STDIN_FILENO).Open(STDOUT_FILENO, report, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  return torq::Spawn(torq::test::AsIdentity(torq::test::Identity{user.uid, user.gid},
                                            {setup.producer, std::to_string(kProducerIntervalMs)}),
                     options, &panel->producer);
}

}  // namespace

// The first `watching` panels get a producer, so `watching` must not exceed the number of
// accounts. Workers, memory and the longest commit are added to or compared with what `figure`
// already holds, so it must come in zeroed.
torq::Status RunUsers(const UsersSetup& setup, const std::vector<std::string>& accounts, int watching,
                      std::chrono::milliseconds window, UsersFigure* figure) {
  torq::Status s = PlaceStores(setup, accounts);
  if (!s.ok()) return s;
  torq::test::ServeOptions options;
  options.webapi = setup.webapi;
  options.module_dir = setup.module_dir;
  options.env = {"KEL_TASK_ROOT=" + setup.task_root, "PATH=/usr/bin:/bin"};
  options.args = {"--login", "--pam-service", setup.pam_service};
  options.wrapper = setup.wrapper;
  torq::test::ServeProcess server(options);
  if (!server.started()) return torq::Status::IOError("the login server did not start");
  std::vector<Panel> panels(accounts.size());
  for (size_t i = 0; i < accounts.size(); ++i) {
    panels[i].name = accounts[i];
    panels[i].source = SourceOf(i);
  }
  Load load(setup, server);
  // Logins in parallel, as users come.
  std::atomic<size_t> next(0);
  std::atomic<bool> failed(false);
  std::vector<std::thread> logins;
  for (int t = 0; t < 16; ++t) {
    logins.emplace_back([&] {
      // The atomic counter hands out each index once, so no two threads work on the same panel and
      // the panels need no lock here.
      for (size_t i; (i = next++) < panels.size();) {
        if (!load.LogIn(&panels[i]).ok() || !load.OpenStream(&panels[i]).ok()) failed = true;
      }
    });
  }
  for (std::thread& thread : logins) thread.join();
  if (failed) return torq::Status::IOError("not every user logged in and opened a stream");
  const std::string reports = setup.task_root + "/../producers";
  std::filesystem::create_directories(reports);
  // The mode of a new directory is cut by the umask, so it is set again: the producers run under
  // the users' own identities.
  chmod(reports.c_str(), 0777);
  for (int i = 0; i < watching; ++i) {
    s = StartProducer(setup, reports + "/" + std::to_string(i), &panels[static_cast<size_t>(i)]);
    if (!s.ok()) return s;
  }
  // Until every panel has its first change and every producer is seen,
  // then the window.
  std::thread runner([&] { load.Run(&panels); });
  // Passing this limit does not end the run. The figures are still taken, and the last statement
  // returns the error.
  const Clock::time_point give_up = Clock::now() + std::chrono::seconds(60);
  while (load.ready() < panels.size() && Clock::now() < give_up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Two intervals, 1000 ms, leave time for producers to commit and for panels to record a starting
  // position.
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * kProducerIntervalMs));
  const double cpu_start = TreeCpuSeconds(server.pid());
  const Clock::time_point start = Clock::now();
  load.StartMeasuring();
  std::this_thread::sleep_for(window);
  load.StopMeasuring();
  // The time that really passed, as a sleep may last longer than asked.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = TreeCpuSeconds(server.pid()) - cpu_start;
  figure->users = static_cast<int>(panels.size());
  figure->watching = watching;
  // Three CPU seconds within two seconds of time are 1.5 cores.
  figure->cpu_cores = cpu / seconds;
  for (pid_t pid : ProcessTree(server.pid())) {
    figure->workers += IsWorker(pid) ? 1 : 0;
    figure->rss_kib += std::max(0L, torq::test::ResidentKiB(pid));
  }
  const std::vector<double> latencies = load.latencies();
  figure->delivered = load.delivered();
  // The number expected from the pace, not a count: 10 producers over 30 seconds at 500 ms make
  // 600.
  figure->commits = static_cast<long>(watching * seconds * 1000 / kProducerIntervalMs);
  figure->p50_ms = Percentile(latencies, 0.5);
  figure->p99_ms = Percentile(latencies, 0.99);
  figure->requests = load.requests();
  load.Stop();
  runner.join();
  // All the inputs are closed before the first Wait, so the producers can finish side by side
  // instead of one after another.
  for (Panel& panel : panels) panel.producer_input.Reset();
  for (int i = 0; i < watching; ++i) {
    int status = 0;
    panels[static_cast<size_t>(i)].producer.Wait(&status);
    std::ifstream report(reports + "/" + std::to_string(i));
    long long longest_us = 0;
    // A report without a number leaves the figure unchanged.
    if (report >> longest_us) figure->longest_commit_ms = std::max(figure->longest_commit_ms, longest_us / 1000.0);
  }
  std::filesystem::remove_all(reports);
  return load.ready() < panels.size() ? torq::Status::IOError("not every panel was told its first change")
                                      : torq::Status::OK();
}

}  // namespace torq_bench
