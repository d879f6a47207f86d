#include "i18n/interface_language.h"

#include <QLocale>
#include <QString>

#include <algorithm>

#include "core/numbers.h"
#include "core/text.h"

namespace tindrel::i18n {

namespace {

// ASCII lower-casing is enough here: every outcome depends only on ASCII prefixes and names,
// and no non-ASCII letter lower-cases into one of those.
std::string locale_key(std::optional<std::string_view> system_locale) {
    std::string key = core::ascii_lower(core::strip_blanks(system_locale.value_or(std::string_view{})));
    std::replace(key.begin(), key.end(), '-', '_');
    return key;
}

bool is_language_code(std::string_view language_mode) {
    return language_mode == LANGUAGE_RUSSIAN ||
           std::find(TRANSLATED_LANGUAGES.begin(), TRANSLATED_LANGUAGES.end(), language_mode) !=
               TRANSLATED_LANGUAGES.end();
}

}  // namespace

std::string resolve_interface_language(std::string_view language_mode,
                                       std::optional<std::string_view> system_locale) {
    if (is_language_code(language_mode)) return std::string{language_mode};
    const std::string key = locale_key(system_locale);
    if (key.starts_with(LANGUAGE_RUSSIAN) || key.empty() || key == "c" || key == "posix") {
        return std::string{LANGUAGE_RUSSIAN};
    }
    for (std::string_view code : TRANSLATED_LANGUAGES) {
        if (key.starts_with(code)) return std::string{code};
    }
    return std::string{LANGUAGE_ENGLISH};
}

std::string system_locale_name() {
    return QLocale::system().name().toStdString();
}

std::string resolve_interface_language(std::string_view language_mode) {
    // An explicit code does not look at the locale at all.
    if (is_language_code(language_mode)) return std::string{language_mode};
    return resolve_interface_language(language_mode, system_locale_name());
}

}  // namespace tindrel::i18n
