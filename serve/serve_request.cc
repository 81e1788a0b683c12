/*
 * Serves a single request in a process of its own: reads one frame from standard input, runs the
 * module's method and writes one reply frame. Serve turns a refusal into an error reply, so the
 * parent gets a frame in those cases too. PrepareRequestProcess must succeed before any input is
 * read.
 */
#include "serve/serve_request.h"

#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <optional>

#include "common/fd_io.h"
#include "common/log_line.h"
#include "host/dispatch.h"
#include "host/host_errors.h"
#include "host/login_user.h"
#include "host/module_loader.h"
#include "host/reply.h"
#include "serve/frame.h"
#include "serve/request_process.h"
#include "serve/serve_child.h"

namespace torq {
namespace host {

namespace {

Json::Value Serve(const std::string& module_dir) {
  std::string text;
  ChildRequest request;
  if (!ReadFrame(STDIN_FILENO, kMaxRequestFrameBytes, &text).ok() || !DecodeChildRequest(text, &request).ok()) {
    return ErrorReply(kHostMalformedRequest);
  }
  // The same rule as for `call --user`: the document names the user, but
  // only root may have it name someone else.
  std::string login_user;
  // Modules are loaded only after the user is settled, and Dispatch gets login_user, not the name
  // in the request.
  const torq::Status selected = SelectLoginUser(getuid() == 0, CallerName(), request.user, &login_user);
  if (!selected.ok()) return ErrorReply(LoginRefusalCode(selected));
  ModuleRegistry registry;
  registry.LoadDirectoryLogging(module_dir);
  return Dispatch(registry, request.api, request.version, request.method, login_user, request.params);
}

}  // namespace

int RunRequestCommand(const std::vector<std::string>& words) {
  if (words.size() != 2 || words[0] != "--module-dir") {
    torq::LogLine(torq::LogPriority::kError,
                  "torq-webapi: run-request is started by serve: run-request --module-dir DIR");
    return 2;
  }
  if (!PrepareRequestProcess("run-request")) return 2;
  // An error reply still exits with 0; 1 means that the frame could not be written.
  return WriteReplyFrame(kChildReplyFd, kWorkerEnds, WriteReply(Serve(words[1]))).ok() ? 0 : 1;
}

}  // namespace host
}  // namespace torq
