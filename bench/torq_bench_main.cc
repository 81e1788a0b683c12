// torq-bench: how far "list", "clear_finished", `torq-webapi call` and
// `torq-webapi serve` are from the least work that gives the same answer.
// Prints one line per figure with its ratio; asserts nothing about time.
//
//   torq-bench [--quick | --million] [--only list|clear|call|serve|login|hostile|copy|users|large]
//              [--baseline-webapi PATH]
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_store.h"
#include "bench/copy_tree.h"
#include "bench/floor.h"
#include "bench/hostile_clients.h"
#include "bench/module_runner.h"
#include "bench/process.h"
#include "bench/serve_load.h"
#include "bench/users_load.h"
#include "common/options.h"
#include "common/strict_json.h"
#include "common/unique_fd.h"
#include "common/user_db.h"
#include "testsupport/pam_accounts.h"
#include "testsupport/raw_http.h"
#include "testsupport/test_user.h"

namespace torq_bench {
namespace {

constexpr char kUsage[] =
    "usage: torq-bench [--quick | --million] [--only list|clear|call|serve|login|hostile|copy|users|large] [--baseline-webapi PATH]\n"
    "  --baseline-webapi  a torq-webapi of another build: serve and hostile run against it too\n";
// Serve and Login both use this count, so their rates are taken under the same number of
// connections.
constexpr int kServeClients = 8;

// Status 2 marks a wrong command line; a figure that fails ends the run with 1 through Fail.
int UsageError(const std::string& why) {
  std::cerr << torq::UsageLine("torq-bench", why) << '\n';
  return 2;
}

// The sizes, counts and durations of one run. MakePlan fills it, main adds the baseline, and Bench
// then keeps a constant copy, so the figures of a run share the same numbers.
struct Plan {
  bool quick = false;
  // Runs parallel to `list_repetitions`: index i of one belongs to index i of the other, so both
  // must grow together. The sizes ascend, since List compares a size with the one before it.
  std::vector<size_t> list_sizes;
  std::vector<int> list_repetitions;
  size_t clear_size = 0;
  int clear_repetitions = 0;
  size_t small_size = 0;  // the store of `call` and `serve`
  int call_repetitions = 0;
  int serve_repetitions = 0;
  std::chrono::milliseconds serve_duration{0};
  CopyTreeShape copy_tree{};
  int copy_repetitions = 0;
  int slow_connections = 0;
  std::chrono::seconds slow_hold{0};
  int flood_connections = 0;
  long flood_lines = 0;
  int crowd_clients = 0;
  // The users figure: N accounts, how many of them watch a copy, on every
  // processor or on two.
  struct UsersRun {
    int users;
    // Out of `users`, so at most that many; 0 makes the run a measure of idle panels, which Users
    // judges by processor time and not by delay.
    int watching;
    bool two_cores;
  };
  std::vector<UsersRun> users_runs;
  std::chrono::milliseconds users_window{0};
  // Unset unless the command line names another build; the figures then leave out their baseline
  // part.
  std::optional<std::string> baseline_webapi;
};

// The million-task store takes minutes to write and list, so only a run
// that asks for it has it.
Plan MakePlan(bool quick, bool million) {
  Plan plan;
  plan.quick = quick;
  plan.list_sizes = quick ? std::vector<size_t>{100, 1000} : std::vector<size_t>{1000, 10000, 100000};
  plan.list_repetitions = quick ? std::vector<int>{3, 3} : std::vector<int>{11, 7, 5};
  if (million) {
    // Appended to both vectors, so that they stay the same length. The full plan then has four
    // sizes: 1000, 10000, 100000 and 1000000. main refuses this together with the quick plan.
    plan.list_sizes.push_back(1000000);
    plan.list_repetitions.push_back(3);
  }
  plan.clear_size = quick ? 1000 : 10000;
  plan.clear_repetitions = quick ? 3 : 7;
  plan.small_size = 100;
  plan.call_repetitions = quick ? 5 : 21;
  plan.serve_repetitions = quick ? 2 : 5;
  plan.serve_duration = std::chrono::milliseconds(quick ? 300 : 2000);
  // These are int shifts: 128 << 20 is 134,217,728 and 1 << 30 is 1,073,741,824, which still fits
  // an int. Doubling the last one would need a wider literal.
  plan.copy_tree = quick ? CopyTreeShape{2, 4 << 20, 1000, 32 << 20} : CopyTreeShape{3, 128 << 20, 10000, 1 << 30};
  plan.copy_repetitions = quick ? 1 : 5;
  plan.slow_connections = quick ? 50 : 1000;
  plan.slow_hold = std::chrono::seconds(quick ? 2 : 7);
  plan.flood_connections = quick ? 2 : 8;
  plan.flood_lines = quick ? 10000 : 1000000;
  plan.crowd_clients = quick ? 50 : 1000;
  // Both plans hold an idle run, at least one run with watchers on all processors and one on two.
  // Users makes as many accounts as the largest run asks for, 4 in the quick plan and 1000 in the
  // full one.
  plan.users_runs = quick ? std::vector<Plan::UsersRun>{{4, 0, false}, {4, 4, false}, {4, 4, true}}
                          : std::vector<Plan::UsersRun>{{64, 0, false}, {256, 256, false}, {1000, 100, false},
                                                        {64, 64, true}};
  plan.users_window = std::chrono::milliseconds(quick ? 1500 : 10000);
  return plan;
}

void Fail(const torq::Status& s) {
  std::cerr << "torq-bench: " << s.ToString() << '\n';
  std::exit(1);
}

// Returns only when the status is ok, since Fail ends the process; code after a Check can rely on
// the step having worked.
void Check(const torq::Status& s) {
  if (!s.ok()) Fail(s);
}

// Sorts a copy, so the caller's order stays. An even count gives the mean of the middle two: {4,
// 1, 3, 2} becomes 2.5, while {3, 1, 2} gives 2. The vector must not be empty, because `mid - 1`
// would then wrap around.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Uses the steady clock, so a change of the wall clock during the work does not bend the figure.
double Seconds(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Takes seconds and keeps three significant digits: 0.0012345 becomes "1.23 ms". From 1000 ms on
// the format changes to an exponent, so 1.5 s is printed as "1.5e+03 ms".
std::string Milliseconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.3g ms", seconds * 1000);
  return text;
}

// Decimal megabytes: 33,554,432 bytes (32 << 20) are shown as "33.6 MB". The resident sizes in the
// hostile and users figures are divided by 1024 instead, so the two kinds of MB differ by about 5
// %.
std::string Megabytes(double bytes) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f MB", bytes / 1e6);
  return text;
}

// The caller computes the ratio and picks its direction: for times a lower one is better, for
// rates a higher one. The goal is printed beside it and compared with nothing.
void PrintFigure(const std::string& name, const std::string& which, const std::string& measured,
                 const std::string& floor, double ratio, const std::string& goal) {
  std::printf("%-8s %-24s %-22s %-26s ratio %6.2f   %s\n", name.c_str(), which.c_str(), measured.c_str(),
              floor.c_str(), ratio, goal.c_str());
  // Without the flush, lines sent to a pipe or a file would stay in the buffer during the long
  // figures that follow.
  std::fflush(stdout);
}

// Goes by the effective user id, the same one that Serve, Login and Users test for root.
std::string CurrentUser() {
  torq::SystemUser self;
  if (!torq::LookUpUserById(geteuid(), &self).ok()) Fail(torq::Status::NotFound("the bench's own user has no name"));
  return self.name;
}

// Everything of one run lives below one temporary directory.
class Workspace {
 public:
  Workspace() {
    // An array and not a string literal, because mkdtemp writes the chosen name over the X's. It
    // also creates the directory with mode 0700, which the chmod below opens up for reading and
    // searching.
    char dir[] = "/tmp/torq-bench.XXXXXX";
    if (mkdtemp(dir) == nullptr) Fail(torq::Status::IOError("cannot make a temporary directory"));
    // Users' workers reach their stores and the modules below it.
    chmod(dir, 0755);
    dir_ = dir;
    std::filesystem::create_directories(templates());
    std::filesystem::create_directories(modules());
    std::filesystem::create_directories(task_root());
    // create_directories leaves the mode to the umask, so a strict one could shut other users out;
    // the explicit mode does not depend on it.
    chmod(task_root().c_str(), 0755);
    // Set for the whole process, so programs started later inherit it along with the module loaded
    // into the bench itself. It has to happen before either looks for its stores.
    setenv("KEL_TASK_ROOT", task_root().c_str(), 1);
  }
  ~Workspace() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // A copy would remove the same directory a second time, possibly while the other object still
  // uses it.
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  std::string task_root() const { return dir_ + "/tasks"; }
  std::string copies() const { return dir_ + "/copies"; }
  std::string templates() const { return dir_ + "/templates"; }
  std::string modules() const { return dir_ + "/modules"; }

 private:
  std::string dir_;
};

// A store written once and then put in place afresh for the measurements. `stats` describes the
// file as written, and the clear and memory figures reckon with it.
struct StoreTemplate {
  std::string path;
  StoreStats stats;
};

// Holds what the figures share: the workspace, the loaded module and the stores already written.
// Store templates and module links are made when first needed, so a figure can run alone or after
// others. The public methods print their results and end the process through Check or Fail when an
// answer is wrong.
class Bench {
 public:
  Bench(const Plan& plan) : plan_(plan), user_(CurrentUser()) {
    Check(runner_.Load(TORQ_BENCH_MODULE));
  }

  void List();
  void Clear();
  void Call();
  void Serve();
  void Copy();
  void Hostile();
  void Login();
  void Users();
  void LargeReply();

 private:
  void ModuleDir();
  std::unique_ptr<ServeProcess> StartServer(const std::string& webapi,
                                            const std::vector<std::string>& more_words = {});
  void HostileFigures(const std::string& which, const ServeProcess& server);
  // Set once the links exist, since creating them again would fail.
  bool module_dir_ready_ = false;
  const StoreTemplate& Template(size_t tasks, double finished_share);
  // The goals hold for the full run's sizes only.
  std::string Goal(const char* goal) const { return plan_.quick ? "" : goal; }
  // Called outside the timed part. Clearing changes the store, so a repetition without a new
  // placement would measure a store that has already been cleared.
  void Place(const StoreTemplate& store) { Check(PlaceStore(store.path, workspace_.task_root(), user_)); }
  std::string Db() const { return StorePath(workspace_.task_root(), user_); }
  double ListFigure(size_t tasks, uint64_t limit, int repetitions);
  void MemoryFigure(const StoreTemplate& store, const std::string& which, uint64_t limit);
  void ScalingFigure(uint64_t limit, size_t from, size_t to);

  const Plan plan_;
  const std::string user_;
  // Declared before `runner_`, and so built first: the environment names the task root by the time
  // the module is loaded. Destruction runs the other way, with the directory removed after the
  // runner is gone.
  Workspace workspace_;
  ModuleRunner runner_;
  // Keyed by task count and finished share. The figures hold references to the entries while more
  // are added, which a std::map allows because its nodes do not move. The share is compared
  // exactly, so callers must pass the same literal to hit the same entry.
  std::map<std::pair<size_t, double>, StoreTemplate> templates_;
  // List times by task count and limit. List fills them before it calls ScalingFigure, whose `at`
  // would throw for a missing pair.
  std::map<std::pair<size_t, uint64_t>, double> list_times_;
};

// Writes a store the first time a pair is asked for and returns the kept one afterwards. The file
// name carries both parts of the key, for example "1000-0.250000.db", so two shapes do not share a
// file.
const StoreTemplate& Bench::Template(size_t tasks, double finished_share) {
  const auto key = std::make_pair(tasks, finished_share);
  auto it = templates_.find(key);
  if (it != templates_.end()) return it->second;
  StoreTemplate store;
  store.path = workspace_.templates() + "/" + std::to_string(tasks) + "-" + std::to_string(finished_share) + ".db";
  StoreShape shape;
  shape.tasks = tasks;
  shape.finished_share = finished_share;
  // The bench's own process id, which stays that of a live process for as long as the figures run.
  shape.live_pid = static_cast<int>(getpid());
  Check(WriteStore(store.path, shape, &store.stats));
  return templates_.emplace(key, store).first->second;
}

Json::Value ListParams(uint64_t limit) {
  Json::Value params(Json::objectValue);
  params["limit"] = static_cast<Json::UInt64>(limit);
  return params;
}

// Times the module's list and the floor in turn, each on a newly placed store, and compares the
// medians. Taking them alternately spreads a slow spell of the machine over both sides. Returns
// the list's median in seconds for the scaling figure.
double Bench::ListFigure(size_t tasks, uint64_t limit, int repetitions) {
  const StoreTemplate& store = Template(tasks, 0.25);
  std::vector<double> list_times, floor_times;
  for (int i = 0; i < repetitions; ++i) {
    ListAnswer answer;
    FloorPage page;
    Place(store);
    list_times.push_back(Seconds([&] { Check(runner_.Call("list", user_, ListParams(limit), &answer)); }));
    Place(store);
    floor_times.push_back(Seconds([&] { Check(FloorList(Db(), limit, &page)); }));
    // A floor that gave another answer would make the ratio meaningless, so both the total and the
    // number of records must agree in each repetition.
    if (answer.total != page.total || answer.records != page.records) {
      Fail(torq::Status::Corruption("list and its floor disagree: " + std::to_string(answer.total) + "/" +
                                    std::to_string(answer.records) + " against " + std::to_string(page.total) +
                                    "/" + std::to_string(page.records)));
    }
  }
  const double list = Median(list_times), floor = Median(floor_times);
  const std::string which = "N=" + std::to_string(tasks) + " limit=" + std::to_string(limit);
  // The time goal appears from 10,000 tasks on; with 1000 tasks the column stays empty even in a
  // full run.
  PrintFigure("list", which, "list " + Milliseconds(list), "floor " + Milliseconds(floor), list / floor,
              tasks >= 10000 ? Goal(limit == 0 ? "goal <= 1.2" : "goal <= 0.8") : "");
  MemoryFigure(store, which, limit);
  return list;
}

// The rise of the resident peak during one listing, in a child of its own.
void Bench::MemoryFigure(const StoreTemplate& store, const std::string& which, uint64_t limit) {
  Place(store);
  uint64_t peak = 0;
  // The module was loaded in the parent, so the forked child starts with it and the load is not
  // part of the rise. A rise of 5,000,000 bytes against 2,000,000 bytes of JSON text gives a ratio
  // of 2.5.
  Check(PeakMemoryOf([&] { return runner_.Call("list", user_, ListParams(limit), nullptr); }, &peak));
  const double text = static_cast<double>(store.stats.json_bytes);
  PrintFigure("memory", which, "peak +" + Megabytes(static_cast<double>(peak)), "JSON text " + Megabytes(text),
              static_cast<double>(peak) / text,
              store.stats.tasks >= 10000 ? Goal(limit == 0 ? "goal <= 4" : "goal <= 2.5") : "");
}

// Neighbouring sizes are ten times apart, so time that grows in step with the tasks gives about
// 10. With 20 ms for 10,000 tasks and 205 ms for 100,000 the ratio is 10.25, within the goal of
// 10.5.
void Bench::ScalingFigure(uint64_t limit, size_t from, size_t to) {
  const double small = list_times_.at({from, limit}), large = list_times_.at({to, limit});
  PrintFigure("scaling", "limit=" + std::to_string(limit), "N=" + std::to_string(to) + " " + Milliseconds(large),
              "N=" + std::to_string(from) + " " + Milliseconds(small), large / small,
              Goal(to > 100000 ? "goal <= 11" : "goal <= 10.5"));
}

void Bench::List() {
  // Limit 50 measures a page and limit 0 the list of all tasks. Both loops finish before any
  // scaling line is printed, because that needs the times of two sizes.
  for (uint64_t limit : {50, 0}) {
    for (size_t i = 0; i < plan_.list_sizes.size(); ++i) {
      const size_t tasks = plan_.list_sizes[i];
      list_times_[{tasks, limit}] = ListFigure(tasks, limit, plan_.list_repetitions[i]);
    }
  }
  // Each size against the one before it, from 10,000 on (all of a quick run).
  for (size_t i = plan_.list_sizes.size() > 2 ? 2 : 1; i < plan_.list_sizes.size(); ++i) {
    // A full run starts at index 2 and sets 100,000 against 10,000, then 1,000,000 against 100,000
    // if it has that size. A quick run has two sizes and starts at index 1, with 1000 against 100.
    for (uint64_t limit : {50, 0}) ScalingFigure(limit, plan_.list_sizes[i - 1], plan_.list_sizes[i]);
  }
}

void Bench::Clear() {
  const StoreTemplate& store = Template(plan_.clear_size, 0.5);
  std::vector<double> clear_times, floor_times;
  for (int i = 0; i < plan_.clear_repetitions; ++i) {
    Place(store);
    clear_times.push_back(Seconds([&] { Check(runner_.Call("clear_finished", user_, Json::Value(), nullptr)); }));
    // Counted now, because the next Place puts the full store back for the floor.
    const uint64_t left = CountTasks(Db());
    Place(store);
    uint64_t deleted = 0;
    floor_times.push_back(Seconds([&] { Check(FloorClear(Db(), &deleted)); }));
    // Ties the two runs together by their counts. Of 10,000 tasks, if the floor deletes 5000, the
    // module must have left 10,000 - 5000 = 5000, and the floor's own store must hold 5000 as
    // well.
    if (left != store.stats.tasks - deleted || CountTasks(Db()) != left) {
      Fail(torq::Status::Corruption("clear_finished and its floor removed different tasks"));
    }
  }
  const double clear = Median(clear_times), floor = Median(floor_times);
  PrintFigure("clear", "N=" + std::to_string(plan_.clear_size) + " half finished", "clear " + Milliseconds(clear),
              "DELETE " + Milliseconds(floor), clear / floor, Goal("goal <= 1.5"));
}

// The first word is the program to start. It runs as the bench's own user, whose store Call has
// just placed, and inherits the task root from the environment.
std::vector<std::string> CallList() {
  return {TORQ_BENCH_WEBAPI, "call", "--api", kBackgroundApi, "--version", "1", "--method", "list"};
}

void Bench::Call() {
  const StoreTemplate& store = Template(plan_.small_size, 0.25);
  std::vector<double> call_times, trivial_times;
  for (int i = 0; i < plan_.call_repetitions; ++i) {
    double seconds = 0;
    Place(store);
    Check(TimeProgram(CallList(), &seconds));
    call_times.push_back(seconds);
    // The static program stands for the bare cost of starting a process and waiting for it, which
    // no command line call can avoid. It needs no store, so nothing is placed before it.
    Check(TimeProgram({TORQ_BENCH_TRIVIAL}, &seconds));
    trivial_times.push_back(seconds);
  }
  const double call = Median(call_times), trivial = Median(trivial_times);
  PrintFigure("call", "N=" + std::to_string(plan_.small_size) + " list", "call " + Milliseconds(call),
              "static program " + Milliseconds(trivial), call / trivial, Goal("goal <= 4"));
}

// Joins the words without percent-encoding, so `api` and `method` must consist of characters that
// a form carries as they are. "TORQ.Bench.Noop" and "noop" give
// "api=TORQ.Bench.Noop&version=1&method=noop".
std::string ApiForm(const std::string& api, const std::string& method) {
  return "api=" + api + "&version=1&method=" + method;
}

void Bench::ModuleDir() {
  // Serve starts several servers and other figures may have run before it. create_symlink throws
  // when the link exists, so a second pass must stop here.
  if (module_dir_ready_) return;
  const std::string dir = workspace_.modules();
  std::filesystem::create_symlink(TORQ_BENCH_MODULE, dir + "/TORQ.Brackenmoor.BackgroundTask.so");
  std::filesystem::create_symlink(TORQ_BENCH_NOOP_MODULE, dir + "/noop.so");
  module_dir_ready_ = true;
}

// Gives back a server that has started; when it has not, Check ends the run, so callers use the
// pointer without a test. The server lives as long as the caller keeps the pointer.
std::unique_ptr<ServeProcess> Bench::StartServer(const std::string& webapi, const std::vector<std::string>& more_words) {
  ModuleDir();
  torq::test::ServeOptions options;
  options.webapi = webapi;
  options.module_dir = workspace_.modules();
  if (geteuid() == 0) options.user = user_;  // root must name one
  options.args = more_words;
  auto server = std::make_unique<ServeProcess>(options);
  if (!server->started()) Check(torq::Status::IOError("cannot start " + webapi + " serve"));
  return server;
}

std::string RateText(const char* what, double rate) {
  char text[64];
  std::snprintf(text, sizeof(text), "%s %.0f/s", what, rate);
  return text;
}

// A "list" of every task of a large store through the server: the reply
// passes whole, and the server's memory does not grow with it (the
// worker's does: the module builds its reply in memory).
void Bench::LargeReply() {
  const size_t tasks = plan_.quick ? 1000 : 100000;
  const StoreTemplate& store = Template(tasks, 0.25);
  Place(store);
  // The server's time limit for a request is raised to the same 300 s as the client's read timeout
  // below, so that neither side gives up early on the large list.
  std::unique_ptr<ServeProcess> server = StartServer(TORQ_BENCH_WEBAPI, {"--request-timeout", "300"});
  const long before_kib = torq::test::ResidentKiB(server->pid());
  std::atomic<bool> done(false);
  // Starts from the size before the request, so the rise cannot come out negative even if no
  // sample is taken.
  std::atomic<long> peak_kib(before_kib);
  std::thread sampler([&] {
    while (!done) {
      // Only the sampler writes `peak_kib` while it runs, so a separate load and store lose no
      // update. It looks about every 5 ms, and a shorter spike between two looks can be missed.
      peak_kib = std::max(peak_kib.load(), torq::test::ResidentKiB(server->pid()));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto client = server->NewClient();
  client->set_read_timeout(300);
  torq::test::http::Result reply("not sent");
  const double seconds = Seconds([&] {
    reply = client->Post("/webapi", {{"Authorization", "Bearer " + server->token()}},
                         torq::test::http::Params{{"api", kBackgroundApi}, {"version", "1"}, {"method", "list"},
                                                  {"limit", "0"}});
  });
  // Set before the join, which would otherwise wait for good. The sampler also has to be finished
  // before the checks below, since they may end the process.
  done = true;
  sampler.join();
  Json::Value parsed;
  // The order matters: the body is read after the reply is known to exist, and its members after
  // it has parsed. The number of tasks must equal the total that the reply itself states, which
  // shows that nothing was cut off.
  if (!reply || !torq::ReadStrictJson(reply->body, &parsed) || parsed["success"] != true ||
      parsed["data"]["tasks"].size() != parsed["data"]["total"].asUInt()) {
    Fail(torq::Status::Corruption("the large list did not arrive whole"));
  }
  // KiB turned into bytes to match the reply's size. A rise of 2048 KiB is 2,097,152 bytes; with a
  // reply of 20,971,520 bytes the ratio is 0.1.
  const double rise = static_cast<double>(peak_kib - before_kib) * 1024;
  PrintFigure("serve-large", "N=" + std::to_string(tasks) + " limit=0",
              "server +" + Megabytes(rise) + " in " + Milliseconds(seconds),
              "reply " + Megabytes(static_cast<double>(reply->body.size())) + ", " +
                  std::to_string(parsed["data"]["tasks"].size()) + " tasks",
              rise / static_cast<double>(reply->body.size()), Goal("goal well below 1 (bounded)"));
}

// The server with its workers against itself with a child per request
// (`--workers 0`), and against another build when one is named.
void Bench::Serve() {
  const StoreTemplate& store = Template(plan_.small_size, 0.25);
  // The servers stay up side by side through all repetitions, so starting them is not measured and
  // the rounds can alternate between them.
  std::unique_ptr<ServeProcess> server = StartServer(TORQ_BENCH_WEBAPI);
  std::unique_ptr<ServeProcess> per_request = StartServer(TORQ_BENCH_WEBAPI, {"--workers", "0"});
  std::unique_ptr<ServeProcess> baseline;
  if (plan_.baseline_webapi.has_value()) baseline = StartServer(*plan_.baseline_webapi);
  struct Rates {
    std::vector<double> list, noop;
  } workers, children, other;
  const std::string list_form = ApiForm(kBackgroundApi, "list");
  const std::string noop_form = ApiForm("TORQ.Bench.Noop", "noop");
  // One round for one server: the list on a newly placed store, then the no-op module, both with
  // the same clients and duration. The no-op rate shows what the server costs when the module does
  // next to nothing.
  auto measure = [&](const ServeProcess& target, Rates* rates) {
    double rate = 0;
    Place(store);
    Check(RequestsPerSecond(target, list_form, kServeClients, plan_.serve_duration, &rate));
    rates->list.push_back(rate);
    Check(RequestsPerSecond(target, noop_form, kServeClients, plan_.serve_duration, &rate));
    rates->noop.push_back(rate);
  };
  for (int i = 0; i < plan_.serve_repetitions; ++i) {
    measure(*server, &workers);
    measure(*per_request, &children);
    if (baseline != nullptr) measure(*baseline, &other);
  }
  const double list = Median(workers.list), noop = Median(workers.noop);
  const std::string what = "N=" + std::to_string(plan_.small_size) + " " + std::to_string(kServeClients) + " clients";
  // A ratio of rates, so higher is better: 4000 lists against 5000 no-ops per second give 0.80.
  PrintFigure("serve", what, RateText("list", list), RateText("no-op module", noop), list / noop,
              Goal("goal >= 0.8"));
  const double child_list = Median(children.list), child_noop = Median(children.noop);
  PrintFigure("serve-workers", what, RateText("list", list), RateText("child per request", child_list),
              list / child_list, Goal("goal >= 4"));
  PrintFigure("serve-workers", what + " no-op", RateText("no-op", noop), RateText("child per request", child_noop),
              noop / child_noop, "");
  // How the list through workers stands to the least a child per request costs.
  PrintFigure("serve-workers", what + " list/no-op", RateText("list", list),
              RateText("child no-op", child_noop), list / child_noop, "");
  // Without a baseline its vectors are empty, and Median must not be given an empty one.
  if (baseline == nullptr) return;
  const double before = Median(other.list);
  PrintFigure("serve-vs-baseline", what, RateText("list", list), RateText("baseline list", before), list / before,
              Goal("goal >= 1.0"));
  const double noop_before = Median(other.noop);
  PrintFigure("serve-vs-baseline", what + " no-op", RateText("no-op", noop), RateText("baseline no-op", noop_before),
              noop / noop_before, "");
}

// The multi-user server (root only, with the installed PAM service): a
// logged-in person's "list" through her session, against the token
// server's, and against the baseline build's login server when one is
// named, with logins one after another too.
void Bench::Login() {
  // Leaves with a line of output and no error, so a run of all figures goes on for a user who is
  // not root.
  if (geteuid() != 0 || access("/etc/pam.d/torq-webapi", R_OK) != 0) {
    std::printf("login    skipped: needs root and /etc/pam.d/torq-webapi (scripts/install-pam.sh)\n");
    return;
  }
  const char kPassword[] = "Tq-bench pass";
  torq::test::TestUser person("tqbench");
  if (!person.ok() || !torq::test::SetPassword(person.name(), kPassword)) {
    Check(torq::Status::IOError("cannot make the bench's account"));
  }
  std::unique_ptr<ServeProcess> token_server = StartServer(TORQ_BENCH_WEBAPI);
  // Unlike StartServer it names no user, even though the bench is root here: the login decides
  // whose requests these are.
  auto start_login = [this](const std::string& webapi) {
    ModuleDir();
    torq::test::ServeOptions options;
    options.webapi = webapi;
    options.module_dir = workspace_.modules();
    options.args = {"--login"};
    auto server = std::make_unique<ServeProcess>(options);
    if (!server->started()) Check(torq::Status::IOError("cannot start " + webapi + " serve --login"));
    return server;
  };
  std::unique_ptr<ServeProcess> server = start_login(TORQ_BENCH_WEBAPI);
  std::unique_ptr<ServeProcess> baseline;
  if (plan_.baseline_webapi.has_value()) baseline = start_login(*plan_.baseline_webapi);
  const std::string list_form = ApiForm(kBackgroundApi, "list");
  constexpr int kLogins = 10;
  std::vector<double> list, token_list, baseline_list, logins, baseline_logins;
  // Logs in anew for each round and sends the list under that session. The login rate is taken
  // afterwards, so it does not overlap with the list load.
  auto measure = [&](const ServeProcess& target, std::vector<double>* lists, std::vector<double>* login_rates) {
    torq::test::http::Headers session;
    Check(LogIn(target, person.name(), kPassword, &session));
    double rate = 0;
    Check(RequestsPerSecond(target, list_form, kServeClients, plan_.serve_duration, &rate, session));
    lists->push_back(rate);
    if (login_rates == nullptr) return;
    Check(LoginsPerSecond(target, person.name(), kPassword, kLogins, &rate));
    login_rates->push_back(rate);
  };
  for (int i = 0; i < plan_.serve_repetitions; ++i) {
    measure(*server, &list, &logins);
    double rate = 0;
    // The token server is measured between the login servers in the same round, with the same
    // form, clients and duration, so the ratio shows what the session adds.
    Check(RequestsPerSecond(*token_server, list_form, kServeClients, plan_.serve_duration, &rate));
    token_list.push_back(rate);
    if (baseline != nullptr) measure(*baseline, &baseline_list, &baseline_logins);
  }
  const std::string what = std::to_string(kServeClients) + " clients, one person";
  PrintFigure("login", what, RateText("list", Median(list)), RateText("token list", Median(token_list)),
              Median(list) / Median(token_list), Goal("goal >= 0.8"));
  if (baseline == nullptr) return;
  PrintFigure("login-vs-baseline", what, RateText("list", Median(list)),
              RateText("baseline list", Median(baseline_list)), Median(list) / Median(baseline_list),
              Goal("goal >= 0.9"));
  PrintFigure("login-vs-baseline", "logins one at a time", RateText("logins", Median(logins)),
              RateText("baseline logins", Median(baseline_logins)), Median(logins) / Median(baseline_logins),
              Goal("goal >= 0.9"));
}

std::string ProbesText(const Probes& probes) {
  char text[96];
  std::snprintf(text, sizeof(text), "probes %d/%d answered, slowest %.0f ms", probes.answered, probes.asked,
                probes.slowest_ms);
  return text;
}

// Puts one server through three loads in turn. `which` is put before the figure names, so the
// other build's lines read "baseline-slow", "baseline-flood" and "baseline-crowd".
void Bench::HostileFigures(const std::string& which, const ServeProcess& server) {
  const std::string probe = ApiForm("TORQ.Bench.Noop", "noop");
  Probes slow_probes;
  int still_open = 0;
  Check(SlowConnections(server, probe, plan_.slow_connections, std::chrono::seconds(2), plan_.slow_hold, 5,
                        std::chrono::milliseconds(1000), &slow_probes, &still_open));
  // The ratio is the share of probes answered in time, so 4 of 5 give 0.80. The count of
  // connections held open is shown but does not enter it.
  PrintFigure(which + "slow", std::to_string(plan_.slow_connections) + " connections, a byte every 2 s",
              ProbesText(slow_probes), std::to_string(still_open) + " held open",
              static_cast<double>(slow_probes.answered) / slow_probes.asked, Goal("goal 1.0 (5/5 within 1 s)"));

  Probes flood_probes;
  long peak_kib = 0, after_kib = 0;
  Check(HeaderFlood(server, probe, plan_.flood_connections, plan_.flood_lines, &peak_kib, &after_kib, &flood_probes));
  // `peak_kib` is set against 64 * 1024 = 65,536 KiB: a peak of 49,152 KiB prints as 48 MB with
  // ratio 0.75. The probes stand in the fourth column and do not change the ratio.
  PrintFigure(which + "flood",
              std::to_string(plan_.flood_connections) + " x " + std::to_string(plan_.flood_lines) + " header lines",
              "RSS peak " + std::to_string(peak_kib / 1024) + " MB, after " + std::to_string(after_kib / 1024) + " MB",
              ProbesText(flood_probes), static_cast<double>(peak_kib) / (64 * 1024), Goal("goal < 1.0 (64 MB)"));

  int answered = 0;
  double slowest_ms = 0;
  Check(KeepAliveCrowd(server, probe, plan_.crowd_clients, &answered, &slowest_ms));
  char slowest[48];
  std::snprintf(slowest, sizeof(slowest), "slowest %.0f ms", slowest_ms);
  // The ratio covers the longest wait alone: 1500 ms against 2000 gives 0.75. Whether all clients
  // were answered has to be read from the third column.
  PrintFigure(which + "crowd", std::to_string(plan_.crowd_clients) + " kept-alive clients at once",
              std::to_string(answered) + " answered", slowest, slowest_ms / 2000, Goal("goal <= 1.0 (2 s), all answered"));
}

// Each figure with a server of its own, so that none inherits another's load.
void Bench::Hostile() {
  rlimit files{};
  // Raises the soft limit of open files to the hard one before the server starts, which inherits
  // it. The bench itself needs a descriptor for each of up to 1000 connections. If the limit
  // cannot be changed, the run goes on with the old one.
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  // The temporary pointer keeps the server alive until the call returns, through its three
  // figures, and destroys it before the baseline's server is started.
  HostileFigures("", *StartServer(TORQ_BENCH_WEBAPI));
  if (plan_.baseline_webapi.has_value()) HostileFigures("baseline-", *StartServer(*plan_.baseline_webapi));
}

// Panels of real accounts on a login server, each told its user's changes
// by the event stream; the goals: an idle panel costs nothing, a change
// reaches its panel within a second.
void Bench::Users() {
  if (geteuid() != 0) {
    std::printf("users    (needs root: real accounts and PAM; not run)\n");
    return;
  }
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  ModuleDir();
  torq::test::TestPamService pam(TORQ_BENCH_PAM_SERVICE_FILE);
  if (!pam.ok()) Fail(torq::Status::IOError("cannot install the PAM service"));
  int most = 0;
  // The accounts are made once, for the largest run, and shared by the others. In the full plan
  // the runs ask for 64, 256, 1000 and 64 users, so 1000 are made.
  for (const auto& run : plan_.users_runs) most = std::max(most, run.users);
  const std::string password = "bench-" + std::to_string(getpid());
  // Held by pointer for the whole figure, so the account objects stay in place while the vector
  // grows and last until the final run is over.
  std::vector<std::unique_ptr<torq::test::TestUser>> accounts;
  std::vector<std::string> names;
  for (int i = 0; i < most; ++i) {
    accounts.push_back(std::make_unique<torq::test::TestUser>("tqb"));
    if (!accounts.back()->ok() || !torq::test::SetPassword(accounts.back()->name(), password)) {
      Fail(torq::Status::IOError("cannot make the bench's accounts"));
    }
    names.push_back(accounts.back()->name());
  }
  UsersSetup setup;
  setup.webapi = TORQ_BENCH_WEBAPI;
  setup.module_dir = workspace_.modules();
  setup.task_root = workspace_.task_root();
  setup.pam_service = pam.name();
  setup.password = password;
  setup.producer = TORQ_BENCH_PRODUCER;
  // 200 tasks with none finished. The path points into the workspace, which outlives this figure.
  setup.store_template = Template(200, 0.0).path;
  for (const auto& run : plan_.users_runs) {
    // taskset confines what it starts to processors 0 and 1; an empty wrapper leaves all of them
    // open.
    setup.wrapper = run.two_cores ? std::vector<std::string>{"/usr/bin/taskset", "-c", "0,1"} : std::vector<std::string>{};
    UsersFigure figure;
    // A run takes the first `run.users` names, which exist because `most` is at least that large.
    Check(RunUsers(setup, std::vector<std::string>(names.begin(), names.begin() + run.users), run.watching,
                   plan_.users_window, &figure));
    char which[64], measured[128], floor[128];
    std::snprintf(which, sizeof(which), "%d users, %d watching%s", figure.users, figure.watching,
                  run.two_cores ? ", 2 cores" : "");
    std::snprintf(measured, sizeof(measured), "p50 %.0f ms p99 %.0f ms, %ld/%ld seen, commits <= %.1f ms",
                  figure.p50_ms, figure.p99_ms, figure.delivered, figure.commits, figure.longest_commit_ms);
    // `cpu_cores` is a share of one core: 0.015 prints as 1.5%, and over 64 users as 0.023% each.
    // Requests are divided by the window in milliseconds, so 50 requests in 10,000 ms are 5.0 per
    // second.
    std::snprintf(floor, sizeof(floor), "CPU %.1f%% (%.3f%%/user), %.1f req/s, %d workers, RSS %ld MB",
                  100 * figure.cpu_cores, 100 * figure.cpu_cores / figure.users,
                  figure.requests * 1000.0 / static_cast<double>(plan_.users_window.count()), figure.workers,
                  figure.rss_kib / 1024);
    // With nobody watching there is no delay to judge, so the ratio is processor time over 2 % of
    // a core: 0.015 gives 0.75. With watchers it is the 99th percentile over one second: 800 ms
    // gives 0.80.
    if (run.watching == 0) {
      PrintFigure("users", which, measured, floor, figure.cpu_cores / 0.02, Goal("goal <= 1.0 (2 % of a core)"));
    } else {
      PrintFigure("users", which, measured, floor, figure.p99_ms / 1000, Goal("goal <= 1.0 (p99 1 s)"));
    }
  }
}

// Seconds of `work`, started with nothing of earlier runs left to write back.
double SecondsFromClean(const std::function<void()>& work) {
  ::sync();
  return Seconds(work);
}

// torq-copy --wait of a tree against cp -a of the same tree, both within
// one file system; torq-copy's time includes making its copy durable, so
// cp -a followed by a sync of the file system is shown as well.
void Bench::Copy() {
  const std::string dir = workspace_.copies();
  const std::string src = dir + "/src", by_cp = dir + "/by-cp", by_torq = dir + "/by-torq";
  Check(MakeCopyTree(src, plan_.copy_tree));
  std::vector<double> torq_times, cp_times, cp_sync_times;
  for (int i = 0; i < plan_.copy_repetitions; ++i) {
    // Both targets must be gone before the copies start: `cp -a` into an existing directory would
    // put the tree below it as by-cp/src. Removing them here and not at the end of the round
    // leaves the last copies for the comparison after the loop.
    std::filesystem::remove_all(by_cp);
    std::filesystem::remove_all(by_torq);
    double cp_seconds = 0, torq_seconds = 0;
    // One run yields two figures: `cp_seconds` is the program alone, `cp_synced` adds the syncfs
    // that follows it. If cp takes 2.0 s and the sync 0.5 s, they are 2.0 and 2.5.
    const double cp_synced = SecondsFromClean([&] {
      Check(TimeProgram({"/bin/cp", "-a", src, by_cp}, &cp_seconds));
      torq::UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      syncfs(fd.get());
    });
    // The returned time is not used; the call is there for the sync before the copy, so that cp's
    // leftover writes are not charged to torq-copy.
    SecondsFromClean([&] { Check(TimeProgram({TORQ_BENCH_COPY, "--wait", src, by_torq}, &torq_seconds)); });
    torq_times.push_back(torq_seconds);
    cp_times.push_back(cp_seconds);
    cp_sync_times.push_back(cp_synced);
  }
  // Checks the copies of the last round, outside the timing. Comparing the source with cp's copy
  // and that with torq-copy's ties all three together.
  Check(SameTrees(src, by_cp));
  Check(SameTrees(by_cp, by_torq));
  const double torq = Median(torq_times), cp = Median(cp_times), cp_sync = Median(cp_sync_times);
  const std::string which = std::to_string(plan_.copy_tree.small_files) + " small + large + sparse";
  PrintFigure("copy", which, "torq-copy " + Milliseconds(torq), "cp -a " + Milliseconds(cp), torq / cp,
              Goal("goal <= 1.1"));
  PrintFigure("copy", which, "torq-copy " + Milliseconds(torq), "cp -a + syncfs " + Milliseconds(cp_sync),
              torq / cp_sync, "");
  // Frees the space before the next figure; the workspace would otherwise hold three trees until
  // the end of the run.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace torq_bench

int main(int argc, char** argv) {
  bool quick = false;
  bool million = false;
  bool help = false;
  std::optional<std::string> only;
  std::optional<std::string> baseline;
  const torq::OptionTable table{{{"--only", torq::Once(&only)}, {"--baseline-webapi", torq::Once(&baseline)}},
                                {{"--quick", &quick}, {"--million", &million}},
                                {}};
  // Skips the program's name, and copes with an `argc` of 0 by passing an empty list.
  const torq::Status s = torq::ReadOptions(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), table,
                                           torq::Operands::kNone, nullptr, &help);
  if (!s.ok()) return torq_bench::UsageError(s.message());
  if (help) {
    std::cout << torq_bench::kUsage;
    return 0;
  }
  using torq_bench::Bench;
  // The order here is the order in which the figures run. The names are what `--only` accepts, so
  // a new figure needs an entry in this table as well as in the usage text.
  const std::vector<std::pair<std::string, void (Bench::*)()>> figures = {
      {"list", &Bench::List}, {"clear", &Bench::Clear}, {"call", &Bench::Call},
      {"serve", &Bench::Serve}, {"login", &Bench::Login}, {"hostile", &Bench::Hostile}, {"copy", &Bench::Copy}, {"users", &Bench::Users},
      {"large", &Bench::LargeReply}};
  if (quick && million) return torq_bench::UsageError("--quick and --million exclude each other");
  if (only && std::none_of(figures.begin(), figures.end(), [&](const auto& f) { return f.first == *only; })) {
    return torq_bench::UsageError("--only '" + *only + "' names no figure");
  }
  cpu_set_t cpus;
  // Counts the processors that this process may run on, which can be fewer than the machine has; 0
  // is printed when the set cannot be read.
  const int cores = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
  std::printf("torq-bench: %d cores, %s run, medians of repetitions\n", cores,
              quick ? "quick" : million ? "full (with 1,000,000 tasks)" : "full");
  torq_bench::Plan plan = torq_bench::MakePlan(quick, million);
  plan.baseline_webapi = baseline;
  // Built after the command line has been checked, because the constructor already creates the
  // temporary directory and loads the module.
  Bench bench(plan);
  for (const auto& figure : figures) {
    if (!only || *only == figure.first) (bench.*figure.second)();
  }
  return 0;
}
