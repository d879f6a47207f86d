// Data checks of the translation catalogs of all six languages: keys, scripts, edges, symbols.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.h"
#include "i18n/catalog_entry.h"
#include "i18n/catalog_table.h"
#include "i18n/fragment_keys.h"
#include "i18n/whole_text_keys.h"

namespace tindrel::i18n {
namespace {

// A language and its column in the catalog tables.
struct Language {
    // Also serves as the suffix of the parameterized test names and as the key by which the
    // printed rows and the edge exceptions find their language.
    std::string_view code;
    // Counted from 0. The term check uses the position in LANGUAGES for its word lists instead, so
    // the two numbers have to agree.
    std::size_t column;

    // Returns a catalog by value, with one row per table row: the Russian source and this
    // language's translation. Callers that keep it for several steps bind it to a variable or a
    // const reference.
    Catalog texts() const { return language_column(whole_text_table(), column); }
    Catalog fragments() const { return language_column(fragment_table(), column); }
};

// The order is shared with Term::words and DOWNLOAD_WORDS, which are indexed by position here. A
// language added or moved must be added or moved in those lists as well.
const Language LANGUAGES[] = {{"en", 0}, {"de", 1}, {"fr", 2}, {"it", 3}, {"es", 4}, {"pt", 5}};

// Turns UTF-8 into code points so that has_cyrillic can compare ranges. It expects well-formed
// input and does not validate it. For example, the bytes D0 93 have a lead below E0, so the length
// is 2; D0 & 1F gives 10, and shifting by six bits and adding 13 gives U+0413, the letter Г.
std::vector<char32_t> decode_utf8(std::string_view text) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte alone tells how many bytes the character takes: below 80 hex one, below E0
        // two, below F0 three, otherwise four.
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t cp = length == 1   ? lead
                      : length == 2 ? lead & 0x1F
                      : length == 3 ? lead & 0x0F
                                    : lead & 0x07;
        // Each further byte adds its low six bits. The second condition keeps the loop inside the
        // text if the last character is cut short.
        for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        out.push_back(cp);
        i += length;
    }
    return out;
}

bool has_cyrillic(std::string_view text) {
    for (char32_t cp : decode_utf8(text)) {
        // The Unicode blocks for Cyrillic and its supplement, which adjoin each other, and then
        // the extended blocks C, A and B.
        if ((cp >= 0x0400 && cp <= 0x052F) || (cp >= 0x1C80 && cp <= 0x1C8F) ||
            (cp >= 0x2DE0 && cp <= 0x2DFF) || (cp >= 0xA640 && cp <= 0xA69F)) {
            return true;
        }
    }
    return false;
}

// Makes a text readable in a failure message: the quotes show blanks at its edges, and a line
// break is written as \n, so each report entry stays on one line.
std::string shown(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return "\"" + out + "\"";
}

// Compares a catalog's keys with the key list, row by row; an empty result means they agree.
std::string key_mismatch(const Catalog& catalog, const std::vector<std::string_view>& keys) {
    std::string report;
    // Counts how often each key occurs, so one map serves the search for missing, extra and
    // repeated rows.
    std::map<std::string_view, int> seen;
    for (const CatalogEntry& row : catalog) ++seen[row.source];
    const std::set<std::string_view> expected(keys.begin(), keys.end());
    for (std::string_view key : keys) {
        // Walks the key list rather than the map, so missing keys are reported in the order of the
        // list.
        if (!seen.count(key)) report += "missing " + shown(key) + "\n";
    }
    for (const auto& [key, count] : seen) {
        if (!expected.count(key)) report += "extra " + shown(key) + "\n";
        // Independent of the check above: a key that is both unknown and repeated gets two report
        // lines.
        if (count > 1) report += "twice " + shown(key) + "\n";
    }
    // The order is compared only when the keys themselves agree; with a row missing, all rows
    // after it would seem misplaced. Equal sizes also keep catalog[i] within range.
    if (report.empty() && catalog.size() == keys.size()) {
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (catalog[i].source != keys[i]) {
                report += "row " + std::to_string(i + 1) + " is " + shown(catalog[i].source) + ", expected " +
                          shown(keys[i]) + "\n";
                // The first row out of place is enough, since one moved row shifts its neighbours
                // too and would fill the report with consequences.
                break;
            }
        }
    }
    return report;
}

// Bytes are compared one at a time, which is fine for these ASCII characters because they never
// occur inside a longer UTF-8 sequence.
constexpr std::string_view EDGE_BLANKS = " \t\n";

std::string_view leading_blanks(std::string_view text) {
    // A text of blanks only, or an empty one, gives npos; the minimum turns that into the full
    // length, so the whole text counts as leading blanks. For " · версия #" the result is one
    // blank.
    return text.substr(0, std::min(text.find_first_not_of(EDGE_BLANKS), text.size()));
}

std::string_view trailing_blanks(std::string_view text) {
    const std::size_t last = text.find_last_not_of(EDGE_BLANKS);
    // When there is nothing but blanks, the whole text is returned, matching leading_blanks.
    // Otherwise the part after the last other character is taken: "Файлы:\n" gives "\n".
    return last == std::string_view::npos ? text : text.substr(last + 1);
}

// Which lines are empty: keeps line breaks, and blank lines between paragraphs, in place.
std::vector<bool> empty_lines(std::string_view text) {
    // Has one entry for each line, so comparing two patterns also compares the number of line
    // breaks. "a\n\nb" gives false, true, false, and an empty text gives a single true.
    std::vector<bool> pattern;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find('\n', start);
        // A line is empty when its end is where it starts; the last line has no break after it and
        // ends with the text.
        pattern.push_back((end == std::string_view::npos ? text.size() : end) == start);
        if (end == std::string_view::npos) break;
        // When the text ends in a line break, start now equals its size. The next search finds
        // nothing and the round records one last empty line, so a final break shows in the
        // pattern.
        start = end + 1;
    }
    return pattern;
}

// Rows whose translation deliberately moves an edge space.
bool edge_exception(std::string_view code, std::string_view key) {
    // Only the comparison of edges is lifted for these pairs; all other checks still apply. French
    // sets a blank before the colon, as in " : pas encore chargé", and the Italian, Spanish and
    // Portuguese version labels end in a blank after their abbreviation, where the key ends in
    // "#".
    static const std::set<std::pair<std::string_view, std::string_view>> exceptions{
        {"it", " · версия #"},
        {"es", " · версия #"},
        {"pt", " · версия #"},
        {"fr", ": ещё не загружалась"},
        {"fr", ": RAM предел, повторю безопаснее"},
        {"fr", ": нужно "},
    };
    // The inner braces build the pair of language and key. The key must match in full, with its
    // edge blanks, so a reworded key needs its entry here reworded too.
    return exceptions.count({code, key}) > 0;
}

// Counts matches that do not overlap, as each search goes on behind the last match. The token must
// not be empty: the search would then stay at the same place and never end.
std::size_t occurrences(std::string_view text, std::string_view token) {
    std::size_t count = 0;
    for (std::size_t at = text.find(token); at != std::string_view::npos;
         at = text.find(token, at + token.size())) {
        ++count;
    }
    return count;
}

// "{name}" and printf-style "%s"/"%1" markers, as a sorted list.
std::vector<std::string> placeholders(std::string_view text) {
    std::vector<std::string> found;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '{') {
            // An opening brace without a closing one is no placeholder and is passed over.
            const std::size_t close = text.find('}', i);
            if (close != std::string_view::npos) found.emplace_back(text.substr(i, close - i + 1));
        } else if (text[i] == '%' && i + 1 < text.size() &&
                   std::isalnum(static_cast<unsigned char>(text[i + 1]))) {
            // Takes the percent sign and one character after it. A percent sign at the end of the
            // text, or before a blank or punctuation, as in "100 %", is not a marker. "{count} /
            // %1" thus yields "%1" and "{count}".
            found.emplace_back(text.substr(i, 2));
        }
    }
    // Sorting allows a translation to put its markers in another order, while a lost, added or
    // altered marker still makes the lists differ.
    std::sort(found.begin(), found.end());
    return found;
}

// Collects the numbers of a text as strings, so a changed digit or a dropped leading zero shows
// up. "TDT v3 Q8" gives "3" and "8", and "12.03" gives "03" and "12" after sorting.
std::vector<std::string> digit_runs(std::string_view text) {
    std::vector<std::string> runs;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] >= '0' && text[i] <= '9') {
            std::size_t j = i;
            while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
            runs.emplace_back(text.substr(i, j - i));
            // Continues behind the run; otherwise the tail of a longer number would be collected
            // again as numbers of its own.
            i = j;
        } else {
            ++i;
        }
    }
    // As with the placeholders, word order may differ between languages, so only the collection of
    // numbers is compared, repeats included.
    std::sort(runs.begin(), runs.end());
    return runs;
}

// Symbols, commands and the product name: kept as often as the key has them.
constexpr std::string_view KEPT_EXACTLY[] = {
    "●",
    "Ⅱ",
    "■",
    "·",
    "→",
    "—",
    "~",
    "`",
    "Ctrl+S",
    "`ollama pull`",
    "sudo apt install ffmpeg",
    "Tindrel",
    "L/R",
    "RAM/VRAM",
};
// Technical names: still present wherever the key has them (German may hyphenate them).
constexpr std::string_view KEPT_NAMES[] = {
    "STT",   "API", "GGUF",    ".gguf",   "Community-1", "ONNX",      "CUDA",      "GPU",
    "CPU",   "Xet", "Hugging", "Ollama",  "NeMo-Speech", "Parakeet",  "TDT v3 Q8", "HTTP",
    "Range", "URL", "ffmpeg",  "ffprobe", "KV",          "AMD/Intel",
};

// Checks what must survive translation whatever the words are. The expectations are not fatal, so
// one run lists the failures of all rows, and an empty translation is still taken through the
// remaining checks.
void expect_rows_keep_form(std::string_view code, const Catalog& catalog) {
    for (const CatalogEntry& row : catalog) {
        // Names the language, the key and the translation in every failure of this round, since
        // the messages below show only the compared parts.
        SCOPED_TRACE(std::string{code} + " " + shown(row.source) + " -> " + shown(row.translation));
        EXPECT_FALSE(row.translation.empty());
        // Catches Russian text left in a translation, including a single Cyrillic letter that
        // looks just like a Latin one.
        EXPECT_FALSE(has_cyrillic(row.translation));
        if (!edge_exception(code, row.source)) {
            EXPECT_EQ(leading_blanks(row.translation), leading_blanks(row.source));
            EXPECT_EQ(trailing_blanks(row.translation), trailing_blanks(row.source));
        }
        EXPECT_EQ(empty_lines(row.translation), empty_lines(row.source));
        EXPECT_EQ(placeholders(row.translation), placeholders(row.source));
        EXPECT_EQ(digit_runs(row.translation), digit_runs(row.source));
        for (std::string_view token : KEPT_EXACTLY) {
            // Works both ways: a symbol dropped from the translation fails, and so does one that
            // the key does not have.
            EXPECT_EQ(occurrences(row.translation, token), occurrences(row.source, token)) << token;
        }
        for (std::string_view name : KEPT_NAMES) {
            // Looser than the list above. A name in the key has to appear, but may appear more or
            // less often, and a translation may mention a name that the key leaves out.
            if (occurrences(row.source, name) > 0) {
                EXPECT_GT(occurrences(row.translation, name), 0U) << name;
            }
        }
    }
}

// Carries no state of its own. Each test gets one entry of LANGUAGES through GetParam and runs six
// times, by way of the instantiation further down.
class CatalogData : public ::testing::TestWithParam<Language> {};

TEST_P(CatalogData, WholeTextRowsFollowTheKeyListExactly) {
    // Comparing with an empty string, rather than testing for emptiness, prints the whole mismatch
    // report when the test fails.
    EXPECT_EQ(key_mismatch(GetParam().texts(), whole_text_keys()), "");
}

TEST_P(CatalogData, FragmentRowsFollowTheKeyListExactly) {
    EXPECT_EQ(key_mismatch(GetParam().fragments(), fragment_keys()), "");
}

TEST_P(CatalogData, WholeTextTranslationsKeepScriptEdgesAndTokens) {
    expect_rows_keep_form(GetParam().code, GetParam().texts());
}

TEST_P(CatalogData, FragmentTranslationsKeepScriptEdgesAndTokens) {
    expect_rows_keep_form(GetParam().code, GetParam().fragments());
}

// The same Russian text can be looked up as a whole or as a fragment of a longer one, so both ways
// must give the same translation, letter for letter.
TEST_P(CatalogData, KeysInBothCatalogsHaveOneTranslation) {
    std::map<std::string_view, std::string_view> texts;
    // emplace keeps the first row of a repeated key; repeated keys are reported by the key list
    // test.
    for (const CatalogEntry& row : GetParam().texts()) texts.emplace(row.source, row.translation);
    int shared = 0;
    for (const CatalogEntry& row : GetParam().fragments()) {
        auto text = texts.find(row.source);
        // Most fragments have no whole text of the same wording, and there is nothing to compare
        // for them.
        if (text == texts.end()) continue;
        ++shared;
        EXPECT_EQ(row.translation, text->second) << shown(row.source);
    }
    // Makes sure the comparison took place at all: if no key matched, the loop would pass without
    // checking anything. The number goes with the list of row pairs in
    // ElevenKeysAreBothWholeTextsAndFragments, and both have to change together.
    EXPECT_EQ(shared, 11);
}

// A fragment row marked FROM_WHOLE_TEXTS takes all translations of the whole text with its key;
// a row with translations of its own keeps them, and a mark without such a whole text stays empty.
TEST(CatalogTable, MarkedRowsTakeTheTranslationsOfTheirWholeText) {
    // The translations stand in the order of LANGUAGES.
    const CatalogRow whole[] = {
        {"Готово", {"Done", "Fertig", "Terminé", "Fatto", "Listo", "Pronto"}},
        {"Ошибка", {"Error", "Fehler", "Erreur", "Errore", "Error", "Erro"}},
    };
    // The two shared keys stand in the opposite order here, so a lookup by position instead of by
    // key would give the wrong translations.
    const CatalogRow rows[] = {
        {"Ошибка", FROM_WHOLE_TEXTS},
        {"Готово", {"done", "fertig", "terminé", "fatto", "listo", "pronto"}},
        {"Нет такого", FROM_WHOLE_TEXTS},
    };
    const std::vector<CatalogRow> resolved = with_whole_text_translations(whole, rows);
    // Fatal, because the loop below uses the size of one list to index the other.
    ASSERT_EQ(resolved.size(), std::size(rows));
    for (std::size_t i = 0; i < resolved.size(); ++i) EXPECT_EQ(resolved[i].source, rows[i].source);
    EXPECT_EQ(resolved[0].translations, whole[1].translations);
    // The whole text with this key is capitalized and the fragment is not, so a row overwritten by
    // mistake would be noticed.
    EXPECT_EQ(resolved[1].translations, rows[1].translations);
    // The mark has to come through unchanged, so that the row cannot pass for a translated one.
    EXPECT_EQ(resolved[2].translations, FROM_WHOLE_TEXTS);
}

INSTANTIATE_TEST_SUITE_P(AllLanguages, CatalogData, ::testing::ValuesIn(LANGUAGES),
                         [](const ::testing::TestParamInfo<Language>& info) {
                             // Names the runs after the language, such as
                             // AllLanguages/CatalogData.KeysInBothCatalogsHaveOneTranslation/de,
                             // instead of after a bare index. GoogleTest requires these suffixes
                             // to be unique and made of letters, digits or underscores.
                             return std::string{info.param.code};
                         });

TEST(CatalogKeys, KeyListsAreUniqueAndOnlyBackendSttLacksCyrillic) {
    const auto& whole = whole_text_keys();
    const auto& fragments = fragment_keys();
    // The sizes are fixed on purpose: other tests address keys by row number. Adding or removing a
    // key means changing the count here and checking those numbers, as all rows behind the change
    // move.
    ASSERT_EQ(whole.size(), 209U);
    ASSERT_EQ(fragments.size(), 116U);
    // A set drops repeats, so equal sizes mean that no key occurs twice. The comparison of
    // catalogs with the key lists and the count of shared keys build on this.
    EXPECT_EQ(std::set<std::string_view>(whole.begin(), whole.end()).size(), whole.size());
    EXPECT_EQ(std::set<std::string_view>(fragments.begin(), fragments.end()).size(), fragments.size());
    for (std::string_view key : whole) {
        // Compares two truth values and so tests both directions: the one named key must be free
        // of Cyrillic, and each other key must contain some.
        EXPECT_EQ(has_cyrillic(key), key != "Backend STT") << shown(key);
    }
    for (std::string_view key : fragments) EXPECT_TRUE(has_cyrillic(key)) << shown(key);
}

TEST(CatalogKeys, ElevenKeysAreBothWholeTextsAndFragments) {
    const auto& whole = whole_text_keys();
    const auto& fragments = fragment_keys();
    // Row numbers, counted from 1: whole-text row -> fragment row.
    const std::vector<std::pair<std::size_t, std::size_t>> shared{
        {188, 6},   {173, 7},   {189, 8},   {171, 9},   {207, 19},  {137, 103},
        {161, 104}, {187, 105}, {190, 106}, {191, 107}, {192, 108},
    };
    // Both lists are free of repeats, so each fragment key adds 0 or 1 to the sum. The total shows
    // that no shared key is missing from the pairs above; the pairs show that the right rows are
    // shared.
    std::size_t found = 0;
    for (std::string_view key : fragments) {
        found += static_cast<std::size_t>(std::count(whole.begin(), whole.end(), key));
    }
    EXPECT_EQ(found, shared.size());
    // The numbers count from 1 and the lists from 0, so the pair 188 and 6 compares whole[187]
    // with fragments[5].
    for (const auto& [w, f] : shared) EXPECT_EQ(whole[w - 1], fragments[f - 1]);
}

// A recurring Russian term and the word each language renders it with, in the order en, de, fr,
// it, es, pt (matched without regard to case). Every row whose key contains the term uses it.
struct Term {
    // Usually a stem without its first letter, because the search in the key respects case:
    // "аммери" is found in both "Саммери" and "саммери".
    std::string_view russian;
    // Stems where endings vary, so that inflected forms match too. The German "ußerung" leaves out
    // its first letter, so it is found after a capital or a small umlaut. An empty word would
    // exempt the language from the term.
    std::string_view words[6];
    // Full keys, compared exactly, including line breaks and punctuation. An entry exempts its key
    // in all six languages, but only from this one term.
    std::vector<std::string_view> except;  // keys where the word is legitimately another one
};

const std::vector<Term>& terms() {
    // Built on the first call and shared by all later ones.
    static const std::vector<Term> table{
        {"аммери", {"summar", "zusammenfassung", "résum", "riepilogo", "resumen", "resumo"}, {}},
        {"обеседник",
         {"speaker", "sprecher", "intervenant", "interlocutor", "interlocutor", "interlocutor"},
         {}},
        {"еплик", {"utterance", "ußerung", "réplique", "frase", "intervención", "fala"}, {}},
        {"иалог",
         {"dialog", "dialog", "dialogue", "dialog", "diálogo", "diálogo"},
         {"» навсегда?\nТекст, timestamps и voiceprints этого диалога будут удалены."}},
        {"айл", {"file", "datei", "fichier", "file", "archivo", "arquivo"}, {}},
        {"апк", {"folder", "ordner", "dossier", "cartell", "carpeta", "pasta"}, {}},
        {"idle", {"idle", "bereit", "inacti", "inattiv", "inactiv", "inativ"}, {}},
        {"Авто", {"auto", "automati", "automati", "automati", "automátic", "automátic"}, {}},
        // Merging speakers and the summary stage of that name.
        {"бъедин", {"merg", "zusammenführ", "fusion", "uni", "fusi", "mescl"}, {}},
        // The AI model of the summary, in running text (the label "Модель AI" is a short form).
        {"AI-модел",
         {"ai model", "ki-modell", "modèle d’ia", "modello ia", "modelo de ia", "modelo de ia"},
         {}},
    };
    return table;
}

// Keys that speak of fetching a model over the network (the AI model's download failures say
// "загрузить", as the model-download messages do); each language words them with its download term.
constexpr std::string_view DOWNLOAD_KEYS[] = {
    "Загрузка моделей",
    "Не удалось загрузить AI-модель:\n",
    "Ошибка загрузки AI-модели",
    "Загрузка AI",
    "Загрузка модели остановлена; прогресс сохранён",
    "Загрузка AI-модели остановлена; прогресс сохранён",
    "Скачивание AI-модели ",
    "скачивание модели",
};
// Per language (en, de, fr, it, es, pt), the stems of its download noun and verb.
constexpr std::string_view DOWNLOAD_WORDS[][2] = {{"download", "download"},   {"download", "herunterge"},
                                                  {"télécharg", "télécharg"}, {"download", "scaric"},
                                                  {"descarg", "descarg"},     {"download", "baix"}};

// The language is an index into Term::words and DOWNLOAD_WORDS, not a code. The result has one
// line for each row and term that disagree and is empty if the catalog follows the glossary.
std::string term_mismatches(std::size_t language, const Catalog& catalog) {
    std::string report;
    for (const CatalogEntry& row : catalog) {
        // Lowered once per row and then searched for all terms, so a word at the start of a
        // sentence matches as well as one in the middle.
        const std::string translation = core::ascii_lower(row.translation);
        for (const Term& term : terms()) {
            const std::string_view word = term.words[language];
            // The term may stand anywhere in the key. A key with several terms is checked for each
            // of them: one that speaks of both a file and a folder needs both words.
            if (word.empty() || row.source.find(term.russian) == std::string_view::npos) continue;
            if (std::find(term.except.begin(), term.except.end(), row.source) != term.except.end()) continue;
            // The word is lowered in the same way as the translation, so capitals in the table
            // make no difference.
            if (translation.find(core::ascii_lower(word)) == std::string::npos) {
                report += shown(row.source) + " -> " + shown(row.translation) + " lacks " +
                          std::string{word} + "\n";
            }
        }
        // Unlike the terms, these keys must equal the row's source in full, down to the blank at
        // the end of "Скачивание AI-модели ". An entry that matches no row is passed over
        // silently, so a reworded key has to be updated in DOWNLOAD_KEYS too.
        const bool download = std::find(std::begin(DOWNLOAD_KEYS), std::end(DOWNLOAD_KEYS), row.source) !=
                              std::end(DOWNLOAD_KEYS);
        // Either stem is enough: German may say "Download" or "heruntergeladen". Where one stem
        // covers noun and verb, as in French, the table repeats it.
        if (download && translation.find(DOWNLOAD_WORDS[language][0]) == std::string::npos &&
            translation.find(DOWNLOAD_WORDS[language][1]) == std::string::npos) {
            report += shown(row.source) + " -> " + shown(row.translation) + " is not about a download\n";
        }
    }
    return report;
}

// A plain test that goes through the languages itself. It runs in the suite CatalogData, while the
// parameterized tests run in AllLanguages/CatalogData, so a filter on the bare suite name selects
// only the plain ones.
TEST(CatalogData, RecurringTermsAreRenderedAlike) {
    // The position i picks the language and, inside term_mismatches, its words; this is why the
    // order of LANGUAGES has to match those tables.
    for (std::size_t i = 0; i < std::size(LANGUAGES); ++i) {
        SCOPED_TRACE(std::string{LANGUAGES[i].code});
        const std::string texts = term_mismatches(i, LANGUAGES[i].texts());
        const std::string fragments = term_mismatches(i, LANGUAGES[i].fragments());
        // The report is the failure message, so a single run shows all rows that need rewording.
        EXPECT_TRUE(texts.empty()) << texts;
        EXPECT_TRUE(fragments.empty()) << fragments;
    }
}

// One expected translation, addressed by key list, row number and language instead of by its
// Russian key.
struct PrintedRow {
    // True for the list of whole texts, false for the fragments; the same number means a different
    // key in each.
    bool whole_text;
    // Counts from 1 in the key list. A key inserted or removed further up shifts the numbers
    // behind it, and the entries in PRINTED_ROWS must follow.
    std::size_t number;
    // Must be one of the codes in LANGUAGES; any other ends the test at the first assertion.
    std::string_view code;
    // Compared byte for byte, so edge blanks, typographic quotes and apostrophes, and line breaks
    // all count.
    std::string_view translation;
};

// The rows given verbatim for every language; the catalogs must carry them unchanged.
const PrintedRow PRINTED_ROWS[] = {
    {true, 1, "en", "Me"},
    {true, 1, "de", "Ich"},
    {true, 1, "fr", "Moi"},
    {true, 1, "it", "Io"},
    {true, 1, "es", "Yo"},
    {true, 1, "pt", "Eu"},
    {true, 21, "en", "The interface language will change after Tindrel is restarted."},
    {true, 21, "de", "Die Oberflächensprache wird nach einem Neustart von Tindrel geändert."},
    {true, 21, "fr", "La langue de l’interface changera après le redémarrage de Tindrel."},
    {true, 21, "it", "La lingua dell’interfaccia cambierà dopo il riavvio di Tindrel."},
    {true, 21, "es", "El idioma de la interfaz cambiará después de reiniciar Tindrel."},
    {true, 21, "pt", "O idioma da interface será alterado após reiniciar o Tindrel."},
    {true, 29, "en", "Export"},
    {true, 29, "de", "Export"},
    {true, 29, "fr", "Exportation"},
    {true, 29, "it", "Esportazione"},
    {true, 29, "es", "Exportación"},
    {true, 29, "pt", "Exportação"},
    {true, 31, "en", "● Start"},
    {true, 31, "de", "● Start"},
    {true, 31, "fr", "● Démarrer"},
    {true, 31, "it", "● Avvia"},
    {true, 31, "es", "● Iniciar"},
    {true, 31, "pt", "● Iniciar"},
    {true, 32, "en", "Ⅱ Pause"},
    {true, 32, "de", "Ⅱ Pause"},
    {true, 32, "fr", "Ⅱ Pause"},
    {true, 32, "it", "Ⅱ Pausa"},
    {true, 32, "es", "Ⅱ Pausa"},
    {true, 32, "pt", "Ⅱ Pausar"},
    {true, 33, "en", "■ Stop"},
    {true, 33, "de", "■ Stopp"},
    {true, 33, "fr", "■ Arrêter"},
    {true, 33, "it", "■ Ferma"},
    {true, 33, "es", "■ Detener"},
    {true, 33, "pt", "■ Parar"},
    {true, 49, "en", "Speaker"},
    {true, 49, "de", "Sprecher"},
    {true, 49, "fr", "Intervenant"},
    {true, 49, "it", "Interlocutore"},
    {true, 49, "es", "Interlocutor"},
    {true, 49, "pt", "Interlocutor"},
    {true, 64, "en", "Summary: idle"},
    {true, 64, "de", "Zusammenfassung: bereit"},
    {true, 64, "fr", "Résumé : inactif"},
    {true, 64, "it", "Riepilogo: inattivo"},
    {true, 64, "es", "Resumen: inactivo"},
    {true, 64, "pt", "Resumo: inativo"},
    {true, 83, "en", "STT backend"},
    {true, 83, "de", "STT-Backend"},
    {true, 83, "fr", "Backend STT"},
    {true, 83, "it", "Backend STT"},
    {true, 83, "es", "Backend STT"},
    {true, 83, "pt", "Backend STT"},
    {true, 100, "en", " tokens"},
    {true, 100, "de", " Token"},
    {true, 100, "fr", " jetons"},
    {true, 100, "it", " token"},
    {true, 100, "es", " tokens"},
    {true, 100, "pt", " tokens"},
    {true, 128, "en", "Auto (select when preparing)    —"},
    {true, 128, "de", "Automatisch (beim Erstellen auswählen)    —"},
    {true, 128, "fr", "Automatique (choisir lors de la préparation)    —"},
    {true, 128, "it", "Automatico (scegli durante la preparazione)    —"},
    {true, 128, "es", "Automático (seleccionar al preparar)    —"},
    {true, 128, "pt", "Automático (selecionar ao preparar)    —"},
    {true, 131, "en", "Close settings and run `ollama pull` for the selected model"},
    {true, 131, "de", "Einstellungen schließen und `ollama pull` für das ausgewählte Modell ausführen"},
    {true, 131, "fr", "Fermer les paramètres et exécuter `ollama pull` pour le modèle sélectionné"},
    {true, 131, "it", "Chiudi le impostazioni ed esegui `ollama pull` per il modello selezionato"},
    {true, 131, "es", "Cerrar la configuración y ejecutar `ollama pull` para el modelo seleccionado"},
    {true, 131, "pt", "Fechar as configurações e executar `ollama pull` para o modelo selecionado"},
    {true, 138, "en",
     "The selected process count is above the safe recommendation.\nHeavy models may run out of "
     "memory.\nApply settings?"},
    {true, 138, "de",
     "Die gewählte Prozessanzahl liegt über der sicheren Empfehlung.\nBei großen Modellen kann der Speicher "
     "knapp werden.\nEinstellungen übernehmen?"},
    {true, 138, "fr",
     "Le nombre de processus choisi dépasse la recommandation de sécurité.\nLes modèles lourds peuvent "
     "manquer de mémoire.\nAppliquer les paramètres ?"},
    {true, 138, "it",
     "Il numero di processi scelto supera la raccomandazione di sicurezza.\nI modelli pesanti potrebbero "
     "esaurire la memoria.\nApplicare le impostazioni?"},
    {true, 138, "es",
     "El número de procesos seleccionado supera la recomendación segura.\nLos modelos pesados pueden agotar "
     "la memoria.\n¿Aplicar la configuración?"},
    {true, 138, "pt",
     "O número de processos selecionado excede a recomendação segura.\nModelos pesados podem ficar sem "
     "memória.\nAplicar as configurações?"},
    {true, 150, "en", "What do you want to transcribe?"},
    {true, 150, "de", "Was soll transkribiert werden?"},
    {true, 150, "fr", "Que faut-il transcrire ?"},
    {true, 150, "it", "Cosa vuoi trascrivere?"},
    {true, 150, "es", "¿Qué desea transcribir?"},
    {true, 150, "pt", "O que deseja transcrever?"},
    {true, 161, "en",
     "ffmpeg and ffprobe are required for file transcription.\nInstall them with: sudo apt install "
     "ffmpeg\nMissing: "},
    {true, 161, "de",
     "Für die Dateitranskription werden ffmpeg und ffprobe benötigt.\nInstallieren Sie sie mit: sudo apt "
     "install ffmpeg\nNicht gefunden: "},
    {true, 161, "fr",
     "ffmpeg et ffprobe sont requis pour transcrire les fichiers.\nInstallez-les avec : sudo apt install "
     "ffmpeg\nIntrouvable : "},
    {true, 161, "it",
     "Per trascrivere i file sono necessari ffmpeg e ffprobe.\nInstallali con: sudo apt install ffmpeg\nNon "
     "trovato: "},
    {true, 161, "es",
     "Se necesitan ffmpeg y ffprobe para transcribir archivos.\nInstálelos con: sudo apt install ffmpeg\nNo "
     "se encontró: "},
    {true, 161, "pt",
     "ffmpeg e ffprobe são necessários para transcrever arquivos.\nInstale-os com: sudo apt install "
     "ffmpeg\nNão encontrado: "},
    {true, 175, "en",
     "There are unsaved changes. They will be lost if you continue.\n\nSave them with the disk button or "
     "Ctrl+S."},
    {true, 175, "de",
     "Es gibt ungespeicherte Änderungen. Beim Fortfahren gehen sie verloren.\n\nSpeichern Sie sie mit der "
     "Disketten-Schaltfläche oder mit Ctrl+S."},
    {true, 175, "fr",
     "Des modifications ne sont pas enregistrées. Elles seront perdues si vous continuez.\n\nEnregistrez-les "
     "à l’aide du bouton en forme de disquette ou avec Ctrl+S."},
    {true, 175, "it",
     "Sono presenti modifiche non salvate. Se continui andranno perse.\n\nSalvale con il pulsante a forma di "
     "dischetto o con Ctrl+S."},
    {true, 175, "es",
     "Hay cambios sin guardar. Si continúa, se perderán.\n\nGuárdelos con el botón del disquete o con "
     "Ctrl+S."},
    {true, 175, "pt",
     "Há alterações não salvas. Se continuar, elas serão perdidas.\n\nSalve-as com o botão de disquete ou "
     "com Ctrl+S."},
    {false, 2, "en", "Dialog exported"},
    {false, 2, "de", "Dialog exportiert"},
    {false, 2, "fr", "Dialogue exporté"},
    {false, 2, "it", "Dialogo esportato"},
    {false, 2, "es", "Diálogo exportado"},
    {false, 2, "pt", "Diálogo exportado"},
    {false, 4, "en", "Call "},
    {false, 4, "de", "Anruf "},
    {false, 4, "fr", "Appel "},
    {false, 4, "it", "Chiamata "},
    {false, 4, "es", "Llamada "},
    {false, 4, "pt", "Chamada "},
    {false, 5, "en", "Summary exported.\nFiles:\n"},
    {false, 5, "de", "Zusammenfassung exportiert.\nDateien:\n"},
    {false, 5, "fr", "Résumé exporté.\nFichiers :\n"},
    {false, 5, "it", "Riepilogo esportato.\nFile:\n"},
    {false, 5, "es", "Resumen exportado.\nArchivos:\n"},
    {false, 5, "pt", "Resumo exportado.\nArquivos:\n"},
    {false, 11, "en", " · version #"},
    {false, 11, "de", " · Version #"},
    {false, 11, "fr", " · version n°"},
    {false, 11, "it", " · versione n. "},
    {false, 11, "es", " · versión n.º "},
    {false, 11, "pt", " · versão n.º "},
    {false, 22, "en", "idle"},
    {false, 22, "de", "bereit"},
    {false, 22, "fr", "inactif"},
    {false, 22, "it", "inattivo"},
    {false, 22, "es", "en espera"},
    {false, 22, "pt", "aguardando"},
    {false, 27, "en", "Voice analysis"},
    {false, 27, "de", "Sprecheranalyse"},
    {false, 27, "fr", "Analyse des voix"},
    {false, 27, "it", "Analisi delle voci"},
    {false, 27, "es", "Análisis de voces"},
    {false, 27, "pt", "Análise de vozes"},
    {false, 28, "en", "voice analysis"},
    {false, 28, "de", "Sprecheranalyse"},
    {false, 28, "fr", "analyse des voix"},
    {false, 28, "it", "analisi delle voci"},
    {false, 28, "es", "análisis de voces"},
    {false, 28, "pt", "análise de vozes"},
    {false, 55, "en", "Do you want to remove "},
    {false, 55, "de", "Möchten Sie "},
    {false, 55, "fr", "Voulez-vous supprimer "},
    {false, 55, "it", "Vuoi eliminare "},
    {false, 55, "es", "¿Desea eliminar "},
    {false, 55, "pt", "Deseja remover "},
    {false, 56, "en", " speakers, are you sure?"},
    {false, 56, "de", " Sprecher entfernen? Sind Sie sicher?"},
    {false, 56, "fr", " intervenants ? Êtes-vous sûr ?"},
    {false, 56, "it", " interlocutori? Sei sicuro?"},
    {false, 56, "es", " interlocutores? ¿Está seguro?"},
    {false, 56, "pt", " interlocutores? Tem certeza?"},
    {false, 57, "en", "Delete dialog “"},
    {false, 57, "de", "Dialog „"},
    {false, 57, "fr", "Supprimer définitivement le dialogue «"},
    {false, 57, "it", "Eliminare definitivamente il dialogo «"},
    {false, 57, "es", "¿Eliminar el diálogo «"},
    {false, 57, "pt", "Excluir o diálogo «"},
    {false, 58, "en", "” permanently?\nIts text, timestamps, and voiceprints will be deleted."},
    {false, 58, "de",
     "“ dauerhaft löschen?\nText, Zeitstempel und Voiceprints dieses Dialogs werden gelöscht."},
    {false, 58, "fr",
     "» ?\nLe texte, les horodatages et les empreintes vocales de ce dialogue seront supprimés."},
    {false, 58, "it", "»?\nIl testo, i timestamp e le impronte vocali del dialogo saranno eliminati."},
    {false, 58, "es",
     "» permanentemente?\nSe eliminarán el texto, las marcas de tiempo y las huellas de voz del diálogo."},
    {false, 58, "pt",
     "» permanentemente?\nO texto, os timestamps e as impressões vocais desse diálogo serão excluídos."},
    {false, 63, "en", ": not loaded yet"},
    {false, 63, "de", ": noch nicht geladen"},
    {false, 63, "fr", " : pas encore chargé"},
    {false, 63, "it", ": non ancora caricato"},
    {false, 63, "es", ": aún no se ha cargado"},
    {false, 63, "pt", ": ainda não foi carregado"},
    {false, 80, "en", " done"},
    {false, 80, "de", " abgeschlossen"},
    {false, 80, "fr", " terminé"},
    {false, 80, "it", " completato"},
    {false, 80, "es", " completado"},
    {false, 80, "pt", " concluído"},
    {false, 81, "en", " ready"},
    {false, 81, "de", " bereit"},
    {false, 81, "fr", " prêt"},
    {false, 81, "it", " pronto"},
    {false, 81, "es", " lista"},
    {false, 81, "pt", " pronta"},
    {false, 86, "en", " file(s)"},
    {false, 86, "de", " Datei(en)"},
    {false, 86, "fr", " fichier(s)"},
    {false, 86, "it", " file"},
    {false, 86, "es", " archivo(s)"},
    {false, 86, "pt", " arquivo(s)"},
    {false, 89, "en", "\n...and "},
    {false, 89, "de", "\n...und weitere "},
    {false, 89, "fr", "\n...et encore "},
    {false, 89, "it", "\n...e altre "},
    {false, 89, "es", "\n...y otras "},
    {false, 89, "pt", "\n...e mais "},
    {false, 90, "en", "\n...and "},
    {false, 90, "de", "\n...und weitere "},
    {false, 90, "fr", "\n...et encore "},
    {false, 90, "it", "\n...e altre "},
    {false, 90, "es", "\n...y otras "},
    {false, 90, "pt", "\n...e mais "},
    {false, 100, "en", "RAM limit found: workers "},
    {false, 100, "de", "RAM-Grenze gefunden: Worker "},
    {false, 100, "fr", "Limite RAM trouvée : workers "},
    {false, 100, "it", "Limite RAM rilevato: worker "},
    {false, 100, "es", "Límite de RAM detectado: workers "},
    {false, 100, "pt", "Limite de RAM detectado: workers "},
    {false, 102, "en", ": RAM limit; retrying safely"},
    {false, 102, "de", ": RAM-Grenze; sicherer neuer Versuch"},
    {false, 102, "fr", " : limite RAM, nouvelle tentative plus sûre"},
    {false, 102, "it", ": limite RAM, nuovo tentativo più sicuro"},
    {false, 102, "es", ": límite de RAM; reintentando de forma segura"},
    {false, 102, "pt", ": limite de RAM; tentando novamente com segurança"},
};

TEST(CatalogData, PrintedRowsAreKeptExactly) {
    for (const PrintedRow& row : PRINTED_ROWS) {
        // Goes by the code, so the printed rows do not depend on the order of LANGUAGES.
        const auto language = std::find_if(std::begin(LANGUAGES), std::end(LANGUAGES),
                                           [&](const Language& l) { return l.code == row.code; });
        // Fatal, since the iterator is dereferenced in the next step; the same holds for the entry
        // found further down.
        ASSERT_NE(language, std::end(LANGUAGES));
        // Both calls return a new catalog, and binding the result to a const reference keeps it
        // alive until the end of this round, which the iterator into it needs.
        const Catalog& catalog = row.whole_text ? language->texts() : language->fragments();
        const auto& keys = row.whole_text ? whole_text_keys() : fragment_keys();
        // Number 21 of the whole texts reads element 20. The numbers must lie between 1 and the
        // size of the list, as the access itself checks nothing.
        const std::string_view key = keys[row.number - 1];
        // Searches by key and not by row number, so a catalog whose rows are merely out of order
        // still passes here; the order is a matter for the key list tests.
        const auto entry = std::find_if(catalog.begin(), catalog.end(),
                                        [&](const CatalogEntry& e) { return e.source == key; });
        // Gives language, list and number, for example "de whole text 161", which is how the entry
        // can be found again in PRINTED_ROWS.
        SCOPED_TRACE(std::string{row.code} + (row.whole_text ? " whole text " : " fragment ") +
                     std::to_string(row.number));
        ASSERT_NE(entry, catalog.end());
        EXPECT_EQ(entry->translation, row.translation);
    }
}

}  // namespace
}  // namespace tindrel::i18n
