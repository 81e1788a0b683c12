/*
 * Takes a login attempt through the throttle, the name rules and the password check, in that
 * order. Refusals after the throttle share one path, which counts the failure, logs the reason and
 * waits out the floor, so the caller learns only that the attempt was refused.
 */
#include "login/login_gate.h"

#include <syslog.h>

#include <algorithm>
#include <thread>

namespace torq {
namespace login {

namespace {

bool IsLoginNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '@' || c == '-';
}

// The peer is logged only when it looks like an address, a /64 or a local
// user ("uid:N"), never as raw input.
bool IsPrintableAddress(const std::string& peer) {
  // The letters are a-z but only A-F, enough for "uid:1000" and hex in either case; an address
  // with a zone, such as "fe80::1%eth0", is logged as invalid. An empty text passes.
  return peer.size() <= 64 && std::all_of(peer.begin(), peer.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'F') || c == '.' || c == ':' ||
                  c == '/';
         });
}

void LogRefusal(const std::string& user, const std::string& peer, const std::string& person, const std::string& why) {
  // Texts from outside are passed as arguments, never as the format, so a '%' in them is not
  // interpreted.
  syslog(LOG_ERR, "%s:%d login refused for %s from %s (%s): %s", __FILE__, __LINE__,
         IsLoginName(user) ? user.c_str() : "(an invalid name)",
         IsPrintableAddress(peer) ? peer.c_str() : "(an invalid address)",
         IsPrintableAddress(person) ? person.c_str() : "(an invalid peer)", why.c_str());
}

}  // namespace

bool IsLoginName(const std::string& user) {
  return !user.empty() && user.size() <= 64 && user[0] != '.' && user[0] != '-' &&
         std::all_of(user.begin(), user.end(), IsLoginNameByte);
}

LoginGate::LoginGate(Authenticator* authenticator, const Clock& clock, const LoginPolicy& policy)
    : authenticator_(authenticator), policy_(policy), throttle_(clock, policy.throttle) {}

std::string LoginGate::RefusalBeforeCheck(const std::string& user) const {
  if (!IsLoginName(user)) return "not a user name";
  const auto& denied = policy_.denied_users;
  if (std::find(denied.begin(), denied.end(), user) != denied.end()) return "the name is denied";
  return "";
}

LoginOutcome LoginGate::Attempt(const std::string& user, const Secret& password, const std::string& peer,
                                const std::string& person, std::chrono::steady_clock::duration* wait) {
  // Taken before the throttle, so that the peer's wait and the check count towards the floor: 300
  // ms of waiting and 200 ms of checking leave 500 of the default 1000.
  const auto started = std::chrono::steady_clock::now();
  // An invalid name keys no record: it counts against the peer alone.
  // Throttled answers are not logged: a flood of them would flood the log.
  std::chrono::milliseconds peer_wait(0);
  if (!throttle_.Admit(IsLoginName(user) ? user : std::string(), person, &peer_wait, wait)) {
    return LoginOutcome::kThrottled;
  }
  std::this_thread::sleep_for(peer_wait);
  // Comes after the throttle, so denied and invalid names are subject to it too.
  std::string refusal = RefusalBeforeCheck(user);
  if (refusal.empty()) {
    const Status checked = authenticator_->Check(user, password, peer);
    if (checked.ok()) {
      throttle_.Succeeded(user);
      return LoginOutcome::kAccepted;
    }
    // A check that itself broke is refused like a wrong password; only the log tells them apart.
    refusal = checked.ToString();
  }
  throttle_.Failed(person);
  LogRefusal(user, peer, person, refusal);
  // Returns at once when the attempt has already outlasted the floor.
  std::this_thread::sleep_until(started + policy_.refusal_floor);
  return LoginOutcome::kRefused;
}

}  // namespace login
}  // namespace torq
