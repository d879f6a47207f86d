#pragma once

// What the account button and the account popup show of the cloud profile ("/v1/me") and of the
// signed-in user. Every profile field is optional; a field that is not of its kind counts as
// absent. The values are the provider's and the service's own: callers show them as plain text.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cloud/auth_records.h"

namespace tindrel::ui {

// The interface translator, for the fallbacks that are interface texts.
using TranslateText = std::function<std::string(std::string_view)>;

inline constexpr const char* NO_VALUE = "—";

// The four rows of the account popup, in their order.
struct AccountRows {
    std::string name;
    std::string email;
    std::string plan;
    std::string tokens_remaining;
};

// The profile's claims "preferred_username", else "name", trimmed; absent when neither is known.
std::optional<std::string> profile_preferred_name(const nlohmann::json& profile);

AccountRows account_rows(const nlohmann::json& profile, const std::optional<cloud::OidcUser>& user,
                         const TranslateText& translate);

}  // namespace tindrel::ui
