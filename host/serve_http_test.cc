/*
 * Checks the parts of the HTTP host that need no socket: header parsing, the loopback test, the
 * reading of form fields, and the round trip of a ChildRequest through its encoded text. The tests
 * call the functions directly with literal input, so no server or runner is started.
 */
#include "host/serve_http.h"

#include <gtest/gtest.h>

namespace TORQ {
namespace {

TEST(SessionCookieTest, FindsItsOwnCookieOnly) {
  EXPECT_EQ("abc", SessionCookieValue("torq_session=abc"));
  EXPECT_EQ("abc", SessionCookieValue("a=1; torq_session=abc; b=2"));
  // The two near misses have the wanted name as the tail of a longer name, and inside another
  // cookie's value. A plain substring search would accept both.
  EXPECT_EQ("", SessionCookieValue("xtorq_session=abc"));
  EXPECT_EQ("", SessionCookieValue("other=torq_session=abc"));
  EXPECT_EQ("", SessionCookieValue(""));
}

TEST(BearerTokenTest, ReadsTheBearerScheme) {
  EXPECT_EQ("abc", BearerToken("Bearer abc"));
  EXPECT_EQ("abc", BearerToken("bearer  abc "));
  EXPECT_EQ("", BearerToken("Basic abc"));
  // The scheme must be followed by a space, so this is another scheme's name and not a token.
  EXPECT_EQ("", BearerToken("Bearerabc"));
  EXPECT_EQ("", BearerToken(""));
}

TEST(LoopbackPeerTest, KnowsTheLoopbackRanges) {
  EXPECT_TRUE(IsLoopbackPeer("127.0.0.1"));
  EXPECT_TRUE(IsLoopbackPeer("127.200.0.9"));
  EXPECT_TRUE(IsLoopbackPeer("::1"));
  EXPECT_TRUE(IsLoopbackPeer("::ffff:127.0.0.1"));
  // One past the loopback range in the first octet, the only octet that counts for IPv4.
  EXPECT_FALSE(IsLoopbackPeer("128.0.0.1"));
  EXPECT_FALSE(IsLoopbackPeer("10.0.0.1"));
  EXPECT_FALSE(IsLoopbackPeer("::ffff:10.0.0.1"));
  EXPECT_FALSE(IsLoopbackPeer("fe80::1"));
  EXPECT_FALSE(IsLoopbackPeer(""));
}

TEST(ApiFormTest, ReadsTheCallAndItsParameters) {
  ChildRequest request;
  // Each extra field shows one way a value is read: 20 and true become a number and a bool, crtime
  // is not JSON and stays a string, and the quotes around 5 force a string where a bare 5 would be
  // a number. Empty text stays an empty string.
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

TEST(ApiFormTest, RefusesMalformedCalls) {
  // In order: each required field missing, an empty api, versions that are fractional, not numeric
  // or too large for 32 bits, then a required field and a parameter given twice.
  const std::vector<FormFields> bad = {
      {{"version", "1"}, {"method", "list"}},
      {{"api", "A"}, {"method", "list"}},
      {{"api", "A"}, {"version", "1"}},
      {{"api", ""}, {"version", "1"}, {"method", "list"}},
      {{"api", "A"}, {"version", "1.5"}, {"method", "list"}},
      {{"api", "A"}, {"version", "one"}, {"method", "list"}},
      {{"api", "A"}, {"version", "99999999999"}, {"method", "list"}},
      {{"api", "A"}, {"api", "B"}, {"version", "1"}, {"method", "list"}},
      {{"api", "A"}, {"version", "1"}, {"method", "list"}, {"offset", "1"}, {"offset", "2"}},
  };
  for (const FormFields& fields : bad) {
    ChildRequest request;
    EXPECT_FALSE(ReadApiForm(fields, &request).ok()) << fields.size();
  }
}

TEST(ChildRequestTest, TravelsAsOneDocument) {
  ChildRequest request;
  request.api = "A";
  // A negative version and, below, an empty array show that the sign and the container type
  // survive, and that the array does not come back as null.
  request.version = -3;
  request.method = "m";
  request.user = "u";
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
  // In order: no text, a document that is not an object, params missing, then version, user and
  // params each with the wrong JSON type.
  for (const char* text : {"", "[]", "{\"api\":\"A\",\"version\":1,\"method\":\"m\",\"user\":\"u\"}",
                           "{\"api\":\"A\",\"version\":\"1\",\"method\":\"m\",\"user\":\"u\",\"params\":{}}",
                           "{\"api\":\"A\",\"version\":1,\"method\":\"m\",\"user\":1,\"params\":{}}",
                           "{\"api\":\"A\",\"version\":1,\"method\":\"m\",\"user\":\"u\",\"params\":[]}"}) {
    ChildRequest decoded;
    EXPECT_FALSE(DecodeChildRequest(text, &decoded).ok()) << text;
  }
}

}  // namespace
}  // namespace TORQ
