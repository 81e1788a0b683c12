// torq-webapi: the web API host. `call` serves one request from the command
// line and prints its reply; `serve` starts torq-webapi-serve, which serves
// them over HTTP, each in a child process of its own (`run-request`, started
// by the server alone).
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "common/log_line.h"
#include "common/options.h"
#include "common/printable.h"
#include "common/version.h"
#include "host/call_args.h"
#include "host/call_deadline.h"
#include "host/dispatch.h"
#include "host/login_user.h"
#include "host/module_dir.h"
#include "host/module_loader.h"
#include "host/reply.h"
#include "serve/serve_args.h"
#include "serve/serve_request.h"
#include "serve/serve_worker.h"

namespace {

constexpr int kExitSuccess = 0;
constexpr int kExitErrorReply = 1;
constexpr int kExitUsage = 2;

int PrintReply(const Json::Value& reply) {
  torq::host::WriteReply(reply, std::cout);
  std::cout << '\n' << std::flush;
  if (!std::cout) return kExitErrorReply;
  return torq::host::IsSuccessReply(reply) ? kExitSuccess : kExitErrorReply;
}

// Both commands' usage, for a command line that names neither.
void PrintUsage(std::ostream& out) {
  out << torq::host::kCallUsage << torq::host::kServeUsage << "usage: torq-webapi --help | --version\n";
}

int UsageError(const std::string& program, const std::string& why) {
  std::cerr << torq::UsageLine(program, why) << '\n';
  return kExitUsage;
}

// The words of a command line that names no known command.
std::string UnknownCommand(const std::vector<std::string>& words) {
  if (words.empty()) return "the command is 'call' or 'serve'";
  const std::string& word = words[0];
  const std::string kind = word.size() > 1 && word[0] == '-' ? "option" : "command";
  return "unknown " + kind + " '" + torq::PrintableText(word) + "'";
}

// The HTTP server is a program of its own, so that `call` and the child of
// every request start without loading any HTTP code.
int ExecServe(const std::vector<std::string>& words) {
  const std::string program = torq::host::SiblingProgramPath(torq::host::kServeProgram);
  std::vector<std::string> argv_words = {program};
  argv_words.insert(argv_words.end(), words.begin(), words.end());
  std::vector<char*> argv;
  for (std::string& word : argv_words) argv.push_back(word.data());
  argv.push_back(nullptr);
  execv(program.c_str(), argv.data());
  torq::LogLine(torq::LogPriority::kError, "torq-webapi: cannot start " + program + ": " + std::strerror(errno));
  return kExitErrorReply;
}

int Call(const torq::host::CallArgs& args) {
  std::string login_user;
  // Decided before any module code is loaded, so a refused caller runs none.
  const torq::Status selected = torq::host::SelectLoginUser(getuid() == 0, torq::host::CallerName(), args.user, &login_user);
  if (!selected.ok()) return PrintReply(torq::host::ErrorReply(torq::host::LoginRefusalCode(selected)));

  const std::string dir =
      torq::host::ResolveModuleDir(args.module_dir, std::getenv("TORQ_MODULE_DIR"), torq::host::SelfExecutablePath());
  // Loading runs module code too: the limit covers it.
  torq::host::CallDeadline deadline{std::chrono::seconds(args.request_timeout_seconds)};
  torq::host::ModuleRegistry registry;
  registry.LoadDirectoryLogging(dir);
  const Json::Value reply = torq::host::Dispatch(registry, args.api, args.version, args.method, login_user, args.params);
  deadline.Finish();
  return PrintReply(reply);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (!words.empty() && (words[0] == "--help" || words[0] == "-h")) {
    PrintUsage(std::cout);
    return kExitSuccess;
  }
  if (words.size() == 1 && words[0] == "--version") {
    std::cout << "torq-webapi " << torq::kVersion << '\n';
    return kExitSuccess;
  }
  const std::vector<std::string> rest(words.begin() + (words.empty() ? 0 : 1), words.end());
  if (!words.empty() && words[0] == "serve") return ExecServe(rest);
  if (!words.empty() && words[0] == "run-request") return torq::host::RunRequestCommand(rest);
  if (!words.empty() && words[0] == "run-worker") return torq::host::RunWorkerCommand(rest);
  if (words.empty() || words[0] != "call") return UsageError("torq-webapi", UnknownCommand(words));
  torq::host::CallArgs args;
  torq::Status s = torq::host::ParseCallArgs(std::vector<std::string>(words.begin() + 1, words.end()), &args);
  if (!s.ok()) return UsageError("torq-webapi call", s.message());
  if (args.help) {
    std::cout << torq::host::kCallUsage;
    return kExitSuccess;
  }
  return Call(args);
}
