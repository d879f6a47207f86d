#pragma once

// The program's one HTTP client, over libcurl. Every request names how it reaches the peer: through
// the proxy that the environment's proxy variables configure, or directly (the variables ignored).
// Redirects are followed here, not by libcurl, so that a bearer token is sent only to the URL's own
// origin, never to the host a redirect leads to, and never over plain HTTP except to a loopback
// peer. Texts of errors hold URLs with their user:password masked as "***".
//
// One HttpClient may be used from several threads at once; it shares connections, name look-ups
// and TLS sessions between its requests.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/environment.h"

namespace tindrel::core::http {

enum class ProxyMode {
    // Through the proxy the environment configures for the URL's scheme, when there is one; loopback
    // peers included (NO_PROXY is not honoured, so a proxy route is always the proxy's).
    environment,
    // Never through a proxy.
    direct,
};

struct HttpTimeouts {
    std::chrono::milliseconds connect{15000};
    // The longest wait for data once connected (in whole seconds, at least one): a transfer that
    // moves less than a byte a second for this long fails. The rate is averaged over the last few
    // seconds, so a stall right after fast data fails up to about five seconds later.
    std::chrono::milliseconds read{60000};
    // The longest the whole request may take, connection included, when set: a probe that must
    // answer within a fraction of a second whatever the peer does. Past it the request fails as a
    // time-out (a connect failure while still connecting).
    std::optional<std::chrono::milliseconds> total{};
    // A transfer that moves fewer than `floor_bytes_per_second` on average over a whole window of
    // `stall_window` counts as stalled and fails with HttpStallError (a trickling server would
    // otherwise keep a request alive for ever at a few bytes a second). Zero turns it off; the read
    // time-out above still holds.
    std::int64_t floor_bytes_per_second = 0;
    std::chrono::milliseconds stall_window{30000};
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    // Extra headers (name, value), sent on every hop of a redirect chain. "Authorization" must not
    // be among them (use bearer_token); it, a name that is not an HTTP token, a value holding CR, LF
    // or NUL and a method that is not a token are refused with std::invalid_argument.
    std::vector<std::pair<std::string, std::string>> headers;
    // Sent as "Authorization: Bearer ..." to the URL's own origin (scheme, host and port) over HTTPS,
    // or over plain HTTP to a loopback host through no proxy or a loopback one (a proxy elsewhere
    // would read it); never to the target of a cross-origin redirect. A token that may not be sent
    // is dropped with a warning (the request goes without it). A token holding CR, LF or NUL is
    // refused with std::invalid_argument before anything is sent, and the text does not show it.
    std::optional<std::string> bearer_token;
    std::string body;  // sent for a method other than GET and HEAD
    // Sent instead of `body` when set: bytes the caller keeps alive and unchanged until the call
    // returns, so a large upload is never copied. Without a "Content-Type" among the headers a body
    // goes out untyped (libcurl would call it a form).
    std::optional<std::string_view> borrowed_body{};
    // With a borrowed body that another thread is still writing: how many of its leading bytes are
    // written so far (never fewer than before). The whole length goes out as the body's length at
    // once; the transfer sends what is written and waits for more, polling check_cancelled
    // meanwhile. It may throw to abort the request, as check_cancelled may.
    std::function<std::size_t()> borrowed_body_written;
    // Called at most once, on the calling thread, once every byte of the body has gone to the peer
    // while its answer is still awaited: work wanted only after the exchange (a digest of the
    // body, say) then overlaps the peer's handling of the body instead of following it. Not called
    // when the answer is complete before that is seen. It may throw to abort the request, as
    // check_cancelled may.
    std::function<void()> on_body_sent;
    ProxyMode proxy = ProxyMode::environment;
    // Where the proxy variables are read; the process environment when absent.
    const Environment* environment = nullptr;
    HttpTimeouts timeouts;
    int max_redirects = 10;
    // False: a redirect answer is returned as it came (its status, headers and body reach the
    // handlers), nothing is followed.
    bool follow_redirects = true;
    // False: only the request's own headers go out, neither the client's User-Agent nor libcurl's
    // "Accept: */*" (a presigned upload carries exactly what its issuer prescribed).
    bool default_headers = true;
    // Lets the bearer token go over plain HTTP to a host that is not loopback: a development
    // setting of the caller's, ignored in a packaged build.
    bool allow_insecure_token = false;
    // Polled while the request runs (at least a few times a second); it may throw to abort the
    // request, and the exception then leaves stream() or fetch() as it was thrown.
    std::function<void()> check_cancelled;
};

struct HttpResponse {
    long status = 0;
    // The reason phrase of the final status line, as the server sent it.
    std::string reason;
    // The URL that answered, after redirects.
    std::string url;
    // The final response's headers in arrival order, names lower-cased.
    std::vector<std::pair<std::string, std::string>> headers{};
    std::string body{};  // filled by fetch() only

    // The first header of that (case-insensitive) name.
    std::optional<std::string> header(std::string_view name) const;
};

// What kind of failure ended a transfer, for callers whose users need to hear the difference (a
// service that cannot be reached, against one that was reached and then fell silent).
enum class HttpErrorKind {
    other,     // anything else: a broken transfer, a body over the limit, a refused option
    connect,   // no connection: name look-up, refused, or no connection (TLS included) in time
    timeout,   // connected, then no data for the read time-out
    tls,       // the TLS handshake or the certificate check failed
    protocol,  // the peer did not speak HTTP as expected: a garbled or empty answer, bad redirects
};

// "other", "connect", "timeout", "tls", "protocol".
std::string_view http_error_kind_name(HttpErrorKind kind);

// The transfer failed (connection, name look-up, TLS, time-out, too many redirects, a body over
// the limit). The text names the masked URL and libcurl's reason; the kind says which of these.
class HttpError : public std::runtime_error {
public:
    explicit HttpError(const std::string& message, HttpErrorKind kind = HttpErrorKind::other)
        : std::runtime_error(message), kind_(kind) {}
    HttpErrorKind kind() const { return kind_; }

private:
    HttpErrorKind kind_;
};

// The transfer moved less than the request's floor over a whole stall window.
class HttpStallError : public HttpError {
public:
    using HttpError::HttpError;
};

// The server answered with a status of 400 or above (see raise_for_status).
class HttpStatusError : public HttpError {
public:
    HttpStatusError(long status, const std::string& message) : HttpError(message), status_(status) {}
    long status() const { return status_; }

private:
    long status_;
};

// Called once with the final response's status and headers (after redirects). Returning false
// skips the body: the transfer ends there and stream() returns the response. It may throw; the
// exception leaves stream() as it was thrown.
using ResponseHandler = std::function<bool(const HttpResponse& head)>;
// Called with each piece of the body as it arrives. It may throw, as above.
using BodyHandler = std::function<void(std::string_view piece)>;

struct HttpClientOptions {
    std::string user_agent = "tindrel";
};

class HttpClient {
public:
    explicit HttpClient(HttpClientOptions options = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Runs the request and hands the body to `on_body` piece by piece. Redirect answers (301, 302,
    // 303, 307, 308 with a Location) are followed up to the request's limit, unless the request
    // says otherwise; their bodies are dropped. A status of 400 or above is not an error here: the
    // handlers see it.
    HttpResponse stream(const HttpRequest& request, const ResponseHandler& on_response, const BodyHandler& on_body) const;

    // The whole response in memory; a body over `max_body_bytes` fails with HttpError.
    HttpResponse fetch(const HttpRequest& request, std::size_t max_body_bytes = 64 * 1024 * 1024) const;

private:
    struct Shared;
    HttpClientOptions options_;
    std::unique_ptr<Shared> shared_;
};

// Raises HttpStatusError for a status of 400 or above: "HTTP {status} {reason} for {url}", the URL
// as url_for_message shows it.
void raise_for_status(const HttpResponse& response);

// Every http, https, socks, socks4, socks5 or socks5h URL inside the text (scheme in any case) with
// its user information (the part before "@" that holds no "/" and no white space) made "***".
std::string mask_url_credentials(std::string_view text);

// A proxy value as it may be shown: its user information made "***" whether or not it names a
// scheme ("user:password@host:3128" as well as "http://user:password@host:3128").
std::string mask_proxy_credentials(std::string_view proxy);

// A URL as warnings and errors show it: without its query and fragment (signed storage links carry
// their signature there) and with its user information masked.
std::string url_for_message(std::string_view url);

// The proxy URL the environment gives for a URL of that scheme ("http" or "https"): the
// scheme's own variable (http_proxy, then HTTP_PROXY; https_proxy, then HTTPS_PROXY), then
// all_proxy, then ALL_PROXY; blank values count as unset, and the value comes without surrounding
// blanks. Absent when none is set.
std::optional<std::string> environment_proxy_for(std::string_view url, const Environment& environment);

// True for "localhost", names under ".localhost", 127.0.0.0/8 and ::1 (in any of its spellings,
// with or without brackets, and as an IPv4-mapped 127.0.0.0/8 address).
bool is_loopback_host(std::string_view host);

// True when the URL's host is a loopback host (see is_loopback_host); false for a URL that cannot
// be parsed. Peers on this machine are reached directly, never through a proxy.
bool is_loopback_url(std::string_view url);

// Whether a bearer token may go to that URL at all: over HTTPS, or over plain HTTP to a loopback
// host. False for a URL that cannot be parsed.
bool may_send_token(std::string_view url);

// Whether a token bound for `url` may travel through that proxy (a proxy URL as the environment
// gives it, with or without a scheme; absent means no proxy): always for an HTTPS URL, whose
// request crosses the proxy inside a tunnel; for a plain-HTTP URL only when the proxy is on a
// loopback host too, since every byte of the request, the token included, passes it in the clear.
bool may_send_token_through(std::string_view url, const std::optional<std::string>& proxy);

// The file of trusted root certificates a request made with this environment trusts beyond what
// the transfer library was built with: SSL_CERT_FILE when it is set and not empty (a packaged
// start-up points it at the shipped bundle, a user may point it at a company's), else absent.
std::optional<std::string> trusted_roots_file(const Environment& environment);

// The transfer library as this process loaded it.
struct TransferLibrary {
    std::string name{};                            // "libcurl"
    std::string version{};                         // "8.14.1"
    std::string tls{};                             // its TLS backend, "OpenSSL/3.5.1"; empty without one
    std::optional<std::string> builtin_ca_file{};  // the roots file it was built to trust, if any
};
TransferLibrary transfer_library();

}  // namespace tindrel::core::http
