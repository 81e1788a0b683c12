#include "serve/serve.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <memory>

#include "common/account_drop.h"
#include "common/user_db.h"
#include "common/options.h"
#include "host/module_dir.h"
#include "serve/listener.h"
#include "serve/login_server.h"
#include "serve/serve_args.h"
#include "serve/serve_child.h"
#include "serve/serve_http.h"
#include "serve/serve_start.h"
#include "serve/serve_user.h"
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

int ServeToken(const ServeArgs& args) {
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
  RaiseDescriptorLimit(settings.max_connections + 256);
  torq::UniqueFd listening;
  int port = 0;
  s = BindListener(args.listen, settings.listen_backlog, &listening, &port);
  if (s.ok()) s = DropToServedUser(user.name);
  if (!s.ok()) return CannotStart(s.message());

  // A child that dies before it has read its request must not take the
  // server with it.
  signal(SIGPIPE, SIG_IGN);
  BlockStopSignals();
  RequestRunner runner(SiblingProgramPath(kHostProgram), module_dir, LimitsOf(args));
  WebServer server(settings, &runner);
  server.Listen(std::move(listening), port);
  // The one line of a start: where, for whom, and where the token is kept.
  const char* reach = args.listen.IsLoopback() ? "" : " (not only on this machine)";
  const std::string address = ServedAddress(args, settings, port);
  std::cerr << "torq-webapi serve: serving " << settings.user << " at " << address << reach << "; access token "
            << (token_file->reused() ? "kept" : "new") << " in " << token_file->path() << '\n';
  std::cout << address << "?token=" << token_file->token() << '\n' << std::flush;
  StopOnSignal stop_on_signal([&server] { server.Stop(); });
  s = server.Serve();
  if (!s.ok()) return CannotStart(s.message());
  return kExitStopped;
}

}  // namespace

int ServeCommand(const std::vector<std::string>& words) {
  if (!words.empty() && words[0] == kLoginFrontWord) {
    return ServeLoginFront(std::vector<std::string>(words.begin() + 1, words.end()));
  }
  ServeArgs args;
  torq::Status s = ParseServeArgs(words, &args);
  if (!s.ok()) {
    std::cerr << torq::UsageLine("torq-webapi serve", s.message()) << '\n';
    return kExitUsage;
  }
  if (args.help) {
    std::cout << kServeUsage;
    return kExitStopped;
  }
  return args.login ? ServeLogins(args, words) : ServeToken(args);
}

}  // namespace host
}  // namespace torq
