#include "core/http/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include "core/http/internal/url_origin.h"
#include "core/logging.h"
#include "core/numbers.h"
#include "core/resources.h"
#include "core/text.h"

namespace tindrel::core::http {

namespace {

// Large pieces keep the per-piece work of multi-gigabyte bodies small.
constexpr long RECEIVE_BUFFER_BYTES = 256 * 1024;
// A body of at least this size goes out in pieces of this size rather than libcurl's 64 KiB: a
// chunk of an hour of audio then needs far fewer sends and goes up about a tenth faster on
// loopback. Smaller bodies keep the small buffer.
constexpr long SEND_BUFFER_BYTES = 1024 * 1024;
// The longest wait between two polls of check_cancelled. libcurl's own progress calls thin out to
// about one a second while no byte moves, so the transfer is driven here and polled in between.
constexpr int CANCEL_POLL_MS = 100;
// The longest wait before a body still being written is looked at again.
constexpr int BODY_WRITTEN_POLL_MS = 1;

void start_curl_once() {
    static const CURLcode started = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (started != CURLE_OK) throw HttpError(std::string("libcurl could not start: ") + curl_easy_strerror(started));
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// Idle multi handles, each with the connections its last transfers left open. libcurl does not
// support one connection cache used by concurrent threads (a shared one crashed now and then when
// the files of a snapshot came down side by side), so each transfer borrows a multi handle, and
// with it a cache no other thread touches meanwhile; sequential requests still reuse connections.
class MultiPool {
public:
    MultiPool() = default;
    MultiPool(const MultiPool&) = delete;
    MultiPool& operator=(const MultiPool&) = delete;
    ~MultiPool() { clear(); }

    std::unique_ptr<CURLM, MultiDeleter> take() {
        {
            const std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                CURLM* multi = idle_.back();
                idle_.pop_back();
                return std::unique_ptr<CURLM, MultiDeleter>(multi);
            }
        }
        return std::unique_ptr<CURLM, MultiDeleter>(curl_multi_init());
    }
    // Back to the pool once its transfer ended normally (and its easy handle left it).
    void give_back(std::unique_ptr<CURLM, MultiDeleter> multi) {
        if (!multi) return;
        const std::lock_guard lock(mutex_);
        if (idle_.size() < MAX_IDLE) idle_.push_back(multi.release());
    }
    void clear() {
        const std::lock_guard lock(mutex_);
        for (CURLM* multi : idle_) curl_multi_cleanup(multi);
        idle_.clear();
    }

private:
    static constexpr std::size_t MAX_IDLE = 16;
    std::mutex mutex_;
    std::vector<CURLM*> idle_;
};

// An easy handle added to a multi handle, taken out again before either is cleaned up.
class AddedHandle {
public:
    AddedHandle(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {
        if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) throw HttpError("libcurl could not start a transfer");
    }
    ~AddedHandle() { curl_multi_remove_handle(multi_, easy_); }
    AddedHandle(const AddedHandle&) = delete;
    AddedHandle& operator=(const AddedHandle&) = delete;

private:
    CURLM* multi_;
    CURL* easy_;
};

// One exchange of a redirect chain: what is sent.
struct Hop {
    std::string url;
    std::string method;
    std::string_view body;  // the request's own bytes, never a copy
    const std::function<std::size_t()>* body_written = nullptr;  // set for a body still being written
    const std::function<void()>* on_body_sent = nullptr;        // runs the request's at most once
    const std::vector<std::pair<std::string, std::string>>* headers = nullptr;
    bool follow_redirects = true;
    bool default_headers = true;
    const std::string* token = nullptr;  // set only where the token may go
    std::optional<std::string> proxy{};
    std::optional<std::string> ca_file{};  // trusted roots other than the system's
    HttpTimeouts timeouts;
    const std::function<void()>* check_cancelled = nullptr;
};

// One exchange: what came back.
struct HopOutcome {
    HttpResponse response;
    std::optional<std::string> redirect_to;
};

bool is_redirect(const HttpResponse& head, bool followed = true) {
    if (!followed) return false;
    const long status = head.status;
    const bool redirect_status = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    return redirect_status && head.header("location").has_value();
}

// The view libcurl's callbacks share of one exchange. An exception of a handler or of
// check_cancelled is kept here and the transfer aborted; it leaves once the handle is gone.
struct Exchange {
    CURL* easy = nullptr;
    const ResponseHandler* on_response = nullptr;
    const BodyHandler* on_body = nullptr;
    const std::function<void()>* check_cancelled = nullptr;
    bool follow_redirects = true;
    HttpResponse head{};
    bool head_delivered = false;  // on_response was called, or the redirect's body is being dropped
    bool redirect = false;
    bool body_skipped = false;
    std::exception_ptr error{};
    // Bytes of heads and bodies received so far, for the stall floor.
    std::int64_t bytes_received = 0;
    // A body still being written, sent through the read callback: how far it went, and whether the
    // transfer is paused until more is written.
    std::string_view body{};
    const std::function<std::size_t()>* body_written = nullptr;
    std::size_t body_sent = 0;
    bool body_paused = false;
    // Run once the whole body is on its way (see HttpRequest::on_body_sent).
    const std::function<void()>* on_body_sent = nullptr;
    bool body_sent_reported = false;
};

// Watches a transfer's average rate over consecutive windows of the request's stall window.
class StallWatch {
public:
    using Clock = std::chrono::steady_clock;
    explicit StallWatch(const HttpTimeouts& timeouts)
        : floor_(timeouts.floor_bytes_per_second),
          window_(std::max(timeouts.stall_window, std::chrono::milliseconds(1))),
          window_start_(Clock::now()) {}

    // True once a whole window has passed with fewer bytes than the floor asks for.
    bool stalled(std::int64_t bytes_received) {
        if (floor_ <= 0) return false;
        const Clock::time_point now = Clock::now();
        if (now - window_start_ < window_) return false;
        const double seconds = std::chrono::duration<double>(now - window_start_).count();
        if (static_cast<double>(bytes_received - window_bytes_) < static_cast<double>(floor_) * seconds) return true;
        window_start_ = now;
        window_bytes_ = bytes_received;
        return false;
    }

private:
    std::int64_t floor_;
    std::chrono::milliseconds window_;
    Clock::time_point window_start_;
    std::int64_t window_bytes_ = 0;
};

std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    const std::size_t length = size * count;
    exchange.bytes_received += static_cast<std::int64_t>(length);
    try {
        std::string_view line(data, length);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        if (line.starts_with("HTTP/")) {
            // A new response begins (an interim 1xx came before it): only the last one counts.
            exchange.head.headers.clear();
            exchange.head.reason.clear();
            const std::size_t code = line.find(' ');
            const std::size_t phrase = code == std::string_view::npos ? code : line.find(' ', code + 1);
            if (phrase != std::string_view::npos) exchange.head.reason = std::string(line.substr(phrase + 1));
        } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            // An obsolete folded continuation of the previous header.
            if (!exchange.head.headers.empty()) exchange.head.headers.back().second += " " + std::string(strip_blanks(line));
        } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
            exchange.head.headers.emplace_back(ascii_lower(strip_blanks(line.substr(0, colon))),
                                               std::string(strip_blanks(line.substr(colon + 1))));
        }
        return length;
    } catch (...) {
        exchange.error = std::current_exception();
        return 0;
    }
}

std::size_t on_body_piece(char* data, std::size_t size, std::size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    const std::size_t length = size * count;
    exchange.bytes_received += static_cast<std::int64_t>(length);
    try {
        if (!exchange.head_delivered) {
            exchange.head_delivered = true;
            curl_easy_getinfo(exchange.easy, CURLINFO_RESPONSE_CODE, &exchange.head.status);
            exchange.redirect = is_redirect(exchange.head, exchange.follow_redirects);
            if (!exchange.redirect && !(*exchange.on_response)(exchange.head)) {
                exchange.body_skipped = true;
                return CURL_WRITEFUNC_ERROR;
            }
        }
        if (exchange.redirect) return length;  // a redirect's own body is of no use
        (*exchange.on_body)(std::string_view(data, length));
        return length;
    } catch (...) {
        exchange.error = std::current_exception();
        return CURL_WRITEFUNC_ERROR;
    }
}

// Runs one of the caller's functions; false once it has thrown (the exception is kept).
bool ran(Exchange& exchange, const std::function<void()>& work) {
    try {
        work();
        return true;
    } catch (...) {
        exchange.error = std::current_exception();
        return false;
    }
}

// False once check_cancelled has thrown (the exception is kept).
bool still_wanted(Exchange& exchange) {
    if (exchange.error) return false;
    if (exchange.check_cancelled == nullptr || !*exchange.check_cancelled) return true;
    return ran(exchange, *exchange.check_cancelled);
}

// How much of a body still being written is written; zero once that threw (the exception is kept).
std::size_t written_body_bytes(Exchange& exchange) {
    try {
        return std::min((*exchange.body_written)(), exchange.body.size());
    } catch (...) {
        exchange.error = std::current_exception();
        return 0;
    }
}

std::size_t on_body_wanted(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    if (exchange.body_sent >= exchange.body.size()) return 0;
    const std::size_t written = written_body_bytes(exchange);
    if (exchange.error) return CURL_READFUNC_ABORT;
    if (written <= exchange.body_sent) {
        exchange.body_paused = true;  // the drive loop resumes it once more is written
        return CURL_READFUNC_PAUSE;
    }
    const std::size_t length = std::min(size * count, written - exchange.body_sent);
    std::memcpy(buffer, exchange.body.data() + exchange.body_sent, length);
    exchange.body_sent += length;
    return length;
}

// libcurl starts the body again when it sends the request anew (a kept connection that the
// server had closed).
int on_body_rewind(void* user, curl_off_t offset, int origin) {
    auto& exchange = *static_cast<Exchange*>(user);
    if (origin != SEEK_SET || offset < 0 || static_cast<curl_off_t>(exchange.body.size()) < offset)
        return CURL_SEEKFUNC_CANTSEEK;
    exchange.body_sent = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
}

// Resumes a transfer paused for its body once more of the body is written.
void resume_written_body(Exchange& exchange) {
    if (!exchange.body_paused || written_body_bytes(exchange) <= exchange.body_sent || exchange.error) return;
    exchange.body_paused = false;
    curl_easy_pause(exchange.easy, CURLPAUSE_CONT);
}

// Runs the caller's on_body_sent once libcurl has handed the request, body and all, to the
// connection; false once it has thrown (the exception is kept).
bool report_body_sent(Exchange& exchange) {
    if (exchange.on_body_sent == nullptr || exchange.body_sent_reported) return true;
    long request_sent = 0;  // the head's bytes: an empty body is "all sent" before the head is
    curl_off_t sent = 0;
    if (curl_easy_getinfo(exchange.easy, CURLINFO_REQUEST_SIZE, &request_sent) != CURLE_OK || request_sent <= 0 ||
        curl_easy_getinfo(exchange.easy, CURLINFO_SIZE_UPLOAD_T, &sent) != CURLE_OK ||
        sent < static_cast<curl_off_t>(exchange.body.size()))
        return true;
    exchange.body_sent_reported = true;
    return ran(exchange, *exchange.on_body_sent);
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return still_wanted(*static_cast<Exchange*>(user)) ? 0 : 1;
}

// What ended a transfer early on this side.
enum class DriveEnd { finished, stopped, stalled };

// Runs the transfer to its end, until a handler or check_cancelled has thrown, or until it falls
// under the stall floor.
std::pair<DriveEnd, CURLcode> drive(CURLM* multi, Exchange& exchange, StallWatch& watch) {
    for (;;) {
        int running = 0;
        CURLMcode code = curl_multi_perform(multi, &running);
        if (code == CURLM_OK && running > 0 && !report_body_sent(exchange))
            return {DriveEnd::stopped, CURLE_ABORTED_BY_CALLBACK};
        if (code == CURLM_OK && running > 0) {
            const int wait_ms = exchange.body_paused ? BODY_WRITTEN_POLL_MS : CANCEL_POLL_MS;
            code = curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
            resume_written_body(exchange);
        }
        if (code != CURLM_OK) throw HttpError(std::string("libcurl failed: ") + curl_multi_strerror(code));
        if (running == 0) break;
        if (!still_wanted(exchange)) return {DriveEnd::stopped, CURLE_ABORTED_BY_CALLBACK};
        if (watch.stalled(exchange.bytes_received)) return {DriveEnd::stalled, CURLE_OPERATION_TIMEDOUT};
    }
    int left = 0;
    while (const CURLMsg* message = curl_multi_info_read(multi, &left))
        if (message->msg == CURLMSG_DONE) return {DriveEnd::finished, message->data.result};
    return {DriveEnd::finished, CURLE_OK};
}

template <typename Value>
void set_option(CURL* easy, CURLoption option, Value value) {
    const CURLcode result = curl_easy_setopt(easy, option, value);
    if (result != CURLE_OK) throw HttpError(std::string("libcurl refused an option: ") + curl_easy_strerror(result));
}

// libcurl's reasons may repeat the URL or the proxy: both are masked where they stand too.
std::string failure_text(const Hop& hop, std::string_view reason) {
    std::string detail(reason);
    if (hop.proxy && !hop.proxy->empty()) {
        for (std::size_t at = detail.find(*hop.proxy); at != std::string::npos; at = detail.find(*hop.proxy, at + 1))
            detail.replace(at, hop.proxy->size(), mask_proxy_credentials(*hop.proxy));
    }
    std::string text = "HTTP request failed for " + url_for_message(hop.url);
    if (hop.proxy) text += " through proxy " + mask_proxy_credentials(*hop.proxy);
    text += ": ";
    text += mask_url_credentials(detail);
    return text;
}

bool holds_control_break(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool is_token_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text)
        if (!is_token_char(c)) return false;
    return true;
}

// Names and methods are protocol tokens and values (the token's too) hold no CR, LF or NUL, so
// nothing a caller passes can add a header or a request of its own. A refusal shows no part of what
// it refused: a malformed name may be a whole header line, credentials included ("X-Key: secret"),
// so it names only the header's place among the request's headers (from 1) and the length.
void check_request(const HttpRequest& request) {
    if (!is_token(request.method))
        throw std::invalid_argument("the HTTP method (" + std::to_string(request.method.size()) +
                                    " bytes) is not a protocol token; nothing was sent");
    if (request.bearer_token && holds_control_break(*request.bearer_token))
        throw std::invalid_argument("the access token holds a line break or NUL byte; nothing was sent");
    for (std::size_t i = 0; i < request.headers.size(); ++i) {
        const auto& [name, value] = request.headers[i];
        const std::string place = "HTTP header " + std::to_string(i + 1) + " of the request";
        if (!is_token(name))
            throw std::invalid_argument("the name of " + place + " (" + std::to_string(name.size()) +
                                        " bytes) is not a protocol token; nothing was sent");
        if (holds_control_break(value))
            throw std::invalid_argument("the value of " + place + " holds a line break or NUL byte; nothing was sent");
        if (ascii_lower(name) == "authorization")
            throw std::invalid_argument("the Authorization header goes in bearer_token, never among the headers");
    }
}

curl_slist* append_header(curl_slist* list, const std::string& line) {
    curl_slist* longer = curl_slist_append(list, line.c_str());
    if (longer == nullptr) {
        curl_slist_free_all(list);
        throw std::bad_alloc();
    }
    return longer;
}

bool has_header(const Hop& hop, std::string_view wanted) {
    for (const auto& [name, value] : *hop.headers)
        if (ascii_lower(name) == wanted) return true;
    return false;
}

std::unique_ptr<curl_slist, HeaderListDeleter> header_list(const Hop& hop) {
    curl_slist* list = nullptr;
    for (const auto& [name, value] : *hop.headers)
        list = append_header(list, value.empty() ? name + ";" : name + ": " + value);  // ";" sends it empty
    if (hop.token != nullptr) list = append_header(list, "Authorization: Bearer " + *hop.token);
    // "Name:" takes out what libcurl would add by itself.
    list = append_header(list, "Expect:");  // no wait for "100 Continue" before a body
    const bool has_body = hop.method != "GET" && hop.method != "HEAD";
    if (has_body && !has_header(hop, "content-type")) list = append_header(list, "Content-Type:");
    if (!hop.default_headers && !has_header(hop, "accept")) list = append_header(list, "Accept:");
    return std::unique_ptr<curl_slist, HeaderListDeleter>(list);
}

void set_method(CURL* easy, const Hop& hop) {
    if (hop.method == "GET") {
        set_option(easy, CURLOPT_HTTPGET, 1L);
        return;
    }
    if (hop.method == "HEAD") {
        set_option(easy, CURLOPT_NOBODY, 1L);
        return;
    }
    set_option(easy, CURLOPT_POST, 1L);
    set_option(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
    if (hop.body.size() >= static_cast<std::size_t>(SEND_BUFFER_BYTES))
        set_option(easy, CURLOPT_UPLOAD_BUFFERSIZE, SEND_BUFFER_BYTES);
    // Never null: a null body would make libcurl read the body from standard input. A body still
    // being written goes through the read callback instead (run_hop sets it).
    if (hop.body_written == nullptr)
        set_option(easy, CURLOPT_POSTFIELDS, hop.body.empty() ? "" : hop.body.data());
    if (hop.method != "POST") set_option(easy, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
}

// A time-out counts as one of the connection until the request could be sent (TCP and TLS done).
HttpErrorKind error_kind(CURLcode result, CURL* easy) {
    switch (result) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
            return HttpErrorKind::connect;
        case CURLE_OPERATION_TIMEDOUT: {
            curl_off_t ready = 0;
            const bool known = curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &ready) == CURLE_OK;
            return known && ready > 0 ? HttpErrorKind::timeout : HttpErrorKind::connect;
        }
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CLIENTCERT:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
            return HttpErrorKind::tls;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_GOT_NOTHING:
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_HTTP3:
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_TOO_MANY_REDIRECTS:
            return HttpErrorKind::protocol;
        default:
            return HttpErrorKind::other;
    }
}

long whole_seconds_at_least_one(std::chrono::milliseconds duration) {
    const long long seconds = (duration.count() + 999) / 1000;
    return seconds < 1 ? 1L : static_cast<long>(seconds);
}

}  // namespace

struct HttpClient::Shared {
    CURLSH* handle = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    MultiPool multis;

    ~Shared() {
        multis.clear();  // their connections refer to the share's sessions
        if (handle != nullptr) curl_share_cleanup(handle);
    }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Shared*>(user)->locks.at(static_cast<std::size_t>(data)).lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Shared*>(user)->locks.at(static_cast<std::size_t>(data)).unlock();
    }
};

namespace {

HopOutcome run_hop(CURLSH* share, MultiPool& multis, const HttpClientOptions& options, const Hop& hop, const ResponseHandler& on_response,
                   const BodyHandler& on_body) {
    Exchange exchange{.on_response = &on_response,
                      .on_body = &on_body,
                      .check_cancelled = hop.check_cancelled,
                      .follow_redirects = hop.follow_redirects,
                      .body = hop.body,
                      .body_written = hop.body_written,
                      .on_body_sent = hop.on_body_sent};
    exchange.head.url = hop.url;
    std::array<char, CURL_ERROR_SIZE> reason{};
    CURLcode result = CURLE_OK;
    DriveEnd end = DriveEnd::finished;
    std::optional<std::string> redirect_to;
    HttpErrorKind kind = HttpErrorKind::other;
    {
        const std::unique_ptr<CURL, EasyDeleter> owned(curl_easy_init());
        std::unique_ptr<CURLM, MultiDeleter> multi = multis.take();
        CURL* easy = owned.get();
        if (easy == nullptr || !multi) throw HttpError(failure_text(hop, "libcurl could not make a handle"));
        exchange.easy = easy;
        const auto headers = header_list(hop);

        set_option(easy, CURLOPT_SHARE, share);
        set_option(easy, CURLOPT_URL, hop.url.c_str());
        set_option(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        set_option(easy, CURLOPT_ERRORBUFFER, reason.data());
        set_option(easy, CURLOPT_NOSIGNAL, 1L);
        set_option(easy, CURLOPT_FOLLOWLOCATION, 0L);
        set_option(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        // Bodies are model files: their bytes are counted and resumed as the server holds them.
        set_option(easy, CURLOPT_ACCEPT_ENCODING, static_cast<const char*>(nullptr));
        set_option(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
        set_option(easy, CURLOPT_TCP_KEEPALIVE, 1L);
        if (hop.default_headers && !options.user_agent.empty())
            set_option(easy, CURLOPT_USERAGENT, options.user_agent.c_str());
        set_option(easy, CURLOPT_HTTPHEADER, headers.get());
        set_option(easy, CURLOPT_BUFFERSIZE, RECEIVE_BUFFER_BYTES);
        set_method(easy, hop);
        if (hop.body_written != nullptr) {
            set_option(easy, CURLOPT_READFUNCTION, &on_body_wanted);
            set_option(easy, CURLOPT_READDATA, &exchange);
            set_option(easy, CURLOPT_SEEKFUNCTION, &on_body_rewind);
            set_option(easy, CURLOPT_SEEKDATA, &exchange);
        }

        // An empty proxy is libcurl's "none", which also keeps it from reading the variables itself;
        // an empty NOPROXY sends every host, loopback ones included, through the proxy.
        set_option(easy, CURLOPT_PROXY, hop.proxy ? hop.proxy->c_str() : "");
        if (hop.proxy) set_option(easy, CURLOPT_NOPROXY, "");
        set_option(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        if (hop.ca_file) set_option(easy, CURLOPT_CAINFO, hop.ca_file->c_str());

        set_option(easy, CURLOPT_CONNECTTIMEOUT_MS, std::max<long>(1L, static_cast<long>(hop.timeouts.connect.count())));
        set_option(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
        set_option(easy, CURLOPT_LOW_SPEED_TIME, whole_seconds_at_least_one(hop.timeouts.read));
        if (hop.timeouts.total)
            set_option(easy, CURLOPT_TIMEOUT_MS, std::max<long>(1L, static_cast<long>(hop.timeouts.total->count())));

        set_option(easy, CURLOPT_HEADERFUNCTION, &on_header_line);
        set_option(easy, CURLOPT_HEADERDATA, &exchange);
        set_option(easy, CURLOPT_WRITEFUNCTION, &on_body_piece);
        set_option(easy, CURLOPT_WRITEDATA, &exchange);
        if (exchange.check_cancelled != nullptr && *exchange.check_cancelled) {
            set_option(easy, CURLOPT_NOPROGRESS, 0L);
            set_option(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
            set_option(easy, CURLOPT_XFERINFODATA, &exchange);
        }

        {
            const AddedHandle added(multi.get(), easy);
            StallWatch watch(hop.timeouts);
            std::tie(end, result) = drive(multi.get(), exchange, watch);
        }
        multis.give_back(std::move(multi));
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &exchange.head.status);
        if (result != CURLE_OK) kind = error_kind(result, easy);
        char* location = nullptr;
        if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr)
            redirect_to = std::string(location);
    }  // the handle is gone before anything leaves
    if (exchange.error) std::rethrow_exception(exchange.error);
    if (end == DriveEnd::stalled) {
        throw HttpStallError(
            failure_text(hop, "the transfer stalled: under " + std::to_string(hop.timeouts.floor_bytes_per_second) +
                                  " bytes a second for " + std::to_string(hop.timeouts.stall_window.count() / 1000) +
                                  " s"),
            HttpErrorKind::timeout);
    }
    if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && exchange.body_skipped)) {
        const std::string_view detail = strip_blanks(reason.data());
        throw HttpError(failure_text(hop, detail.empty() ? curl_easy_strerror(result) : detail), kind);
    }

    HopOutcome outcome;
    if (is_redirect(exchange.head, hop.follow_redirects)) {
        if (!redirect_to) {
            throw HttpError(failure_text(hop, "the redirect (" + std::to_string(exchange.head.status) +
                                                  ") names no usable Location"),
                            HttpErrorKind::protocol);
        }
        outcome.redirect_to = std::move(redirect_to);
    } else if (!exchange.head_delivered) {
        on_response(exchange.head);  // a response without a body: skipping it changes nothing
    }
    outcome.response = std::move(exchange.head);
    return outcome;
}

}  // namespace

std::string_view http_error_kind_name(HttpErrorKind kind) {
    switch (kind) {
        case HttpErrorKind::other: return "other";
        case HttpErrorKind::connect: return "connect";
        case HttpErrorKind::timeout: return "timeout";
        case HttpErrorKind::tls: return "tls";
        case HttpErrorKind::protocol: return "protocol";
    }
    return "other";
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    const std::string wanted = ascii_lower(name);
    for (const auto& [key, value] : headers)
        if (ascii_lower(key) == wanted) return value;
    return std::nullopt;
}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)), shared_(std::make_unique<Shared>()) {
    start_curl_once();
    shared_->handle = curl_share_init();
    if (shared_->handle == nullptr) throw HttpError("libcurl could not make a share handle");
    curl_share_setopt(shared_->handle, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(shared_->handle, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(shared_->handle, CURLSHOPT_USERDATA, shared_.get());
    // Connections stay with the borrowed multi handles (MultiPool), never in the share.
    for (const curl_lock_data data : {CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
        if (curl_share_setopt(shared_->handle, CURLSHOPT_SHARE, data) != CURLSHE_OK)
            throw HttpError("libcurl could not share connection data between requests");
    }
}

HttpClient::~HttpClient() = default;

HttpResponse HttpClient::stream(const HttpRequest& request, const ResponseHandler& on_response,
                                const BodyHandler& on_body) const {
    check_request(request);
    std::optional<std::string> token = request.bearer_token;
    const Environment& environment = request.environment != nullptr ? *request.environment : process_environment();
    const auto proxy_of = [&](const std::string& url) {
        return request.proxy == ProxyMode::environment ? environment_proxy_for(url, environment) : std::nullopt;
    };
    // The development permission widens only the host rule: a proxy elsewhere still never reads a
    // plain-HTTP token.
    const bool insecure_allowed = request.allow_insecure_token && !is_frozen() && internal::url_origin(request.url);
    if (token && (!(may_send_token(request.url) || insecure_allowed) ||
                  !may_send_token_through(request.url, proxy_of(request.url)))) {
        log_quietly(spdlog::level::warn,
                    "The access token is not sent to " + url_for_message(request.url) +
                        ": a token goes only over HTTPS, or over plain HTTP when the host and every proxy on the "
                        "way are this machine");
        token.reset();
    }
    const auto token_origin = internal::url_origin(request.url);
    // Once per request, however many hops send the body.
    bool body_sent_reported = false;
    const std::function<void()> on_body_sent = [&] {
        if (!std::exchange(body_sent_reported, true)) request.on_body_sent();
    };

    Hop hop{.url = request.url,
            .method = request.method,
            .body = request.borrowed_body ? *request.borrowed_body : std::string_view(request.body),
            .body_written =
                request.borrowed_body && !request.borrowed_body->empty() && request.borrowed_body_written
                    ? &request.borrowed_body_written
                    : nullptr,
            .on_body_sent = request.on_body_sent ? &on_body_sent : nullptr,
            .headers = &request.headers,
            .follow_redirects = request.follow_redirects,
            .default_headers = request.default_headers,
            .ca_file = trusted_roots_file(environment),
            .timeouts = request.timeouts,
            .check_cancelled = &request.check_cancelled};
    for (int redirects = 0;; ++redirects) {
        hop.proxy = proxy_of(hop.url);
        // A redirect within the origin may still change the proxy (another scheme's variable).
        hop.token = token && internal::url_origin(hop.url) == token_origin && may_send_token_through(hop.url, hop.proxy)
                        ? &*token
                        : nullptr;
        HopOutcome outcome = run_hop(shared_->handle, shared_->multis, options_, hop, on_response, on_body);
        if (!outcome.redirect_to) return std::move(outcome.response);
        if (redirects >= request.max_redirects) {
            throw HttpError("HTTP request failed for " + url_for_message(request.url) + ": more than " +
                                std::to_string(request.max_redirects) + " redirects",
                            HttpErrorKind::protocol);
        }
        const long status = outcome.response.status;
        // 303 asks for a GET of the new place; 301 and 302 turn a POST into a GET as browsers do.
        if ((status == 303 && hop.method != "HEAD") || ((status == 301 || status == 302) && hop.method == "POST")) {
            hop.method = "GET";
            hop.body = {};
            hop.body_written = nullptr;
            hop.on_body_sent = nullptr;
        }
        hop.url = std::move(*outcome.redirect_to);
    }
}

HttpResponse HttpClient::fetch(const HttpRequest& request, std::size_t max_body_bytes) const {
    std::string body;
    std::string answered_by;
    const auto too_large = [&] {
        return HttpError("HTTP response of " + url_for_message(answered_by) + " is larger than " +
                         std::to_string(max_body_bytes) + " bytes");
    };
    HttpResponse response = stream(
        request,
        [&](const HttpResponse& head) {
            answered_by = head.url;
            const auto length = head.header("content-length");
            const auto announced = length ? parse_whole_number(*length) : std::nullopt;
            if (announced && *announced > 0 && static_cast<unsigned long long>(*announced) > max_body_bytes)
                throw too_large();
            return true;
        },
        [&](std::string_view piece) {
            if (piece.size() > max_body_bytes - body.size()) throw too_large();
            body.append(piece);
        });
    response.body = std::move(body);
    return response;
}

// libcurl reads only its built-in roots unless told, so the variable is handed to it on every
// request.
std::optional<std::string> trusted_roots_file(const Environment& environment) {
    std::optional<std::string> file = environment.get("SSL_CERT_FILE");
    if (file && file->empty()) file.reset();
    return file;
}

TransferLibrary transfer_library() {
    start_curl_once();
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    TransferLibrary library;
    library.name = "libcurl";
    if (info == nullptr) return library;
    if (info->version != nullptr) library.version = info->version;
    if (info->ssl_version != nullptr) library.tls = info->ssl_version;
    if (info->age >= CURLVERSION_SEVENTH && info->cainfo != nullptr && *info->cainfo != '\0') {
        library.builtin_ca_file = info->cainfo;
    }
    return library;
}

}  // namespace tindrel::core::http
