/*
 * Holds one refresh token per issuer and client, in the platform store and in a memory copy, so a
 * failing platform store costs persistence but not the running session. Load, save and clear each
 * hold the operation lock across their platform call, then record the answer through accept() or
 * fall_back(). Those two move the standing away from untried, and session_only is its final value.
 * The standing and reason have a lock of their own, held just long enough to read or set them.
 */
#include "cloud/refresh_token_store.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <typeinfo>

#include "core/digest.h"
#include "core/text.h"

namespace tindrel::cloud {

using credentials::CredentialStatus;

std::string credential_username(std::string_view issuer, std::string_view client_id) {
    std::string_view clean_issuer = core::strip_blanks(issuer);
    while (!clean_issuer.empty() && clean_issuer.back() == '/') clean_issuer.remove_suffix(1);
    // The line feed keeps the two parts apart: "ab" with "c" and "a" with "bc" would otherwise
    // hash alike. Changing this material renames the entry, so tokens saved earlier would no
    // longer be found.
    const std::string material =
        std::string(clean_issuer) + "\n" + std::string(core::strip_blanks(client_id));
    return "oidc-refresh-" + core::sha256_hex(material).substr(0, 32);
}

std::optional<std::string> clean_token(std::string_view token) {
    const std::string_view trimmed = core::strip_blanks(token);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

SecureCredentialStore::SecureCredentialStore(std::string_view issuer, std::string_view client_id,
                                             credentials::CredentialStore& platform)
    : platform_(platform), username_(credential_username(issuer, client_id)) {}

std::string SecureCredentialStore::backend_name() const {
    const char* mangled = typeid(platform_).name();
    int status = 0;
    // The demangler allocates its result with malloc, hence std::free as the deleter. If
    // demangling fails, the mangled name is returned.
    const std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

SecureCredentialStore::Standing SecureCredentialStore::standing() const {
    std::lock_guard lock(state_mutex_);
    return standing_;
}

bool SecureCredentialStore::persistent() const {
    return standing() == Standing::persistent;
}

std::optional<std::string> SecureCredentialStore::fallback_reason() const {
    std::lock_guard lock(state_mutex_);
    return fallback_reason_;
}

// Acts on an untried standing alone. A successful delete in clear() after a fallback therefore
// does not make the store persistent again.
void SecureCredentialStore::accept() {
    std::lock_guard lock(state_mutex_);
    if (standing_ == Standing::untried) standing_ = Standing::persistent;
}

void SecureCredentialStore::fall_back(CredentialStatus status) {
    std::lock_guard lock(state_mutex_);
    if (standing_ == Standing::session_only) return;  // the first reason stays
    standing_ = Standing::session_only;
    fallback_reason_ = "secure credential storage unavailable (" +
                       std::string(credentials::credential_status_name(status)) +
                       "); using session-only storage";
}

std::optional<std::string> SecureCredentialStore::load_refresh_token() {
    std::lock_guard operation(operation_mutex_);
    if (standing() == Standing::session_only) return session_token_;
    const credentials::CredentialResult result = platform_.load_secret(KEYRING_SERVICE, username_);
    // A missing entry is a working store's answer, so the standing becomes persistent and the
    // memory copy is dropped to match.
    if (result.status == CredentialStatus::not_found) {
        accept();
        session_token_.reset();
        return std::nullopt;
    }
    // The memory copy may still hold a token saved earlier in this run, so it is returned instead
    // of nothing.
    if (!result.ok()) {
        fall_back(result.status);
        return session_token_;
    }
    accept();
    // A blank stored secret loads as absent, yet the standing stays persistent.
    session_token_ = clean_token(result.secret);
    return session_token_;
}

void SecureCredentialStore::save_refresh_token(std::string_view refresh_token) {
    std::optional<std::string> token = clean_token(refresh_token);
    if (!token) throw std::invalid_argument("The refresh token cannot be empty");
    std::lock_guard operation(operation_mutex_);
    // Set before the platform call, so the new token is usable even when that call fails.
    session_token_ = token;
    if (standing() == Standing::session_only) return;
    const credentials::CredentialResult result = platform_.save_secret(KEYRING_SERVICE, username_, *token);
    if (result.ok()) {
        accept();
    } else {
        fall_back(result.status);  // the token stays in memory for this run
    }
}

void SecureCredentialStore::clear() {
    std::lock_guard operation(operation_mutex_);
    session_token_.reset();
    const credentials::CredentialResult result = platform_.delete_secret(KEYRING_SERVICE, username_);
    if (result.ok()) {
        accept();
    } else {
        fall_back(result.status);
    }
}

}  // namespace tindrel::cloud
