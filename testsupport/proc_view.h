// What /proc tells about the processes of a server under test: who they
// are, what they hold open, what they inherited.
#ifndef TORQ_TESTSUPPORT_PROC_VIEW_H_
#define TORQ_TESTSUPPORT_PROC_VIEW_H_

#include <sys/types.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace torq {
namespace test {

// `root` and every process descended from it.
std::vector<pid_t> ProcessTree(pid_t root);
// The value of a line of /proc/PID/status ("Uid", "CapEff", ...), "" when none.
std::string StatusField(pid_t pid, const std::string& name);
// The fields of /proc/PID/stat after the command name: [0] is the state
// (field 3), [3] the session (field 6), [4] the terminal (field 7).
std::vector<std::string> StatFields(pid_t pid);
// Each open descriptor and what it links to ("/dev/null", "socket:[N]").
std::map<int, std::string> OpenDescriptors(pid_t pid);
// The NAME=value strings of its environment.
std::vector<std::string> EnvironmentOf(pid_t pid);
std::string CommandLineOf(pid_t pid);  // arguments joined by spaces
// "socket:[N]" for every TCP and UDP socket of this network namespace.
std::set<std::string> NetworkSockets();
// The descriptors of `pid` that are network sockets.
std::vector<int> NetworkDescriptors(pid_t pid);

}  // namespace test
}  // namespace torq

#endif  // TORQ_TESTSUPPORT_PROC_VIEW_H_
