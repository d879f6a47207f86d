#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/http/http_client.h"

namespace tindrel::core::http {
namespace {

TEST(HttpUrlMasking, HidesTheUserInformationOfEveryProxyAndWebUrl) {
    struct Case {
        const char* text;
        const char* masked;
    };
    const Case cases[] = {
        {"http://user:pass@proxy:3128", "http://***@proxy:3128"},
        {"HTTPS://User:Pass@Proxy/x", "HTTPS://***@Proxy/x"},
        {"Socks5H://u:p@127.0.0.1:1080", "Socks5H://***@127.0.0.1:1080"},
        {"socks://u@h", "socks://***@h"},
        {"SOCKS4://u:p@h", "SOCKS4://***@h"},
        {"socks5://u:p@h", "socks5://***@h"},
        {"token-only@ http://a:b@one and https://c:d@two/path", "token-only@ http://***@one and https://***@two/path"},
        {"proxy http://user:p@ss@host:1/x failed", "proxy http://***@host:1/x failed"},  // an unescaped "@" in a password
        {"http://host/path@not-user-info", "http://host/path@not-user-info"},
        {"http://host:3128", "http://host:3128"},
        {"ftp://u:p@host", "ftp://u:p@host"},
        {"no url at all", "no url at all"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(mask_url_credentials(c.text), c.masked) << c.text;
}

TEST(HttpLoopbackHost, NamesAndAddressesOfThisMachineOnly) {
    struct Case {
        const char* host;
        bool loopback;
    };
    const Case cases[] = {
        {"localhost", true},
        {"LocalHost", true},
        {"localhost.", true},
        {"models.localhost", true},
        {"127.0.0.1", true},
        {"127.255.255.254", true},
        {"127.0.0.1.", true},
        {"::1", true},
        {"[::1]", true},
        {"0:0:0:0:0:0:0:1", true},
        {"[0::1]", true},
        {"::ffff:127.0.0.1", true},
        {"[::ffff:127.9.9.9]", true},
        {"", false},
        {".localhost", false},
        {"evil-localhost", false},
        {"localhost.example", false},
        {"127.0.0.1.example", false},
        {"128.0.0.1", false},
        {"127.0.0.256", false},
        {"127.0.0", false},
        {"126.0.0.1", false},
        {"::2", false},
        {"::ffff:10.0.0.1", false},
        {"[127.0.0.1]", false},
        {"0.0.0.0", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_loopback_host(c.host), c.loopback) << '"' << c.host << '"';
}

TEST(HttpProxyMasking, HidesTheUserInformationOfAProxyValueWithOrWithoutAScheme) {
    struct Case {
        const char* proxy;
        const char* masked;
    };
    const Case cases[] = {
        {"user:password@proxy.example:3128", "***@proxy.example:3128"},
        {"user:p@ss@proxy.example:3128", "***@proxy.example:3128"},  // an unescaped "@" in the password
        {"user@proxy.example", "***@proxy.example"},
        {"proxy.example:3128", "proxy.example:3128"},
        {"http://user:password@proxy.example:3128", "http://***@proxy.example:3128"},
        {"socks5h://u:p@127.0.0.1:1080", "socks5h://***@127.0.0.1:1080"},
        {"quic+proxy://u:p@host:1", "quic+proxy://***@host:1"},  // a scheme the URL masking does not know
        {"http://proxy.example:3128/x@y", "http://proxy.example:3128/x@y"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(mask_proxy_credentials(c.proxy), c.masked) << c.proxy;
}

TEST(HttpUrlForMessage, LeavesOutTheQueryAndFragmentAndMasksTheUserInformation) {
    struct Case {
        const char* url;
        const char* shown;
    };
    const Case cases[] = {
        {"http://localhost:1/cdn/model.bin?X-Amz-Signature=abc&X-Amz-Credential=k", "http://localhost:1/cdn/model.bin"},
        {"https://u:p@store.example/a#frag", "https://***@store.example/a"},
        {"https://hub.example/resolve/main/model.bin", "https://hub.example/resolve/main/model.bin"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(url_for_message(c.url), c.shown) << c.url;
}

TEST(HttpTokenThroughProxy, PlainHttpTakesTheTokenOnlyThroughAProxyOnThisMachine) {
    struct Case {
        const char* url;
        std::optional<std::string> proxy;
        bool allowed;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8080/x", std::nullopt, true},
        {"http://127.0.0.1:8080/x", "http://127.0.0.1:3128", true},
        {"http://127.0.0.1:8080/x", "localhost:3128", true},
        {"http://127.0.0.1:8080/x", "user:secret@[::1]:3128", true},
        {"http://127.0.0.1:8080/x", "http://192.0.2.10:3128", false},
        {"http://127.0.0.1:8080/x", "proxy.example:3128", false},
        {"http://127.0.0.1:8080/x", "user:secret@proxy.example:3128", false},
        {"http://127.0.0.1:8080/x", "socks5h://10.1.2.3:1080", false},
        {"http://127.0.0.1:8080/x", "not a proxy", false},
        // An HTTPS request crosses any proxy inside a tunnel.
        {"https://hub.example/x", "http://proxy.example:3128", true},
        {"https://hub.example/x", "socks5://10.1.2.3:1080", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(may_send_token_through(c.url, c.proxy), c.allowed) << c.url << " via " << c.proxy.value_or("none");
    }
}

TEST(HttpRaiseForStatus, NamesTheStatusItsPhraseAndTheMaskedUrl) {
    struct Case {
        long status;
        const char* reason;  // as the server sent it
        const char* message;  // absent: no error
    };
    const Case cases[] = {
        {200, "OK", nullptr},
        {302, "Found", nullptr},
        {399, "", nullptr},
        {400, "Whatever", "HTTP 400 Bad Request for http://***@hub.example/x"},
        {403, "", "HTTP 403 Forbidden for http://***@hub.example/x"},
        {599, "Odd Thing ", "HTTP 599 Odd Thing for http://***@hub.example/x"},
        {599, "", "HTTP 599 for http://***@hub.example/x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        const HttpResponse response{.status = c.status, .reason = c.reason, .url = "http://user:secret@hub.example/x"};
        if (c.message == nullptr) {
            EXPECT_NO_THROW(raise_for_status(response));
            continue;
        }
        try {
            raise_for_status(response);
            ADD_FAILURE() << "no error";
        } catch (const HttpStatusError& error) {
            EXPECT_EQ(error.status(), c.status);
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
}

}  // namespace
}  // namespace tindrel::core::http
