/*
 * Keeps secrets in a map keyed by the (service, account) pair and can be told to refuse
 * operations. Save, load and delete first count themselves and then check the configured status,
 * so a refused call is counted too and leaves the map unchanged. The inspection methods skip both
 * steps, so a test can look at the contents while the store plays a failing one. One mutex guards
 * the map, the statuses and the counter.
 */
#include "credentials/memory_credential_store.h"

namespace tindrel::credentials {

namespace {

CredentialResult refused(CredentialStatus status) {
    // The detail ends in the status phrase, for example "in-memory store: timed out".
    return CredentialResult{
        status, {}, std::string("in-memory store: ") + std::string(credential_status_name(status))};
}

}  // namespace

CredentialResult InMemoryCredentialStore::save_secret(std::string_view service, std::string_view account,
                                                      std::string_view secret) {
    std::lock_guard lock(mutex_);
    ++operations_;
    if (status_ != CredentialStatus::ok) return refused(status_);
    // Checked after the general status, which therefore wins when both are set.
    if (save_status_ != CredentialStatus::ok) return refused(save_status_);
    entries_[{std::string(service), std::string(account)}] = std::string(secret);
    return {};
}

CredentialResult InMemoryCredentialStore::load_secret(std::string_view service, std::string_view account) {
    std::lock_guard lock(mutex_);
    ++operations_;
    if (status_ != CredentialStatus::ok) return refused(status_);
    const auto it = entries_.find({std::string(service), std::string(account)});
    if (it == entries_.end()) return CredentialResult{CredentialStatus::not_found, {}, {}};
    return CredentialResult{CredentialStatus::ok, it->second, {}};
}

CredentialResult InMemoryCredentialStore::delete_secret(std::string_view service, std::string_view account) {
    std::lock_guard lock(mutex_);
    ++operations_;
    if (status_ != CredentialStatus::ok) return refused(status_);
    // Erasing a missing key does nothing, so a missing entry still answers ok.
    entries_.erase({std::string(service), std::string(account)});
    return {};
}

void InMemoryCredentialStore::set_status(CredentialStatus status) {
    std::lock_guard lock(mutex_);
    status_ = status;
}

void InMemoryCredentialStore::set_save_status(CredentialStatus status) {
    std::lock_guard lock(mutex_);
    save_status_ = status;
}

std::optional<std::string> InMemoryCredentialStore::secret(std::string_view service,
                                                           std::string_view account) const {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find({std::string(service), std::string(account)});
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

std::size_t InMemoryCredentialStore::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

int InMemoryCredentialStore::operation_count() const {
    std::lock_guard lock(mutex_);
    return operations_;
}

}  // namespace tindrel::credentials
