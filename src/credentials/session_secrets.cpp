/*
 * Keeps secrets in a map keyed by (service, account); each method holds the mutex for its whole
 * body.
 */
#include "credentials/session_secrets.h"

namespace tindrel::credentials {

void SessionSecrets::remember(std::string_view service, std::string_view account, std::string_view secret) {
    std::lock_guard lock(mutex_);
    // Adds a new entry or replaces the older one.
    secrets_[{std::string(service), std::string(account)}] = std::string(secret);
}

void SessionSecrets::forget(std::string_view service, std::string_view account) {
    std::lock_guard lock(mutex_);
    secrets_.erase({std::string(service), std::string(account)});
}

std::optional<std::string> SessionSecrets::find(std::string_view service, std::string_view account) const {
    std::lock_guard lock(mutex_);
    const auto it = secrets_.find({std::string(service), std::string(account)});
    if (it == secrets_.end()) return std::nullopt;
    // Returns a copy, which stays valid after another thread forgets the entry.
    return it->second;
}

}  // namespace tindrel::credentials
