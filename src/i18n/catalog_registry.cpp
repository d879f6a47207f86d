#include "i18n/catalog_registry.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/text.h"
#include "i18n/fragments.h"
#include "i18n/whole_texts.h"

namespace tindrel::i18n {

namespace {

struct CatalogSource {
    std::string_view language;
    const Catalog& (*texts)();
    const Catalog& (*fragments)();
};

constexpr std::array<CatalogSource, 6> CATALOG_SOURCES{{
    {"en", &whole_texts_en, &fragments_en},
    {"de", &whole_texts_de, &fragments_de},
    {"fr", &whole_texts_fr, &fragments_fr},
    {"it", &whole_texts_it, &fragments_it},
    {"es", &whole_texts_es, &fragments_es},
    {"pt", &whole_texts_pt, &fragments_pt},
}};

LanguageCatalogs build(const CatalogSource& source) {
    LanguageCatalogs catalogs;
    const Catalog& texts = source.texts();
    catalogs.texts.reserve(texts.size());
    for (const CatalogEntry& entry : texts) {
        catalogs.texts.emplace(entry.source, entry.translation);  // first row of a key wins
    }
    catalogs.fragments = fragments_in_application_order(source.fragments());
    return catalogs;
}

using Registry = std::array<std::pair<std::string_view, LanguageCatalogs>, CATALOG_SOURCES.size()>;

Registry build_registry() {
    Registry registry;
    for (std::size_t i = 0; i < CATALOG_SOURCES.size(); ++i) {
        registry[i] = {CATALOG_SOURCES[i].language, build(CATALOG_SOURCES[i])};
    }
    return registry;
}

}  // namespace

std::vector<CatalogEntry> fragments_in_application_order(const Catalog& fragments) {
    std::vector<CatalogEntry> ordered(fragments.begin(), fragments.end());
    std::stable_sort(ordered.begin(), ordered.end(), [](const CatalogEntry& a, const CatalogEntry& b) {
        return code_point_count(a.source) > code_point_count(b.source);
    });
    return ordered;
}

const LanguageCatalogs* language_catalogs(std::string_view language) {
    static const Registry registry = build_registry();
    for (const auto& [code, catalogs] : registry) {
        if (code == language) return &catalogs;
    }
    return nullptr;
}

}  // namespace tindrel::i18n
