/*
 * Two strict parsers that look at the text up to its first newline and write their outputs only
 * after every check has passed, so on false the caller's values are unchanged.
 */
#include "testsupport/served_url.h"

#include <algorithm>

namespace torq {
namespace test {

bool ParseServedUrl(const std::string& line, int* port, std::string* token) {
  static const std::string kScheme = "http://";
  static const std::string kQuery = "/?token=";
  const std::string url = line.substr(0, line.find('\n'));
  const size_t query = url.find(kQuery);
  const size_t colon = url.rfind(':', query);
  if (url.compare(0, kScheme.size(), kScheme) != 0 || query == std::string::npos ||
      colon == std::string::npos || colon < kScheme.size()) {
    return false;
  }
  const std::string digits = url.substr(colon + 1, query - colon - 1);
  const std::string hex = url.substr(query + kQuery.size());
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  const auto is_hex = [&is_digit](char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); };
  // At most five digits, which keeps stoi within int. The token must be lower-case hex.
  if (digits.empty() || digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), is_digit) ||
      hex.empty() || !std::all_of(hex.begin(), hex.end(), is_hex)) {
    return false;
  }
  *port = std::stoi(digits);
  *token = hex;
  return true;
}

bool ParseLoginServerUrl(const std::string& line, int* port, bool* tls) {
  const std::string url = line.substr(0, line.find('\n'));
  const bool secure = url.compare(0, 8, "https://") == 0;
  if (!secure && url.compare(0, 7, "http://") != 0) return false;
  if (url.size() < 2 || url.back() != '/') return false;
  const size_t colon = url.rfind(':');
  const std::string digits = url.substr(colon + 1, url.size() - colon - 2);
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  if (colon < 6 || digits.empty() || digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), is_digit)) {
    return false;
  }
  *port = std::stoi(digits);
  *tls = secure;
  return true;
}

}  // namespace test
}  // namespace torq
