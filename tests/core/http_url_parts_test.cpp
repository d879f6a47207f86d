// URLs split into their parts as libcurl reads them, references resolved against a base, and the
// form encoding of requests and callbacks.
#include <gtest/gtest.h>

#include "core/http/url.h"

namespace tindrel::core::http {
namespace {

TEST(SplitUrl, GivesThePartsAsWrittenWithTheSchemeLowerCased) {
    const auto parts = split_url("HTTPS://user:pw@API.Example.COM:0443/a/b/?q=1#frag");
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->scheme, "https");
    EXPECT_EQ(parts->authority, "user:pw@API.Example.COM:0443");
    EXPECT_EQ(parts->user_info, "user:pw");
    EXPECT_EQ(parts->host, "API.Example.COM");
    EXPECT_EQ(parts->port, "0443");
    EXPECT_EQ(parts->path, "/a/b/");
    EXPECT_EQ(parts->query, "q=1");
    EXPECT_EQ(parts->fragment, "frag");

    const auto bare = split_url("http://[::1]:8000");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->host, "[::1]");
    EXPECT_EQ(bare->path, "");
    EXPECT_FALSE(bare->query.has_value());
    const auto empty_query = split_url("http://h/x?");
    ASSERT_TRUE(empty_query);
    EXPECT_EQ(empty_query->query, "");
}

TEST(SplitUrl, RefusesWhatIsNoAbsoluteUrlWithAHostOrWhatLibcurlWouldReadOtherwise) {
    for (const char* bad :
         {"", "/relative", "http:/x", "http:///x", "http://", "http://:80/", "http://h:99999/",
          "http://h:8o/", "http://h/a b", "http://h/\x01", "http://[::1/x", "1http://h/", "http ://h/"}) {
        EXPECT_FALSE(split_url(bad).has_value()) << bad;
    }
}

TEST(ResolveUrl, ResolvesRelativeReferencesBelowTheBase) {
    EXPECT_EQ(resolve_url("http://127.0.0.1:8000/", "v1/me"), "http://127.0.0.1:8000/v1/me");
    EXPECT_EQ(resolve_url("https://a.example/prefix/", "v1/me"), "https://a.example/prefix/v1/me");
    EXPECT_EQ(resolve_url("https://a.example/prefix/", "v1/s/x:cancel"),
              "https://a.example/prefix/v1/s/x:cancel");
    EXPECT_EQ(resolve_url("https://a.example/prefix/", "../../x"), "https://a.example/x");
    EXPECT_EQ(resolve_url("https://a.example/prefix/", "//evil.example/x"), "https://evil.example/x");
    EXPECT_EQ(resolve_url("https://a.example/prefix/", "http://evil.example/x"), "http://evil.example/x");
}

TEST(FormEncoding, EncodesLikeAFormAndReadsFieldsInTheirOrder) {
    EXPECT_EQ(
        form_urlencode(
            {{"scope", "openid profile"}, {"redirect_uri", "http://127.0.0.1:5/callback"}, {"x", "a&b=c~"}}),
        "scope=openid+profile&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcallback&x=a%26b%3Dc~");
    const auto fields = parse_form_fields("state=a&code=&state=b&&flag&x=%41+%zz&y=%E2%82%AC&bad=%FF");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"state", "a"}, {"code", ""}, {"state", "b"},         {"flag", ""},
        {"x", "A %zz"}, {"y", "€"},   {"bad", "\xef\xbf\xbd"}};
    EXPECT_EQ(fields, expected);
    EXPECT_TRUE(parse_form_fields("").empty());
}

}  // namespace
}  // namespace tindrel::core::http
