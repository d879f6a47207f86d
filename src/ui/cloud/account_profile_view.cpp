/*
 * Turns the loosely typed profile JSON and the signed-in user into the texts of the account popup
 * and the name in the button's tool tip. Lookups go through helpers that treat a missing or
 * wrongly typed field as absent, and each row then takes the first value present from a ranked
 * list, ending in a fixed fallback. It keeps no account state and makes no requests.
 */
#include "ui/cloud/account_profile_view.h"

#include "core/text.h"

namespace tindrel::ui {

namespace {

// The result refers either into `value` or to the shared empty object, so `value` must outlive it.
// Callers can search the result without testing its type again.
const nlohmann::json& object_field(const nlohmann::json& value, const char* key) {
    static const nlohmann::json absent = nlohmann::json::object();
    if (!value.is_object()) return absent;
    const auto found = value.find(key);
    if (found == value.end() || !found->is_object()) return absent;
    return *found;
}

// A text field, trimmed; absent when missing, not a text or blank.
std::optional<std::string> text_field(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    std::string text(core::strip_blanks(found->get_ref<const std::string&>()));
    if (text.empty()) return std::nullopt;
    return text;
}

std::optional<std::string> non_blank(const std::string& text) {
    std::string trimmed(core::strip_blanks(text));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

// Walks the candidates from left to right, one per recursion. With a blank "name" claim and
// "preferred_username" set to "ann", the first is absent and the result is "ann".
template <typename... Rest>
std::string first_of(const std::string& otherwise, const std::optional<std::string>& first, const Rest&... rest) {
    if (first) return *first;
    if constexpr (sizeof...(rest) == 0) {
        return otherwise;
    } else {
        return first_of(otherwise, rest...);
    }
}

// A missing count and a null one differ: the first gives the dash, the second means unlimited.
// Texts are returned directly because dump() would put them in quotes; a number such as 1500
// becomes "1500".
std::string tokens_text(const nlohmann::json& usage, const TranslateText& translate) {
    const auto found = usage.find("tokens_remaining");
    if (found == usage.end()) return NO_VALUE;
    if (found->is_null()) return translate("Без ограничений");
    if (found->is_string()) return found->get<std::string>();
    return found->dump();
}

}  // namespace

// The login name comes before the full name here, the reverse of the order in the popup's name
// row.
std::optional<std::string> profile_preferred_name(const nlohmann::json& profile) {
    const nlohmann::json& claims = object_field(profile, "claims");
    if (auto name = text_field(claims, "preferred_username")) return name;
    return text_field(claims, "name");
}

AccountRows account_rows(const nlohmann::json& profile, const std::optional<cloud::OidcUser>& user,
                         const TranslateText& translate) {
    const nlohmann::json& claims = object_field(profile, "claims");
    const nlohmann::json& usage = object_field(profile, "usage");
    const std::optional<std::string> user_name = user ? non_blank(user->name) : std::nullopt;
    const std::optional<std::string> user_email = user ? non_blank(user->email) : std::nullopt;
    return AccountRows{
        .name = first_of(translate("Пользователь"), text_field(claims, "name"),
                         text_field(claims, "preferred_username"), user_name),
        .email = first_of(NO_VALUE, text_field(claims, "email"), user_email),
        .plan = first_of(NO_VALUE, text_field(usage, "entitlement"), text_field(profile, "entitlement")),
        .tokens_remaining = tokens_text(usage, translate),
    };
}

}  // namespace tindrel::ui
