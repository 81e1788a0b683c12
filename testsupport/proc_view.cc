/*
 * Reads /proc afresh on each call and turns its text into pids, fields and descriptor tables.
 * StatFields gives ProcessTree the parent links, and NetworkDescriptors joins OpenDescriptors with
 * NetworkSockets on the text "socket:[inode]". Processes can exit between two reads, so results
 * are no atomic snapshot.
 */
#include "testsupport/proc_view.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <fstream>
#include <sstream>

#include "testsupport/files.h"

namespace torq {
namespace test {

namespace {

std::string Proc(pid_t pid, const std::string& what) { return "/proc/" + std::to_string(pid) + "/" + what; }

std::vector<pid_t> AllPids() {
  std::vector<pid_t> pids;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return pids;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // Names that are numbers to their last character are processes: "1234" passes, "self" and "."
    // stop strtol at once.
    if (*end == '\0' && pid > 0) pids.push_back(static_cast<pid_t>(pid));
  }
  closedir(dir);
  return pids;
}

// Empty parts are dropped, so a run of blanks separates once ("a  b" gives "a" and "b") and a
// closing NUL adds nothing; an empty command-line argument disappears as well.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream stream(text);
  std::string part;
  while (std::getline(stream, part, separator)) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

}  // namespace

std::vector<pid_t> ProcessTree(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  for (pid_t pid : AllPids()) {
    const std::vector<std::string> fields = StatFields(pid);
    // fields[1] is the parent's pid. A process gone since the listing has no fields and is passed
    // over.
    if (fields.size() > 1) children[std::atoi(fields[1].c_str())].push_back(pid);
  }
  std::vector<pid_t> tree;
  // Breadth first, so a parent comes before its children; `root` is in the result even when no
  // such process exists.
  std::deque<pid_t> next = {root};
  while (!next.empty()) {
    const pid_t pid = next.front();
    next.pop_front();
    tree.push_back(pid);
    for (pid_t child : children[pid]) next.push_back(child);
  }
  return tree;
}

std::string StatusField(pid_t pid, const std::string& name) {
  std::ifstream status(Proc(pid, "status"));
  std::string line;
  while (std::getline(status, line)) {
    // The colon is part of the match, so asking for "Vm" does not find "VmRSS:".
    if (line.compare(0, name.size() + 1, name + ":") != 0) continue;
    const size_t value = line.find_first_not_of(" \t", name.size() + 1);
    return value == std::string::npos ? "" : line.substr(value);
  }
  return "";
}

std::vector<std::string> StatFields(pid_t pid) {
  const std::string stat = ReadFile(Proc(pid, "stat"));
  // The command name may itself hold blanks and parentheses, so the last ')' ends it: "12 (a) b) S
  // 1" leaves "S" and "1".
  const size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return {};
  return Split(stat.substr(name_end + 1), ' ');
}

std::map<int, std::string> OpenDescriptors(pid_t pid) {
  std::map<int, std::string> fds;
  DIR* dir = opendir(Proc(pid, "fd").c_str());
  if (dir == nullptr) return fds;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char target[4096];
    // readlink adds no NUL, hence the explicit length below. A descriptor closed since the listing
    // fails here and is left out.
    const ssize_t n = readlink((Proc(pid, "fd/") + entry->d_name).c_str(), target, sizeof(target));
    if (n > 0) fds[std::atoi(entry->d_name)] = std::string(target, static_cast<size_t>(n));
  }
  closedir(dir);
  return fds;
}

std::vector<std::string> EnvironmentOf(pid_t pid) { return Split(ReadFile(Proc(pid, "environ")), '\0'); }

std::string CommandLineOf(pid_t pid) {
  std::string line;
  for (const std::string& word : Split(ReadFile(Proc(pid, "cmdline")), '\0')) line += (line.empty() ? "" : " ") + word;
  return line;
}

std::set<std::string> NetworkSockets() {
  std::set<std::string> sockets;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6", "/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream lines(table);
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
      const std::vector<std::string> columns = Split(line, ' ');
      // Column 9, counted from 0, is the socket's inode, the number that /proc/PID/fd links show.
      if (columns.size() > 9) sockets.insert("socket:[" + columns[9] + "]");
    }
  }
  return sockets;
}

std::vector<int> NetworkDescriptors(pid_t pid) {
  // These tables are those of the caller's network namespace; sockets `pid` holds from another one
  // are not found.
  const std::set<std::string> network = NetworkSockets();
  std::vector<int> found;
  for (const auto& [fd, target] : OpenDescriptors(pid)) {
    if (network.count(target) != 0) found.push_back(fd);
  }
  return found;
}

}  // namespace test
}  // namespace torq
