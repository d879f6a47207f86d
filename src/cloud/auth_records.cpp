/*
 * Fills in defaults for an empty error code or message and decides when a token is due for
 * refresh.
 */
#include "cloud/auth_records.h"

#include <algorithm>

#include "core/wall_clock.h"

namespace tindrel::cloud {

namespace {

std::string or_default(std::string value, const char* fallback) {
    return value.empty() ? fallback : value;
}

}  // namespace

// The base class is initialised first and takes a copy of message; only message_ may move it.
AuthError::AuthError(std::string code, std::string message, bool retryable)
    : std::runtime_error(or_default(message, "Authentication failed")),
      code_(or_default(std::move(code), "AUTH_ERROR")),
      message_(or_default(std::move(message), "Authentication failed")),
      retryable_(retryable) {}

bool OidcTokens::needs_refresh(double now, double leeway_seconds) const {
    // With expires_at 1000 and a leeway of 60, this turns true at now = 940.
    return expires_at <= now + std::max(0.0, leeway_seconds);
}

bool OidcTokens::needs_refresh() const {
    return needs_refresh(core::wall_clock_seconds());
}

}  // namespace tindrel::cloud
