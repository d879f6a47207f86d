#pragma once

#include <string>
#include <string_view>

namespace tindrel::i18n {

// Turns a Russian interface text into the interface language, just before it is shown.
// Immutable: it holds only the language code, and translators of one language are equal.
class InterfaceTranslator {
public:
    // Any code is accepted; a code without catalogs ("ru", "system", ...) returns every text
    // unchanged.
    explicit InterfaceTranslator(std::string language);

    const std::string& language() const { return language_; }

    // The whole text's catalog entry when there is one (the English one as fallback); otherwise
    // the text with every known fragment replaced, longest fragments first. Untranslated parts
    // (names, numbers, Russian words without a fragment) stay as they are. Never fails.
    std::string text(std::string_view value) const;

    bool operator==(const InterfaceTranslator&) const = default;

private:
    std::string language_;
};

}  // namespace tindrel::i18n
