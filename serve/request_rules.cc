/*
 * Reads what an HTTP request claims about itself and decides whether it has the form the server
 * accepts. Cookie and bearer values are only extracted here, not compared with any session or key.
 * OwnOrigins builds its lists of hosts and origins once, in its constructor, and then matches Host
 * and Origin headers against them. A form body goes through DecodeUrlEncodedForm into fields,
 * which ReadApiForm sorts into an API call.
 */
#include "serve/request_rules.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "host/call_args.h"
#include "host/param_value.h"

namespace torq {
namespace host {

const char kSessionCookie[] = "torq_session";

namespace {

std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string Lower(std::string text) {
  // tolower is undefined for a negative char, hence the cast.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool DecodeFormText(const std::string& text, std::string* decoded) {
  decoded->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      *decoded += ' ';
    } else if (text[i] != '%') {
      *decoded += text[i];
    } else {
      // Both digits must be there: "%41" gives 4 * 16 + 1 = 65, an "A", while "%4" at the end of
      // the text is refused.
      if (i + 2 >= text.size()) return false;
      const int high = HexDigit(text[i + 1]), low = HexDigit(text[i + 2]);
      if (high < 0 || low < 0) return false;
      *decoded += static_cast<char>(high * 16 + low);
      i += 2;
    }
  }
  return true;
}

}  // namespace

// Returns every match, since a browser may send several cookies of one name, set for different
// paths. The "=" in `wanted` keeps a longer name such as torq_session2 from matching.
std::vector<std::string> SessionCookieValues(const std::string& cookie_header) {
  const std::string wanted = std::string(kSessionCookie) + "=";
  std::vector<std::string> values;
  size_t start = 0;
  // After the last piece `start` is size + 1, which ends the loop; at size itself there is one
  // more, empty piece.
  while (start <= cookie_header.size()) {
    size_t end = cookie_header.find(';', start);
    if (end == std::string::npos) end = cookie_header.size();
    const std::string pair = Trim(cookie_header.substr(start, end - start));
    if (pair.compare(0, wanted.size(), wanted) == 0) values.push_back(pair.substr(wanted.size()));
    start = end + 1;
  }
  return values;
}

std::string BearerToken(const std::string& authorization_header) {
  const std::string value = Trim(authorization_header);
  // The scheme matches in any case. A header with no token after it loses its last space to Trim,
  // so it fails here and gives "".
  if (Lower(value.substr(0, 7)) != "bearer ") return "";
  return Trim(value.substr(7));
}

bool IsLoopbackPeer(const std::string& address) {
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, address.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

OwnOrigins::OwnOrigins(const ListenAddress& listen, int port, const std::vector<std::string>& server_names, bool tls)
    : scheme_(tls ? "https://" : "http://"), default_port_(port == (tls ? 443 : 80)) {
  std::vector<std::string> names = {listen.UrlHost()};
  // When URLs name another host than the address listened on, and that address is not loopback,
  // numeric hosts are judged by form in IsNumericHost instead of by the list.
  any_numeric_host_ = !listen.IsLoopback() && listen.UrlHost() != (listen.is_ipv6 ? "[" + listen.host + "]" : listen.host);
  // Must be set before the AddHost calls below, which append it.
  port_suffix_ = ":" + std::to_string(port);
  if (listen.IsLoopback() || listen.UrlHost() != listen.host) names.push_back("localhost");
  for (const std::string& name : names) AddHost(Lower(name), default_port_);
  // A name given for the server may come through a proxy on the scheme's
  // default port.
  for (const std::string& name : server_names) AddHost(Lower(name), true);
}

void OwnOrigins::AddHost(const std::string& name, bool bare_too) {
  hosts_.push_back(name + port_suffix_);
  if (bare_too) hosts_.push_back(name);
  // A browser leaves the default port out of an origin, and writes any other.
  origins_.push_back(scheme_ + (default_port_ ? name : name + port_suffix_));
  if (bare_too && !default_port_) origins_.push_back(scheme_ + name);
}

bool OwnOrigins::IsOwnHost(const std::string& host_header) const {
  const std::string host = Lower(Trim(host_header));
  return std::find(hosts_.begin(), hosts_.end(), host) != hosts_.end() ||
         (any_numeric_host_ && IsNumericHost(host, true));
}

// `host` is a numeric address with this server's port, or without it when
// that is the default one and `bare_too`.
bool OwnOrigins::IsNumericHost(const std::string& host, bool bare_too) const {
  std::string address = host;
  const bool with_port = host.size() > port_suffix_.size() &&
                         host.compare(host.size() - port_suffix_.size(), port_suffix_.size(), port_suffix_) == 0;
  if (with_port) {
    address = host.substr(0, host.size() - port_suffix_.size());
  } else if (!default_port_ || !bare_too) {
    return false;
  }
  unsigned char bytes[sizeof(in6_addr)];
  if (address.size() > 2 && address.front() == '[' && address.back() == ']') {
    return inet_pton(AF_INET6, address.substr(1, address.size() - 2).c_str(), bytes) == 1;
  }
  // inet_pton takes only four dotted decimal numbers here, so a DNS name fails: names pass through
  // the lists or not at all.
  return inet_pton(AF_INET, address.c_str(), bytes) == 1;
}

bool OwnOrigins::IsOwnOrigin(const std::string& origin_header) const {
  const std::string origin = Lower(Trim(origin_header));
  if (std::find(origins_.begin(), origins_.end(), origin) != origins_.end()) return true;
  if (!any_numeric_host_ || origin.compare(0, scheme_.size(), scheme_) != 0) return false;
  const std::string host = origin.substr(scheme_.size());
  // As a browser writes it: the default port never, another port always.
  const bool has_port = host.size() > port_suffix_.size() &&
                        host.compare(host.size() - port_suffix_.size(), port_suffix_.size(), port_suffix_) == 0;
  return has_port != default_port_ && IsNumericHost(host, true);
}

// Appends to `fields` without clearing it, and on false leaves the pairs decoded so far. Repeated
// names are kept, for ReadApiForm to refuse.
bool DecodeUrlEncodedForm(const std::string& body, FormFields* fields) {
  size_t start = 0;
  while (start <= body.size()) {
    size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    const std::string pair = body.substr(start, end - start);
    start = end + 1;
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    std::string name, value;
    // The pair is split before decoding, so an encoded "&" or "=" stays in the text. "a=b=c" gives
    // "a" and "b=c"; "a" alone gives an empty value.
    if (!DecodeFormText(pair.substr(0, eq), &name)) return false;
    if (eq != std::string::npos && !DecodeFormText(pair.substr(eq + 1), &value)) return false;
    fields->emplace_back(std::move(name), std::move(value));
  }
  return true;
}

torq::Status ReadApiForm(const FormFields& fields, ChildRequest* request) {
  std::optional<std::string> api, version, method;
  Json::Value params(Json::objectValue);
  for (const auto& field : fields) {
    const std::string& name = field.first;
    std::optional<std::string>* slot = name == "api" ? &api : name == "version" ? &version
                                     : name == "method" ? &method : nullptr;
    // The three reserved names are checked in their slots, any other among the parameters, so no
    // field can silently replace an earlier one.
    if (slot != nullptr ? slot->has_value() : params.isMember(name)) {
      return torq::Status::InvalidArgument("field '" + name + "' given twice");
    }
    if (slot != nullptr) *slot = field.second;
    else params[name] = ParseParamValue(field.second);
  }
  // Tests presence, not content: "api=" counts as given and passes here with an empty name.
  if (!api || !method || !version) return torq::Status::InvalidArgument("api, version and method are required");
  // Writes into `request` before the last check, so after an error its version may already have
  // changed.
  if (!ParseVersion(*version, &request->version)) return torq::Status::InvalidArgument("version is not an integer");
  if (*api == kWatchStoreApi) return torq::Status::InvalidArgument("the API is the server's own");
  request->api = *api;
  request->method = *method;
  request->params = params;
  return torq::Status::OK();
}

}  // namespace host
}  // namespace torq
