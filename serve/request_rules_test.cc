/*
 * Exercises the rules for cookies, bearer tokens, peers, own hosts and origins, and form calls on
 * literal strings, with no server running. The later tests follow a call's path: a body is decoded
 * into ordered fields, the fields become a ChildRequest, and the request is encoded to one
 * document and read back. Most tests pair accepted inputs with near misses, so a rule made looser
 * shows up as surely as one made stricter. The tests share no state, and inputs checked in a loop
 * are streamed into the failure message.
 */
#include "serve/request_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace torq {
namespace host {
namespace {

TEST(SessionCookieTest, FindsItsOwnCookiesOnly) {
  using Values = std::vector<std::string>;
  EXPECT_EQ(Values{"abc"}, SessionCookieValues("torq_session=abc"));
  // Both values come back, in header order, whether or not a blank follows the semicolon. The
  // extra parentheses are needed because the macro would otherwise split its arguments at the
  // comma inside the braces.
  EXPECT_EQ((Values{"abc", "def"}), SessionCookieValues("a=1; torq_session=abc; b=2;torq_session=def"));
  // The whole cookie name must match: a longer name ending in it yields nothing, nor does the name
  // appearing inside another cookie's value.
  EXPECT_EQ(Values{}, SessionCookieValues("xtorq_session=abc"));
  EXPECT_EQ(Values{}, SessionCookieValues("other=torq_session=abc"));
  EXPECT_EQ(Values{}, SessionCookieValues(""));
}

TEST(OwnOriginsTest, KnowsItsOwnHostsAndNoOthers) {
  ListenAddress loopback;
  ASSERT_TRUE(ParseListenAddress("127.0.0.1:8631", &loopback).ok());
  const OwnOrigins own(loopback, 8631, {"nas.example"}, false);
  // Letter case and blanks around the header value do not matter.
  for (const char* host : {"127.0.0.1:8631", "LOCALHOST:8631", "nas.example:8631", " Nas.Example:8631 "}) {
    EXPECT_TRUE(own.IsOwnHost(host)) << host;
  }
  for (const char* host : {"", "127.0.0.1", "127.0.0.1:8632", "evil.example:8631", "127.0.0.1:8631.evil",
                           "nas.example.evil.example:8631", "127.0.0.2:8631"}) {
    EXPECT_FALSE(own.IsOwnHost(host)) << host;
  }
  EXPECT_TRUE(own.IsOwnOrigin("http://127.0.0.1:8631"));
  EXPECT_TRUE(own.IsOwnOrigin("http://localhost:8631"));
  // An origin must match in full: scheme, host and port, with no trailing slash. Browsers send
  // "null" for a page with an opaque origin, which must never count as own.
  for (const char* origin : {"null", "http://127.0.0.1:19998", "https://127.0.0.1:8631", "http://evil.example",
                             "127.0.0.1:8631", "http://127.0.0.1:8631/"}) {
    EXPECT_FALSE(own.IsOwnOrigin(origin)) << origin;
  }
  ListenAddress everywhere;
  ASSERT_TRUE(ParseListenAddress("0.0.0.0:8631", &everywhere).ok());
  const OwnOrigins own_everywhere(everywhere, 8631, {}, false);
  for (const char* host : {"127.0.0.1:8631", "192.168.1.5:8631", "[fe80::1]:8631", "localhost:8631"}) {
    EXPECT_TRUE(own_everywhere.IsOwnHost(host)) << host;
  }
  // The port still has to match for a numeric host. "1.2.3" lacks a fourth part, so it is not
  // taken as an address and gets no exemption as one.
  for (const char* host : {"192.168.1.5:8632", "evil.example:8631", "192.168.1.5", "1.2.3:8631"}) {
    EXPECT_FALSE(own_everywhere.IsOwnHost(host)) << host;
  }
  EXPECT_FALSE(own.IsOwnHost("192.168.1.5:8631")) << "a loopback server is reached on loopback only";

  ListenAddress v6;
  ASSERT_TRUE(ParseListenAddress("[::1]:80", &v6).ok());
  // Port 80 without TLS is the default, so Host may carry the port or leave it out.
  const OwnOrigins own_v6(v6, 80, {}, false);
  EXPECT_TRUE(own_v6.IsOwnHost("[::1]:80"));
  EXPECT_TRUE(own_v6.IsOwnHost("[::1]"));
  EXPECT_TRUE(own_v6.IsOwnOrigin("http://[::1]"));
}

// Under TLS the origin is https://, and on 443 a browser writes no port in
// Host or Origin.
TEST(OwnOriginsTest, FollowsTheSchemeAndItsDefaultPort) {
  // One server and what it must take and refuse; the test gives each the same extra name and TLS.
  struct Case {
    const char* listen;
    int port;
    std::vector<const char*> own_hosts, other_hosts, own_origins, other_origins;
  };
  // On 8443 the given name passes without a port, as through a proxy on 443, while the bare
  // address does not. On 443 a Host may spell out the port, but an Origin with ":443" is refused,
  // since a browser leaves the default port out.
  const std::vector<Case> cases = {
      {"127.0.0.1:8443", 8443, {"127.0.0.1:8443", "nas.example", "nas.example:8443"}, {"127.0.0.1", "127.0.0.1:443"},
       {"https://127.0.0.1:8443", "https://localhost:8443", "https://nas.example", "https://nas.example:8443"},
       {"http://127.0.0.1:8443", "https://127.0.0.1", "https://127.0.0.1:443"}},
      {"127.0.0.1:443", 443, {"127.0.0.1", "127.0.0.1:443", "localhost", "nas.example"}, {"127.0.0.1:80"},
       {"https://127.0.0.1", "https://localhost", "https://nas.example"},
       {"https://127.0.0.1:443", "http://127.0.0.1", "http://127.0.0.1:443"}},
      {"0.0.0.0:443", 443, {"10.1.2.3", "10.1.2.3:443", "[fe80::1]"}, {"10.1.2.3:80", "evil.example"},
       {"https://10.1.2.3", "https://[fe80::1]"}, {"https://10.1.2.3:443", "http://10.1.2.3", "https://evil.example"}},
  };
  for (const Case& c : cases) {
    // Adds the listen address to each failure, as the same host is own in one case and foreign in
    // another.
    SCOPED_TRACE(c.listen);
    ListenAddress listen;
    ASSERT_TRUE(ParseListenAddress(c.listen, &listen).ok());
    const OwnOrigins own(listen, c.port, {"nas.example"}, true);
    for (const char* host : c.own_hosts) EXPECT_TRUE(own.IsOwnHost(host)) << host;
    for (const char* host : c.other_hosts) EXPECT_FALSE(own.IsOwnHost(host)) << host;
    for (const char* origin : c.own_origins) EXPECT_TRUE(own.IsOwnOrigin(origin)) << origin;
    for (const char* origin : c.other_origins) EXPECT_FALSE(own.IsOwnOrigin(origin)) << origin;
  }
}

TEST(UrlEncodedFormTest, DecodesFieldsInOrder) {
  FormFields fields;
  // The empty piece between the two ampersands adds no field, "c=" and "d" both give an empty
  // value, and the second "a" is kept. Repeats have to survive here so that ReadApiForm can refuse
  // them.
  ASSERT_TRUE(DecodeUrlEncodedForm("a=1&&b=x+y%20z&c=&d&e=%7B%22k%22%3A1%7D&a=2", &fields));
  const FormFields expected = {{"a", "1"}, {"b", "x y z"}, {"c", ""}, {"d", ""}, {"e", "{\"k\":1}"}, {"a", "2"}};
  EXPECT_EQ(expected, fields);
  // Escapes cut short after no digit or one, and escapes with characters that are not hex, in a
  // value and in a name.
  for (const char* broken : {"a=%", "a=%4", "a=%zz", "%G0=1"}) {
    FormFields ignored;
    EXPECT_FALSE(DecodeUrlEncodedForm(broken, &ignored)) << broken;
  }
}

TEST(BearerTokenTest, ReadsTheBearerScheme) {
  EXPECT_EQ("abc", BearerToken("Bearer abc"));
  // The scheme is matched without regard to case, and blanks around the token are dropped;
  // "Bearerabc" below fails for want of a blank.
  EXPECT_EQ("abc", BearerToken("bearer  abc "));
  EXPECT_EQ("", BearerToken("Basic abc"));
  EXPECT_EQ("", BearerToken("Bearerabc"));
  EXPECT_EQ("", BearerToken(""));
}

TEST(LoopbackPeerTest, KnowsTheLoopbackRanges) {
  EXPECT_TRUE(IsLoopbackPeer("127.0.0.1"));
  EXPECT_TRUE(IsLoopbackPeer("127.200.0.9"));
  EXPECT_TRUE(IsLoopbackPeer("::1"));
  EXPECT_TRUE(IsLoopbackPeer("::ffff:127.0.0.1"));
  EXPECT_FALSE(IsLoopbackPeer("128.0.0.1"));
  EXPECT_FALSE(IsLoopbackPeer("10.0.0.1"));
  EXPECT_FALSE(IsLoopbackPeer("::ffff:10.0.0.1"));
  EXPECT_FALSE(IsLoopbackPeer("fe80::1"));
  EXPECT_FALSE(IsLoopbackPeer(""));
}

TEST(ApiFormTest, ReadsTheCallAndItsParameters) {
  ChildRequest request;
  // Values that parse as JSON take their JSON type: 20 becomes a number, true a boolean, and "5"
  // in quotes a string rather than a number. The word crtime and the empty value are not JSON, so
  // they stay strings.
  ASSERT_TRUE(ReadApiForm({{"api", "A.B"},
                           {"version", "2"},
                           {"method", "list"},
                           {"offset", "20"},
                           {"is_vfs", "true"},
                           {"sort_by", "crtime"},
                           {"quoted", "\"5\""},
                           {"taskid", ""}},
                          &request)
                  .ok());
  EXPECT_EQ("A.B", request.api);
  EXPECT_EQ(2, request.version);
  EXPECT_EQ("list", request.method);
  EXPECT_EQ(Json::Value(20), request.params["offset"]);
  EXPECT_EQ(Json::Value(true), request.params["is_vfs"]);
  EXPECT_EQ(Json::Value("crtime"), request.params["sort_by"]);
  EXPECT_EQ(Json::Value("5"), request.params["quoted"]);
  EXPECT_EQ(Json::Value(""), request.params["taskid"]);
  EXPECT_FALSE(request.params.isMember("api"));
  EXPECT_FALSE(request.params.isMember("version"));
}

// `call --api "" --method ""` is answered 1001 or 1002 by the modules' lookup;
// the form gives the same call.
TEST(ApiFormTest, EmptyNamesAreCallsToo) {
  ChildRequest request;
  // Empty is not the same as absent: leaving out either field is refused, as the next test shows.
  ASSERT_TRUE(ReadApiForm({{"api", ""}, {"version", "1"}, {"method", ""}}, &request).ok());
  EXPECT_EQ("", request.api);
  EXPECT_EQ("", request.method);
}

TEST(ApiFormTest, RefusesMalformedCalls) {
  // The first three rows each lack one required field, the next three carry a version that is a
  // fraction, a word or too large, and two repeat a field, be it a name or a parameter. The last
  // is well formed but asks for an API that a form may not call.
  const std::vector<FormFields> bad = {
      {{"version", "1"}, {"method", "list"}},
      {{"api", "A"}, {"method", "list"}},
      {{"api", "A"}, {"version", "1"}},
      {{"api", "A"}, {"version", "1.5"}, {"method", "list"}},
      {{"api", "A"}, {"version", "one"}, {"method", "list"}},
      {{"api", "A"}, {"version", "99999999999"}, {"method", "list"}},
      {{"api", "A"}, {"api", "B"}, {"version", "1"}, {"method", "list"}},
      {{"api", "A"}, {"version", "1"}, {"method", "list"}, {"offset", "1"}, {"offset", "2"}},
      {{"api", kWatchStoreApi}, {"version", "1"}, {"method", "watch"}},  // the server's own
  };
  for (const FormFields& fields : bad) {
    ChildRequest request;
    EXPECT_FALSE(ReadApiForm(fields, &request).ok()) << fields.size();
  }
}

TEST(ChildRequestTest, TravelsAsOneDocument) {
  ChildRequest request;
  request.api = "A";
  request.version = -3;
  request.method = "m";
  request.user = "u";
  // An empty array must come back as an array, not as null; the comparison of params at the end
  // would notice.
  request.params["x"] = Json::Value(Json::arrayValue);
  // Bytes that are not UTF-8 reach the module unchanged, in names and values.
  request.params["\xff"] = "\xfe\x80";
  ChildRequest decoded;
  ASSERT_TRUE(DecodeChildRequest(EncodeChildRequest(request), &decoded).ok());
  EXPECT_EQ("A", decoded.api);
  EXPECT_EQ(-3, decoded.version);
  EXPECT_EQ("m", decoded.method);
  EXPECT_EQ("u", decoded.user);
  EXPECT_EQ(request.params, decoded.params);
}

TEST(ChildRequestTest, RefusesAnyOtherDocument) {
  // After an empty text, an array and an object without params, each remaining text has all five
  // fields with one of the wrong type: version as a string, user as a number, params as an array.
  for (const char* text : {"", "[]", "{\"api\":\"A\",\"version\":1,\"method\":\"m\",\"user\":\"u\"}",
                           "{\"api\":\"A\",\"version\":\"1\",\"method\":\"m\",\"user\":\"u\",\"params\":{}}",
                           "{\"api\":\"A\",\"version\":1,\"method\":\"m\",\"user\":1,\"params\":{}}",
                           "{\"api\":\"A\",\"version\":1,\"method\":\"m\",\"user\":\"u\",\"params\":[]}"}) {
    ChildRequest decoded;
    EXPECT_FALSE(DecodeChildRequest(text, &decoded).ok()) << text;
  }
}

}  // namespace
}  // namespace host
}  // namespace torq
