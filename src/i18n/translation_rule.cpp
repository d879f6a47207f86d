/*
 * Looks a text up whole before touching its parts, so a complete sentence gets its own translation
 * and only unlisted texts are assembled from fragments by apply_fragments. The functions keep no
 * state between calls and only read the catalogs.
 */
#include "i18n/translation_rule.h"

#include <utility>

namespace tindrel::i18n {

std::string apply_fragments(std::string text, const std::vector<CatalogEntry>& fragments) {
    std::string replaced;
    for (const CatalogEntry& fragment : fragments) {
        // find() matches an empty key at every position and start would not advance, so the loop
        // below would never end.
        if (fragment.source.empty()) continue;
        std::size_t found = text.find(fragment.source);
        if (found == std::string::npos) continue;
        // After a swap this buffer holds the text from before the previous replacement, so it must
        // be emptied before reuse.
        replaced.clear();
        std::size_t start = 0;
        while (found != std::string::npos) {
            replaced.append(text, start, found - start);
            replaced.append(fragment.translation);
            // Continuing past the match in the old text prevents overlaps: with key "aba" and
            // translation "x", "ababa" matches at 0, start becomes 3, and the tail "ba" gives
            // "xba".
            start = found + fragment.source.size();
            found = text.find(fragment.source, start);
        }
        // Copies what follows the last match; without it the end of the text would be lost.
        replaced.append(text, start, std::string::npos);
        text.swap(replaced);
    }
    return text;
}

std::string translate_with_catalogs(std::string_view value, const LanguageCatalogs& own,
                                    const LanguageCatalogs* fallback) {
    // Exact match: nothing is trimmed or case-folded, and an entry whose translation equals its
    // key still counts as found.
    if (auto entry = own.texts.find(value); entry != own.texts.end()) {
        return std::string{entry->second};
    }
    if (fallback != nullptr) {
        if (auto entry = fallback->texts.find(value); entry != fallback->texts.end()) {
            return std::string{entry->second};
        }
    }
    std::string translated = apply_fragments(std::string{value}, own.fragments);
    // One replaced fragment in `own` is enough to skip the fallback, so its fragments are never
    // mixed into a partly translated text. The test compares contents, so a fragment that
    // translates to itself counts as no change.
    if (fallback != nullptr && translated == value) {
        translated = apply_fragments(std::move(translated), fallback->fragments);
    }
    return translated;
}

}  // namespace tindrel::i18n
