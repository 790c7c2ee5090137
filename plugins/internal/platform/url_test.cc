// URL parsing, re-forming and escaping: the exact texts that end up on the wire and in error
// messages.
#include "platform/url.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace platform::url {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

struct ParseCase {
  std::string raw;
  URL want;
  std::string string;  // String() of the result
};

TEST(URLTest, ParsesAndReforms) {
  const ParseCase cases[] = {
      {"HTTP://Example.COM:8080/a%2Fb/c?x=1&y=2#frag",
       {"http", "", std::nullopt, "Example.COM", "8080", "/a/b/c", "/a%2Fb/c", "x=1&y=2", true, "frag"},
       "http://Example.COM:8080/a%2Fb/c?x=1&y=2#frag"},
      // No path at all is not the same as "/": callers append to the path.
      {"https://h", {"https", "", std::nullopt, "h", "", "", "", "", false, ""}, "https://h"},
      {"https://h/", {"https", "", std::nullopt, "h", "", "/", "/", "", false, ""}, "https://h/"},
      {"http://h?q=1", {"http", "", std::nullopt, "h", "", "", "", "q=1", true, ""}, "http://h?q=1"},
      {"http://h/p?", {"http", "", std::nullopt, "h", "", "/p", "/p", "", true, ""}, "http://h/p?"},
      {"http://u:p%40ss@[::1]:9/p",
       {"http", "u", "p@ss", "::1", "9", "/p", "/p", "", false, ""},
       "http://u:p%40ss@[::1]:9/p"},
      {"http://u@h/", {"http", "u", std::nullopt, "h", "", "/", "/", "", false, ""}, "http://u@h/"},
      // Dot segments stay as written: a camera id "." or ".." must not eat part of a path.
      {"http://x/a/./b/../c",
       {"http", "", std::nullopt, "x", "", "/a/./b/../c", "/a/./b/../c", "", false, ""},
       "http://x/a/./b/../c"},
      {"http://x/a%20b",
       {"http", "", std::nullopt, "x", "", "/a b", "/a%20b", "", false, ""},
       "http://x/a%20b"},
      // Bytes that may not stand in a path are encoded when the URL is written again.
      {"http://x/\xC3\xA9{",
       {"http", "", std::nullopt, "x", "", "/\xC3\xA9{", "/\xC3\xA9{", "", false, ""},
       "http://x/%C3%A9%7B"},
      {"ftp://h:21/f", {"ftp", "", std::nullopt, "h", "21", "/f", "/f", "", false, ""}, "ftp://h:21/f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto got = Parse(c.raw);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->scheme, c.want.scheme);
    EXPECT_EQ(got->user, c.want.user);
    EXPECT_EQ(got->password, c.want.password);
    EXPECT_EQ(got->host, c.want.host);
    EXPECT_EQ(got->port, c.want.port);
    EXPECT_EQ(got->path, c.want.path);
    EXPECT_EQ(got->raw_path, c.want.raw_path);
    EXPECT_EQ(got->raw_query, c.want.raw_query);
    EXPECT_EQ(got->has_query, c.want.has_query);
    EXPECT_EQ(got->fragment, c.want.fragment);
    EXPECT_EQ(got->String(), c.string);
  }
}

// The parser keeps a thread's last few answers; asking again, in any order and after they
// were pushed out, must give the very same answer, and a text one byte away its own.
TEST(URLTest, RepeatedParsesGiveTheSameAnswer) {
  const std::vector<std::string> texts = {
      "http://h:1/a?x=1", "http://h:1/a?x=2", "http://h:1/a/?x=1", "https://h:1/a?x=1",
      "http://u:pw@h/a",  "http://h/a%2Fb",   "http://[::1]:8/p", "http://h:1/a?x=1#f",
  };
  std::vector<std::string> first;
  for (const auto& t : texts) first.push_back(Parse(t)->String());
  for (int round = 0; round < 3; round++) {
    for (size_t i = 0; i < texts.size(); i++) {
      // Backwards in odd rounds, so that both kept and pushed-out answers are asked for.
      size_t k = round % 2 == 0 ? i : texts.size() - 1 - i;
      auto got = Parse(texts[k]);
      ASSERT_TRUE(got.ok()) << texts[k];
      EXPECT_EQ(got->String(), first[k]) << texts[k];
    }
  }
  EXPECT_EQ(Parse("http://h:1/a?x=1")->raw_query, "x=1");
  EXPECT_FALSE(Parse("http://h:x/a?x=1").ok());
  EXPECT_EQ(Parse("http://u:pw@h/a")->password, "pw");
}

TEST(URLTest, RedactsPasswordAndBracketsIPv6) {
  auto u = Parse("http://user:s3cret@[::1]:8080/x");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->Authority(), "[::1]:8080");
  EXPECT_EQ(u->String(true), "http://user:xxxxx@[::1]:8080/x");
  EXPECT_EQ(Redact("http://user:s3cret@h/a@b:c"), "http://user:xxxxx@h/a@b:c");
  EXPECT_EQ(Redact("http://h/?a=b:c@d"), "http://h/?a=b:c@d");
  EXPECT_EQ(Redact("not a url"), "not a url");
}

TEST(URLTest, StringFollowsPathChanges) {
  auto u = Parse("http://h/base%2Fx");
  ASSERT_TRUE(u.ok());
  // A path changed on its own is encoded afresh; the stale raw form is not used.
  u->path = "/base/x/a b";
  EXPECT_EQ(u->String(), "http://h/base/x/a%20b");
  // Both changed consistently: the raw form, with its %2F, is kept.
  u->path = "/base/x/" + std::string("a/b");
  u->raw_path = "/base/x/" + PathEscape("a/b");
  EXPECT_EQ(u->String(), "http://h/base/x/a%2Fb");
  u->raw_query = EncodeQuery({{"k", {"v"}}});
  EXPECT_EQ(u->String(), "http://h/base/x/a%2Fb?k=v");
}

TEST(URLTest, RejectsWithReason) {
  const struct {
    std::string raw;
    std::string reason;  // part of the error text
  } cases[] = {
      {"http:example.com", ""},  // no "//": must never yield a host
      {"http:/example.com", ""},
      {"http:///path", "missing host"},
      {"http://:80/", ""},
      {"http://x:abc/", "port number"},
      {" http://x/", ""},
      {"http://x/a b", ""},
      {"http://x/%zz", "invalid URL escape \"%zz\""},
      {"http://x/\n", ""},
      {std::string("http://x/\0y", 11), "control character"},
      {"mailto:someone@example.com", ""},
      {"/just/a/path", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto got = Parse(c.raw);
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error().text(), StartsWith("parse \"" + c.raw + "\": "));
    EXPECT_THAT(got.error().text(), HasSubstr(c.reason));
  }
  auto masked = Parse("http://u:hunter2@x:abc/");
  ASSERT_FALSE(masked.ok());
  EXPECT_THAT(masked.error().text(), StartsWith("parse \"http://u:xxxxx@x:abc/\": "));
  EXPECT_THAT(masked.error().text(), Not(HasSubstr("hunter2")));
}

TEST(URLTest, IsHTTPTakesTheParsedScheme) {
  const std::pair<std::string, bool> cases[] = {
      {"http://h/x", true}, {"HTTPS://h:8443/x?y=1", true}, {"ftp://h/x", false}, {"mqtt://h:1883", false},
      {"smtp://h", false},  {"httpx://h", false},
  };
  for (const auto& [raw, want] : cases) {
    auto u = Parse(raw);
    ASSERT_TRUE(u.ok()) << raw << ": " << u.error().text();
    EXPECT_EQ(IsHTTP(*u), want) << raw;
    EXPECT_EQ(IsHTTPURL(raw), want) << raw;
  }
}

TEST(URLTest, Escapes) {
  const struct {
    std::string in, path, query;
  } cases[] = {
      {"AZaz09-._~", "AZaz09-._~", "AZaz09-._~"},
      {"$&+:=@", "$&+:=@", "%24%26%2B%3A%3D%40"},
      {"a b/c", "a%20b%2Fc", "a+b%2Fc"},
      {"!*'();,?#[]%", "%21%2A%27%28%29%3B%2C%3F%23%5B%5D%25", "%21%2A%27%28%29%3B%2C%3F%23%5B%5D%25"},
      {"\xC3\xA9\x01", "%C3%A9%01", "%C3%A9%01"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
  }
}

TEST(URLTest, QueryRoundTripSortsKeysAndKeepsValueOrder) {
  Values v = ParseQuery("zeta=1&limit=5&b=2&a=x+y%21&b=1&c&&e=%zz&f;g=1&=empty");
  EXPECT_EQ(v, (Values{{"", {"empty"}},
                       {"a", {"x y!"}},
                       {"b", {"2", "1"}},
                       {"c", {""}},
                       {"limit", {"5"}},
                       {"zeta", {"1"}}}));
  v["limit"] = {"100"};
  v["cursor"] = {"ingest"};
  v["\xC3\xA9"] = {"a&b=c"};
  v["A"] = {"1"};
  EXPECT_EQ(EncodeQuery(v), "=empty&A=1&a=x+y%21&b=2&b=1&c=&cursor=ingest&limit=100&zeta=1&%C3%A9=a%26b%3Dc");
  EXPECT_EQ(EncodeQuery({}), "");
}

}  // namespace
}  // namespace platform::url
