// torq-pam-check SERVICE: one PAM authentication, in a process of its own.
// torq-pam-check --session SERVICE USER PROGRAM ARG...: a PAM session of
// USER around one run of PROGRAM (a user's worker), as a console login
// has one around its shell.
//
// PAM loads whatever modules the system's configuration names into the
// process that calls it; they may block, crash, install signal handlers or
// leak. The server therefore never calls PAM itself: it starts this program
// afresh for each attempt (exec, so no state of a threaded server is
// inherited), hands it the password on a socket, never on the command line
// or in the environment, and kills it when it takes too long.
#include <security/pam_appl.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/child_process.h"
#include "common/spawn.h"

#include "common/user_db.h"
#include "login/pam_check_protocol.h"

extern char** environ;

namespace {

using namespace torq::login;

// The request, in memory that is overwritten however main is left.
class RequestBuffer {
 public:
  RequestBuffer() { bytes_[0] = '\0'; }
  ~RequestBuffer() { explicit_bzero(bytes_, sizeof bytes_); }
  RequestBuffer(const RequestBuffer&) = delete;
  RequestBuffer& operator=(const RequestBuffer&) = delete;

  // Reads standard input to its end; false when it is larger than allowed.
  bool ReadAll(int fd) {
    for (;;) {
      const ssize_t n = read(fd, bytes_ + size_, kMaxPamRequestBytes + 1 - size_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) break;
      size_ += static_cast<size_t>(n);
      if (size_ > kMaxPamRequestBytes) return false;
    }
    bytes_[size_] = '\0';
    return true;
  }
  // The USER, PEER and PASSWORD fields, each NUL-terminated in the buffer.
  bool Split(const char** user, const char** peer, const char** password) {
    const char* end = bytes_ + size_;
    const char* first_nul = static_cast<const char*>(memchr(bytes_, '\0', size_));
    if (first_nul == nullptr) return false;
    const char* second_nul = static_cast<const char*>(memchr(first_nul + 1, '\0', end - first_nul - 1));
    if (second_nul == nullptr || memchr(second_nul + 1, '\0', end - second_nul - 1) != nullptr) return false;
    *user = bytes_;
    *peer = first_nul + 1;
    *password = second_nul + 1;
    return **user != '\0';
  }

 private:
  char bytes_[kMaxPamRequestBytes + 2];
  size_t size_ = 0;
};

void FreeReplies(pam_response* replies, int count) {
  for (int i = 0; i < count; ++i) {
    if (replies[i].resp == nullptr) continue;
    explicit_bzero(replies[i].resp, strlen(replies[i].resp));
    free(replies[i].resp);
  }
  free(replies);
}

// Answers every hidden prompt with the password and lets messages pass;
// anything else (a visible prompt) ends the conversation.
int Converse(int count, const pam_message** messages, pam_response** out, void* password) {
  if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  auto* replies = static_cast<pam_response*>(calloc(count, sizeof(pam_response)));
  if (replies == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    const int style = messages[i]->msg_style;
    if (style == PAM_ERROR_MSG || style == PAM_TEXT_INFO) continue;
    if (style == PAM_PROMPT_ECHO_OFF) replies[i].resp = strdup(static_cast<const char*>(password));
    if (replies[i].resp == nullptr) {
      FreeReplies(replies, count);
      return PAM_CONV_ERR;
    }
  }
  *out = replies;
  return PAM_SUCCESS;
}

// The caller pads every refusal to one delay of its own; PAM's delays (2 s
// and more in pam_unix) would make the refusals that reach PAM last longer
// than those that do not.
void NoFailDelay(int, unsigned, void*) {}

class PamSession {
 public:
  PamSession() = default;
  ~PamSession() {
    if (handle_ == nullptr) return;
    CloseSession();
    pam_end(handle_, last_);
  }
  PamSession(const PamSession&) = delete;
  PamSession& operator=(const PamSession&) = delete;

  bool Start(const char* service, const char* user, pam_conv* conversation) {
    last_ = pam_start(service, user, conversation, &handle_);
    return last_ == PAM_SUCCESS;
  }
  // False when a call before failed, so that calls chain.
  bool Set(int item, const void* value) { return Record(pam_set_item(handle_, item, value)); }
  int Authenticate() {
    Record(pam_authenticate(handle_, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK));
    return last_;
  }
  int AccountAllowed() {
    Record(pam_acct_mgmt(handle_, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK));
    return last_;
  }
  // The session stack: credentials, then the session; each undone by
  // CloseSession when it was done.
  int OpenSession() {
    if (!Record(pam_setcred(handle_, PAM_ESTABLISH_CRED | PAM_SILENT))) return last_;
    credentials_ = true;
    if (Record(pam_open_session(handle_, PAM_SILENT))) session_ = true;
    return last_;
  }
  void CloseSession() {
    if (session_) pam_close_session(handle_, PAM_SILENT);
    if (credentials_) pam_setcred(handle_, PAM_DELETE_CRED | PAM_SILENT);
    session_ = credentials_ = false;
  }
  // The variables the session's modules set (pam_env: the locale and more).
  std::vector<std::string> Environment() {
    std::vector<std::string> env;
    char** list = pam_getenvlist(handle_);
    if (list == nullptr) return env;
    for (char** entry = list; *entry != nullptr; ++entry) {
      env.emplace_back(*entry);
      free(*entry);
    }
    free(list);
    return env;
  }
  // The user PAM settled on; modules may change it.
  const char* User() {
    const void* item = nullptr;
    if (!Record(pam_get_item(handle_, PAM_USER, &item))) return nullptr;
    return static_cast<const char*>(item);
  }

 private:
  bool Record(int result) {
    last_ = result;
    return result == PAM_SUCCESS;
  }
  pam_handle_t* handle_ = nullptr;
  int last_ = PAM_SUCCESS;
  bool credentials_ = false;
  bool session_ = false;
};

bool IsRootAccount(const char* user) {
  torq::SystemUser entry;
  if (!torq::LookUpUserByName(user, &entry).ok()) return true;
  return entry.uid == 0;
}

int Authenticate(const char* service, const char* user, const char* peer, const char* password) {
  pam_conv conversation{Converse, const_cast<char*>(password)};
  PamSession pam;
  if (!pam.Start(service, user, &conversation)) return kPamFault;
  const void* no_delay = reinterpret_cast<const void*>(&NoFailDelay);
  if (!pam.Set(PAM_FAIL_DELAY, no_delay) || (*peer != '\0' && !pam.Set(PAM_RHOST, peer))) return kPamFault;
  const int authenticated = pam.Authenticate();
  if (authenticated != PAM_SUCCESS) {
    return authenticated == PAM_AUTH_ERR || authenticated == PAM_USER_UNKNOWN || authenticated == PAM_MAXTRIES
               ? kPamWrongCredentials
               : kPamFault;
  }
  // PAM_NEW_AUTHTOK_REQD too: a web login cannot change the password.
  if (pam.AccountAllowed() != PAM_SUCCESS) return kPamAccountRefused;
  const char* settled = pam.User();
  if (settled == nullptr || std::strcmp(settled, user) != 0 || IsRootAccount(settled)) return kPamUserRefused;
  return kPamAccepted;
}

size_t CountOf(char** words) {
  size_t n = 0;
  while (words[n] != nullptr) ++n;
  return n;
}

// No password is at hand in a session: any prompt ends the conversation.
int RefusePrompts(int count, const pam_message** messages, pam_response** out, void*) {
  for (int i = 0; i < count; ++i) {
    if (messages[i]->msg_style != PAM_ERROR_MSG && messages[i]->msg_style != PAM_TEXT_INFO) return PAM_CONV_ERR;
  }
  *out = nullptr;
  return PAM_SUCCESS;
}

// The account's own variables, then the session's, then the settings the
// server passed in its environment (KEL_TASK_ROOT): nothing else of root's.
std::vector<std::string> WorkerEnvironment(const torq::SystemUser& account, std::vector<std::string> session) {
  std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin",
                                  "HOME=" + account.home,
                                  "USER=" + account.name,
                                  "LOGNAME=" + account.name,
                                  "SHELL=" + (account.shell.empty() ? std::string("/bin/sh") : account.shell),
                                  "LANG=C.UTF-8"};
  session.insert(session.end(), environ, environ + CountOf(environ));
  // A later entry of a name replaces an earlier one.
  for (const std::string& entry : session) {
    const std::string name = entry.substr(0, entry.find('=') + 1);
    auto same = std::find_if(env.begin(), env.end(), [&](const std::string& e) { return e.compare(0, name.size(), name) == 0; });
    if (same != env.end()) {
      *same = entry;
    } else {
      env.push_back(entry);
    }
  }
  return env;
}

// The account is checked again (it may have been locked since the login),
// the session opened, and the program run in it with what the session set
// (limits by pam_limits); the session is closed when the program ends.
int RunInSession(const char* service, const char* user, char** program) {
  torq::SystemUser account;
  if (!torq::LookUpUserByName(user, &account).ok() || account.uid == 0) return kPamUserRefused;
  pam_conv conversation{RefusePrompts, nullptr};
  PamSession pam;
  if (!pam.Start(service, user, &conversation)) return kPamFault;
  if (pam.AccountAllowed() != PAM_SUCCESS) return kPamAccountRefused;
  const char* settled = pam.User();
  if (settled == nullptr || std::strcmp(settled, user) != 0) return kPamUserRefused;
  if (pam.OpenSession() != PAM_SUCCESS) return kPamFault;
  // The helper ends a worker with SIGTERM to its process group: the
  // worker goes, and this process stays to close the session.
  signal(SIGTERM, SIG_IGN);
  torq::SpawnOptions options;
  options.CloseFrom(kSessionProgramFd + 1).Environment(WorkerEnvironment(account, pam.Environment())).DefaultSignals();
  torq::ChildProcess child;
  if (!torq::Spawn(std::vector<std::string>(program, program + CountOf(program)), options, &child).ok()) {
    return kPamFault;
  }
  // Only the program holds its socket: its end is seen when it ends.
  close(kSessionProgramFd);
  int status = 0;
  if (!child.Wait(&status).ok()) return kPamFault;
  return torq::ExitCodeOf(status);
}

bool IsPlainServiceName(std::string_view name) {
  if (name.empty() || name.size() > 64 || name[0] == '.') return false;
  for (char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '.';
    if (!plain) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // No core dump may keep the password.
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  if (argc > 4 && std::strcmp(argv[1], "--session") == 0) {
    if (!IsPlainServiceName(argv[2]) || *argv[3] == '\0') return kPamBadRequest;
    return RunInSession(argv[2], argv[3], argv + 4);
  }
  if (argc != 2 || !IsPlainServiceName(argv[1])) return kPamBadRequest;
  RequestBuffer request;
  const char* user = nullptr;
  const char* peer = nullptr;
  const char* password = nullptr;
  if (!request.ReadAll(STDIN_FILENO) || !request.Split(&user, &peer, &password)) return kPamBadRequest;
  return Authenticate(argv[1], user, peer, password);
}
