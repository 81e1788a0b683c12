// Power lost at each point of a run: the preloaded shim logs every write,
// sync, rename, link and removal of `torq-copy` and of its task store in
// order, and the test replays the run cut after each of them. A write or a
// change of names survives the cut only when a later sync before the cut
// covers it (fsync of the file, or of the directory for its names; syncfs
// or sync of the file system). Writes of the store are replayed with their
// bytes, all of them, as a disk may keep any write it was given: so the
// task reads as finished at the earliest point a power loss can show it.
// A task marked finished must then have its whole tree durable, and a
// source that a move removed must have its copy durable.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "faults/file_faults.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_user.h"

namespace torq {
namespace faults {
namespace {

struct Event {
  std::string op;
  std::string path;   // the entry, or a rename's or link's new name
  std::string from;   // a rename's or link's old name; empty otherwise
  long long offset = -1;
  std::string data;   // the bytes of a store write
  int inode = -1;     // the file a data event or an fsync is about
};

std::string Parent(const std::string& path) { return path.substr(0, path.rfind('/')); }

bool Under(const std::string& path, const std::string& dir) {
  return path == dir || path.rfind(dir + "/", 0) == 0;
}

std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

bool IsData(const std::string& op) {
  return op == "write" || op == "copy_file_range" || op == "ficlone" || op == "truncate";
}
bool IsName(const std::string& op) {
  return op == "create" || op == "mkdir" || op == "rename" || op == "link" || op == "symlink" || op == "unlink";
}

// The run as the shim logged it, each file given an identity that follows
// it through renames and links.
class LoggedRun {
 public:
  LoggedRun(const std::string& log, std::vector<std::string> other_fs) : other_fs_(std::move(other_fs)) {
    std::ifstream in(log);
    std::string line;
    std::map<std::string, int> inode_of;
    int next_inode = 0;
    while (std::getline(in, line)) {
      std::vector<std::string> f;
      std::stringstream fields(line);
      for (std::string field; std::getline(fields, field, '\t');) f.push_back(field);
      if (f.size() < 6 || f[5] == "-1") continue;  // nothing done
      Event e;
      e.op = f[0];
      e.path = f[1];
      e.from = f[2] == "-" ? "" : f[2];
      e.offset = std::stoll(f[3]);
      if (f.size() > 6) e.data = FromHex(f[6]);
      if (e.op == "create" && inode_of.count(e.path) == 0) inode_of[e.path] = next_inode++;
      if (e.op == "mkdir" || e.op == "symlink") inode_of[e.path] = next_inode++;
      if (e.op == "rename") {
        inode_of[e.path] = inode_of.count(e.from) ? inode_of[e.from] : next_inode++;
        inode_of.erase(e.from);
      }
      if (e.op == "link") inode_of[e.path] = inode_of.count(e.from) ? inode_of[e.from] : next_inode++;
      if (e.op == "unlink") inode_of.erase(e.path);
      if (!inode_of.count(e.path)) inode_of[e.path] = next_inode++;  // there before the run
      e.inode = inode_of[e.path];
      events_.push_back(std::move(e));
    }
    final_inode_ = inode_of;
  }

  const std::vector<Event>& events() const { return events_; }
  int InodeAtEnd(const std::string& path) const {
    const auto found = final_inode_.find(path);
    return found == final_inode_.end() ? -2 : found->second;
  }

  // Whether event `e` survives a power loss right before event `cut`.
  bool Durable(size_t e, size_t cut) const {
    const Event& event = events_[e];
    for (size_t s = e + 1; s < cut; ++s) {
      const Event& sync = events_[s];
      if (sync.op == "sync") return true;
      if (sync.op == "syncfs" && FileSystemOf(sync.path) == FileSystemOf(event.path)) return true;
      if (sync.op != "fsync") continue;
      if (IsData(event.op) && sync.inode == event.inode) return true;
      if (IsName(event.op) && (sync.path == Parent(event.path) ||
                               (!event.from.empty() && sync.path == Parent(event.from)))) {
        // A rename across directories needs both; the tree never does one.
        if (event.from.empty() || Parent(event.from) == Parent(event.path)) return true;
      }
    }
    return false;
  }

  // The first event after which the store, replayed with every write it was
  // given, shows `task_id` finished; events().size() when never.
  size_t FinishPoint(const std::string& store_dir, const std::string& scratch) const {
    std::map<std::string, std::string> files;
    for (size_t k = 0; k < events_.size(); ++k) {
      const Event& e = events_[k];
      if (!Under(e.path, store_dir) || e.path.find("-shm") != std::string::npos) continue;
      const std::string name = e.path.substr(e.path.rfind('/') + 1);
      if (e.op == "unlink") {
        files.erase(name);
      } else if (e.op == "truncate") {
        files[name].resize(static_cast<size_t>(e.offset));
      } else if (e.op == "write" && !e.data.empty()) {
        std::string& bytes = files[name];
        if (bytes.size() < static_cast<size_t>(e.offset) + e.data.size()) bytes.resize(e.offset + e.data.size());
        bytes.replace(static_cast<size_t>(e.offset), e.data.size(), e.data);
      } else {
        continue;
      }
      if (files.count("tasks.db") && Finished(files, scratch)) return k + 1;
    }
    return events_.size();
  }

 private:
  std::string FileSystemOf(const std::string& path) const {
    for (const std::string& dir : other_fs_) {
      if (Under(path, dir)) return dir;
    }
    return "/";
  }

  static bool Finished(const std::map<std::string, std::string>& files, const std::string& scratch) {
    std::filesystem::remove_all(scratch);
    std::filesystem::create_directories(scratch);
    for (const auto& [name, bytes] : files) {
      std::ofstream(scratch + "/" + name, std::ios::binary) << bytes;
    }
    sqlite3* db = nullptr;
    bool finished = false;
    if (sqlite3_open_v2((scratch + "/tasks.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT count(*) FROM task WHERE finished = 1", -1, &stmt, nullptr) == SQLITE_OK &&
          sqlite3_step(stmt) == SQLITE_ROW) {
        finished = sqlite3_column_int(stmt, 0) > 0;
      }
      sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return finished;
  }

  std::vector<std::string> other_fs_;
  std::vector<Event> events_;
  std::map<std::string, int> final_inode_;
};

class DurabilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, chmod(scratch_.path().c_str(), 0755));
    work_ = scratch_.path() + "/work";
    tasks_ = work_ + "/tasks";
    dest_ = work_ + "/dest";
    for (const std::string& dir : {work_, dest_}) ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
  }

  static void BuildTree(const std::string& src) {
    for (const char* dir : {"", "/a", "/b"}) ASSERT_EQ(0, mkdir((src + dir).c_str(), 0750));
    ASSERT_TRUE(torq::test::WriteFile(src + "/top", std::string(70000, 't')));
    ASSERT_TRUE(torq::test::WriteFile(src + "/a/x", "linked"));
    ASSERT_TRUE(torq::test::WriteFile(src + "/b/deep", "deep"));
    ASSERT_EQ(0, link((src + "/a/x").c_str(), (src + "/b/y").c_str()));
    ASSERT_EQ(0, symlink("../top", (src + "/a/link").c_str()));
  }

  LoggedRun Logged(const std::vector<std::string>& args, const std::string& also_under, const std::string& other_fs) {
    std::vector<std::string> argv = {TORQ_COPY_BIN, "--wait"};
    argv.insert(argv.end(), args.begin(), args.end());
    ShimOptions options;
    options.under = work_ + (also_under.empty() ? "" : ":" + also_under);
    options.log = scratch_.path() + "/calls.log";
    options.log_data = "/tasks.db";
    options.env = {"KEL_TASK_ROOT=" + tasks_};
    const ShimRun run = RunWithShim(argv, options);
    EXPECT_EQ(0, run.result.exit_code) << run.result.err;
    return LoggedRun(options.log, other_fs.empty() ? std::vector<std::string>{} : std::vector<std::string>{other_fs});
  }

  // Every event that made the tree at `target` before `cut` survives it.
  static void ExpectTreeDurable(const LoggedRun& run, const std::string& target, size_t cut, const std::string& why) {
    size_t checked = 0;
    for (size_t e = 0; e < cut; ++e) {
      const Event& event = run.events()[e];
      const bool names_tree = IsName(event.op) && Under(event.path, target);
      const bool fills_tree = IsData(event.op) && Under(event.path, target);
      if (!names_tree && !fills_tree) continue;
      ++checked;
      EXPECT_TRUE(run.Durable(e, cut)) << why << ": " << event.op << " " << event.path << " (event " << e
                                       << ") is lost if the power goes before event " << cut;
    }
    EXPECT_GT(checked, 0u) << why;
  }

  torq::test::TempDir scratch_;
  std::string work_;
  std::string tasks_;
  std::string dest_;
};

TEST_F(DurabilityTest, ATaskShowsFinishedOnlyOnceItsWholeTreeWouldSurviveAPowerLoss) {
  BuildTree(work_ + "/tree");
  const LoggedRun run = Logged({work_ + "/tree", dest_}, "", "");
  const size_t finished = run.FinishPoint(tasks_, scratch_.path() + "/replay");
  ASSERT_LT(finished, run.events().size()) << "the replayed store never shows the task finished";
  std::printf("[ FAULTS   ] copy: %zu logged calls, power lost at each; finished from call %zu on\n",
              run.events().size(), finished);
  ExpectTreeDurable(run, dest_ + "/tree", finished, "finished");
}

TEST_F(DurabilityTest, AMoveRemovesASourceOnlyOnceItsCopyWouldSurviveAPowerLoss) {
  torq::test::TempDir other("/dev/shm");
  if (other.path().empty() || !torq::test::OnDifferentFileSystems(other.path(), work_)) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  const std::string src = other.path() + "/tree";
  BuildTree(src);
  const std::string target = dest_ + "/tree";
  const LoggedRun run = Logged({"--move", src, dest_}, other.path(), other.path());
  size_t removals = 0;
  for (size_t u = 0; u < run.events().size(); ++u) {
    // A file leaves its name by a rename to a temporary one, which is then
    // checked and unlinked; a directory is removed at once.
    const Event& event = run.events()[u];
    const bool gone = event.path.find(".gone") != std::string::npos;
    std::string removed;
    if (event.op == "rename" && gone && Under(event.from, src)) removed = event.from;
    if (event.op == "unlink" && !gone && Under(event.path, src)) removed = event.path;
    if (removed.empty()) continue;
    ++removals;
    ExpectTreeDurable(run, target + removed.substr(src.size()), u, "removal of " + removed);
  }
  EXPECT_EQ(8u, removals) << "every file, link and directory of the source";
  const size_t finished = run.FinishPoint(tasks_, scratch_.path() + "/replay");
  ASSERT_LT(finished, run.events().size());
  std::printf("[ FAULTS   ] move: %zu logged calls, power lost at each; %zu removals checked\n", run.events().size(),
              removals);
  ExpectTreeDurable(run, target, finished, "finished");
}

}  // namespace
}  // namespace faults
}  // namespace torq
