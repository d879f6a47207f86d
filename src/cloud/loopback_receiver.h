#pragma once

// The one-shot HTTP server that takes the browser's redirect at the end of a sign-in: it listens
// on 127.0.0.1 at a port the system picks, accepts exactly one valid callback on "/callback" that
// carries the expected state, answers the browser with a short page and hands the result to the
// waiting sign-in. Nothing it sees is logged.
//
// One thread ("tindrel-auth-callback") serves every connection with poll(), checking for
// shut-down every 0.05 s; it reads at most 64 KiB of a request's head (browsers send every
// cookie of 127.0.0.1 along) within a short read time-out, a few connections at a time, so a
// stuck or hostile peer cannot hold the receiver.

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "cloud/auth_records.h"
#include "core/child_process.h"

namespace tindrel::cloud {

inline constexpr const char* AUTH_CALLBACK_THREAD_NAME = "tindrel-auth-callback";

class LoopbackReceiver {
public:
    // Binds and starts serving; AuthError AUTH_LOOPBACK_BIND_FAILED (retryable) when it cannot.
    explicit LoopbackReceiver(std::string expected_state);
    ~LoopbackReceiver();  // close()
    LoopbackReceiver(const LoopbackReceiver&) = delete;
    LoopbackReceiver& operator=(const LoopbackReceiver&) = delete;

    // "http://127.0.0.1:{port}/callback"
    const std::string& redirect_uri() const { return redirect_uri_; }
    int port() const { return port_; }

    // The first item to arrive, waiting at most max(0.05, timeout_seconds): a callback is
    // returned, an error raised; nothing within the time → AUTH_TIMEOUT (retryable).
    AuthorizationCallback wait(double timeout_seconds);

    // Puts AUTH_CANCELLED unless an item is already there, then closes. Safe from any thread.
    void cancel();
    // Puts the error unless an item is already there (a browser that could not be opened).
    void deliver(const AuthError& error);
    // Stops serving and closes the socket; the first call waits for the serving thread, later
    // ones (from any thread) do nothing.
    void close();

private:
    using Item = std::variant<AuthorizationCallback, AuthError>;

    void put(Item item);
    void serve(std::stop_token stop);
    // The answer to one complete request head.
    std::string answer(const std::string& head);

    std::string expected_state_;
    core::UniqueFd listener_;
    int port_ = 0;
    std::string redirect_uri_;

    std::mutex mutex_;
    std::condition_variable arrived_;
    std::optional<Item> item_;

    std::once_flag closed_;
    std::jthread thread_;
};

}  // namespace tindrel::cloud
