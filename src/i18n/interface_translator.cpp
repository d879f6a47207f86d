/*
 * Settles two questions before a text is shown, whether it needs translating at all and which
 * catalogs apply, and leaves the lookup and replacement to translate_with_catalogs.
 */
#include "i18n/interface_translator.h"

#include <utility>

#include "i18n/catalog_registry.h"
#include "i18n/interface_language.h"
#include "i18n/translation_rule.h"

namespace tindrel::i18n {

InterfaceTranslator::InterfaceTranslator(std::string language) : language_(std::move(language)) {}

std::string InterfaceTranslator::text(std::string_view value) const {
    // Returning early on an empty value means no catalog is ever searched for an empty key.
    if (language_ == LANGUAGE_RUSSIAN || value.empty()) return std::string{value};
    const LanguageCatalogs* own = language_catalogs(language_);
    if (own == nullptr) return std::string{value};
    // English is the fallback of the other five languages.
    const LanguageCatalogs* fallback =
        language_ == LANGUAGE_ENGLISH ? nullptr : language_catalogs(LANGUAGE_ENGLISH);
    return translate_with_catalogs(value, *own, fallback);
}

}  // namespace tindrel::i18n
