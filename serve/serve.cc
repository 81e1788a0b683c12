#include "serve/serve.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <set>

#include "common/account_drop.h"
#include "common/installed_paths.h"
#include "common/log_line.h"
#include "common/options.h"
#include "common/user_db.h"
#include "host/module_dir.h"
#include "serve/config_file.h"
#include "serve/listener.h"
#include "serve/login_server.h"
#include "serve/serve_args.h"
#include "serve/serve_child.h"
#include "serve/serve_http.h"
#include "serve/serve_start.h"
#include "serve/serve_user.h"
#include "serve/systemd_socket.h"
#include "serve/token.h"

namespace torq {
namespace host {

namespace {

// Root serving another user keeps root only to bind and to read the key
// and the token: then it becomes that user for good, and so does every
// worker it starts.
torq::Status DropToServedUser(const std::string& name) {
  torq::SystemUser user;
  torq::Status s = torq::LookUpUserByName(name, &user);
  if (!s.ok() || user.uid == 0 || getuid() != 0) return s;
  s = torq::DropToAccount(user, torq::GroupsOfAccount::kMemberships);
  if (s.ok()) s = torq::ConfineProcess();
  return s;
}

int ServeToken(const ServeArgs& args, torq::UniqueFd listening) {
  WebSettings settings;
  torq::Status s = CommonSettings(args, &settings);
  ServedUser user;
  if (s.ok()) s = SelectServedUser(getuid(), args.user, &user);
  if (!s.ok()) return CannotStart(s.message());
  std::unique_ptr<TokenFile> token_file;
  s = TokenFile::Open(user, args.new_token, &token_file);
  if (!s.ok()) return CannotStart("cannot keep the access token: " + s.message());
  settings.token = token_file->token();
  settings.user = user.name;
  const std::string module_dir =
      ResolveModuleDir(args.module_dir, std::getenv("TORQ_MODULE_DIR"), SelfExecutablePath());
  const RunnerLimits limits = LimitsOf(args);
  settings.api_workers = limits.max_children;
  RaiseDescriptorLimit(DescriptorsWanted(settings, limits));
  int port = 0;
  if (!listening.valid()) s = BindListener(args.listen, settings.listen_backlog, &listening, &port);
  if (s.ok()) s = DropToServedUser(user.name);
  if (!s.ok()) return CannotStart(s.message());

  // A child that dies before it has read its request must not take the
  // server with it.
  signal(SIGPIPE, SIG_IGN);
  BlockStopSignals();
  RequestRunner runner(SiblingProgramPath(kHostProgram), module_dir, limits);
  WebServer server(settings, &runner);
  s = server.Adopt(std::move(listening), &port);
  if (!s.ok()) return CannotStart(s.message());
  // The one line of a start: where, for whom, and where the token is kept.
  const char* reach = args.listen.IsLoopback() ? "" : " (not only on this machine)";
  const std::string address = ServedAddress(args, settings, port);
  torq::LogLine(torq::LogPriority::kInfo, "torq-webapi serve: serving " + settings.user + " at " + address + reach +
                                              "; access token " + (token_file->reused() ? "kept" : "new") + " in " +
                                              token_file->path());
  std::cout << address << "?token=" << token_file->token() << '\n' << std::flush;
  StopOnSignal stop_on_signal([&server] { server.Stop(); });
  s = server.Serve([&] { NotifyReady("serving user " + settings.user + " on " + args.listen.host + " port " +
                                     std::to_string(port)); });
  if (!s.ok()) return CannotStart(s.message());
  return kExitStopped;
}

// Under socket activation the socket of torq-webapi.socket is served, and
// its address stands in for --listen; a listen address named apart from it
// is told to be passed over.
torq::Status TakeSocket(ServeArgs* args, std::optional<HandedSocket>* handed) {
  torq::Status s = TakeHandedSocket(handed);
  if (!s.ok() || !handed->has_value()) return s;
  const ListenAddress& socket = (*handed)->address;
  if (args->listen_named && (args->listen.host != socket.host || args->listen.port != socket.port)) {
    torq::LogLine(torq::LogPriority::kWarning,
                  "torq-webapi serve: listening on " + socket.host + " port " + std::to_string(socket.port) +
                      ", the socket systemd handed over, not on " + args->listen.host + " port " +
                      std::to_string(args->listen.port) + " (ListenStream= of torq-webapi.socket decides)");
  }
  args->listen = socket;
  return torq::Status::OK();
}

int Serve(ServeArgs args, const std::vector<std::string>& words) {
  std::optional<HandedSocket> handed;
  torq::Status s = TakeSocket(&args, &handed);
  if (!s.ok()) return CannotStart(s.message());
  torq::UniqueFd listening = handed.has_value() ? std::move(handed->fd) : torq::UniqueFd();
  return args.login ? ServeLogins(args, words, std::move(listening)) : ServeToken(args, std::move(listening));
}

// The named settings file, or an installed login server's own; a default
// file that is not there holds no settings.
torq::Status ApplySettingsFile(const std::set<std::string>& named, ServeArgs* args) {
  std::string path;
  if (args->config_file.has_value()) {
    path = *args->config_file;
  } else if (args->login && torq::IsInstalled(torq::InstallLayout::Built(), torq::SelfExecutablePath())) {
    path = torq::InstallLayout::Built().config_file;
    if (access(path.c_str(), F_OK) != 0 && errno == ENOENT) return torq::Status::OK();
  } else {
    return torq::Status::OK();
  }
  std::vector<ConfigSetting> settings;
  torq::Status s = ReadConfigFile(path, &settings);
  if (!s.ok()) return s;
  return ApplyConfigSettings(path, settings, named, args);
}

int UsageError(const std::string& why) {
  torq::LogLine(torq::LogPriority::kError, torq::UsageLine("torq-webapi serve", why));
  return kExitUsage;
}

}  // namespace

int ServeCommand(const std::vector<std::string>& words) {
  // The web front reads the very options, and settings file, of the
  // helper that started it.
  const bool front = !words.empty() && words[0] == kLoginFrontWord;
  const std::vector<std::string> options(words.begin() + (front ? 1 : 0), words.end());
  ServeArgs args;
  std::set<std::string> named;
  torq::Status s = ReadServeOptions(options, &args, &named);
  if (!s.ok()) return UsageError(s.message());
  if (args.help) {
    std::cout << kServeUsage;
    return kExitStopped;
  }
  // A wrong setting is a usage error too: starting again mends nothing.
  s = ApplySettingsFile(named, &args);
  if (!s.ok()) {
    torq::LogLine(torq::LogPriority::kError, "torq-webapi serve: " + s.message());
    return kExitUsage;
  }
  s = CheckServeArgs(args, named);
  if (!s.ok()) return UsageError(s.message());
  if (front) return ServeLoginFront(args);
  return Serve(std::move(args), options);
}

}  // namespace host
}  // namespace torq
