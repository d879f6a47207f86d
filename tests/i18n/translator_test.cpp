// Behaviour of the interface translator: exact matches, the fragment pass and the English fallback.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.h"
#include "i18n/catalog_registry.h"
#include "i18n/interface_translator.h"
#include "i18n/translation_rule.h"
#include "i18n/whole_text_keys.h"

namespace tindrel::i18n {
namespace {

constexpr std::string_view ALL_CODES[] = {"en", "de", "fr", "it", "es", "pt"};

struct Case {
    std::string_view language;
    std::string_view value;
    std::string_view expected;
};

TEST(InterfaceTranslator, TranslatesComposedAndWholeTexts) {
    const Case cases[] = {
        // An exact whole text wins; the same words inside a composed text go through fragments.
        {"en", "Саммери сохранено", "Summary saved"},
        {"en", "Саммери сохранено: 3 файл(ов)", "Summary saved: 3 file(s)"},
        {"en", "Диалог сохранён: 2 файл(ов)", "Dialog exported: 2 file(s)"},
        {"it", "Диалог сохранён: 2 файл(ов)", "Dialogo esportato: 2 file"},
        // Case is never folded: a whole text and a fragment of different case.
        {"en", "Ожидание", "Idle"},
        {"en", "Вход: ожидание", "Input: idle"},
        {"de", "Выход: голос 40% · речь", "Ausgang: Stimme 40% · Sprache"},
        // Separate keys that differ by a final full stop; one space more is no key at all.
        {"en", "Саммери остановлено", "Summary stopped"},
        {"en", "Саммери остановлено.", "Summary stopped."},
        {"en", "Саммери остановлено ", "Саммери остановлено "},
        {"en", " Саммери остановлено", " Саммери остановлено"},
        // Every occurrence of a fragment is replaced.
        {"en", "голос, голос и голос", "voice, voice и voice"},
        // Longest first: the long forms are not broken by the short ones inside them.
        {"en", "Импорт завершен с предупреждениями:\nfile.wav", "Import finished with warnings:\nfile.wav"},
        {"en", "Импорт завершен", "Import finished"},
        {"en", "Импорт 3/10: a.wav", "Import 3/10: a.wav"},
        {"en", "Обработка: Анализ голосов 40% · голос", "Processing: Voice analysis 40% · voice"},
        {"de", "Обработка: анализ голосов", "Verarbeitung: Sprecheranalyse"},
        {"en", "AI-модель готова: Qwen", "AI model ready: Qwen"},
        {"en", "Qwen требует примерно 4 GB", "Qwen requires about 4 GB"},
        // The disk-space messages of model downloads, with their sizes.
        {"en", "Недостаточно места на диске для model.bin: нужно 20.0 ГБ, свободно 64.0 МБ.",
         "Not enough disk space for model.bin: needs 20.0 GB, free 64.0 MB."},
        {"fr", "Закончилось место на диске (/data/models): для model.bin нужно ещё 3.5 МБ, свободно 0.0 МБ.",
         "Le disque est plein (/data/models) : model.bin a encore besoin de 3.5 Mo, libre 0.0 Mo."},
        // Confirmations whose languages move words across the number.
        {"de", "Вы хотите удалить 3 собеседников, вы уверены?",
         "Möchten Sie 3 Sprecher entfernen? Sind Sie sicher?"},
        {"es", "Вы хотите удалить 3 собеседников, вы уверены?",
         "¿Desea eliminar 3 interlocutores? ¿Está seguro?"},
        {"en", "Вы хотите удалить 3 собеседников, вы уверены?",
         "Do you want to remove 3 speakers, are you sure?"},
        // A fragment inside user text embedded in a composed message is translated too.
        {"en",
         "Удалить диалог «Созвон 12.03 10:15» навсегда?\nТекст, timestamps и voiceprints этого "
         "диалога будут удалены.",
         "Delete dialog “Call 12.03 10:15” permanently?\nIts text, timestamps, and voiceprints "
         "will be deleted."},
        {"fr",
         "Удалить диалог «Созвон 12.03 10:15» навсегда?\nТекст, timestamps и voiceprints этого "
         "диалога будут удалены.",
         "Supprimer définitivement le dialogue «Appel 12.03 10:15» ?\nLe texte, les horodatages "
         "et les empreintes vocales de ce dialogue seront supprimés."},
        // The version marker: French joins the number, Italian keeps a space before it.
        {"fr", "Саммери: Созвон 01.02 09:30 · версия #2", "Résumé : Appel 01.02 09:30 · version n°2"},
        {"it", "Саммери: Созвон 01.02 09:30 · версия #2", "Riepilogo: Chiamata 01.02 09:30 · versione n. 2"},
        // Both spellings of the cut-list ending.
        {"de", "a.txt\n...и ещё 4", "a.txt\n...und weitere 4"},
        {"de", "a.txt\n...и еще 4", "a.txt\n...und weitere 4"},
        {"en", "RAM предел найден: workers 2, продолжаю безопасно",
         "RAM limit found: workers 2, continuing safely"},
        {"fr", "a.wav turn 3: RAM предел, повторю безопаснее",
         "a.wav turn 3 : limite RAM, nouvelle tentative plus sûre"},
        {"en",
         "Для распознавания файлов нужны ffmpeg и ffprobe.\nУстановите их командой: sudo apt "
         "install ffmpeg\nСейчас не найдено: ffprobe",
         "ffmpeg and ffprobe are required for file transcription.\nInstall them with: sudo apt "
         "install ffmpeg\nMissing: ffprobe"},
        // A text only partly covered comes out mixed; the uncovered Russian stays.
        {"en", "Остановите текущую операцию перед загрузкой AI-модели.",
         "Stop the current operation before загрузкой AI-модели."},
        {"en", "Готово · 12 фраз", "Готово · 12 utterances"},
        // Texts without Cyrillic letters stay, apart from the one key that has none.
        {"en", "Backend STT", "STT backend"},
        {"de", "Backend STT", "STT-Backend"},
        {"fr", "Backend STT", "Backend STT"},
        {"pt", "Backend STT", "Backend STT"},
        {"de", "Whisper large-v3 · 12.5 GB", "Whisper large-v3 · 12.5 GB"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(InterfaceTranslator(std::string{c.language}).text(c.value), c.expected)
            << c.language << ": " << c.value;
    }
}

TEST(InterfaceTranslator, LeavesTextsAloneWithoutCatalogs) {
    for (std::string_view language : {"ru", "system", "xx", "EN", ""}) {
        const InterfaceTranslator translator{std::string{language}};
        for (std::string_view key : whole_text_keys()) EXPECT_EQ(translator.text(key), key);
        EXPECT_EQ(translator.text("Вход: ожидание"), "Вход: ожидание");
    }
    for (std::string_view language : ALL_CODES) {
        EXPECT_EQ(InterfaceTranslator(std::string{language}).text(""), "");
    }
}

TEST(InterfaceTranslator, EqualityFollowsTheLanguage) {
    EXPECT_EQ(InterfaceTranslator("de"), InterfaceTranslator(std::string{"de"}));
    EXPECT_FALSE(InterfaceTranslator("de") == InterfaceTranslator("fr"));
    EXPECT_EQ(InterfaceTranslator("pt").language(), "pt");
}

TEST(InterfaceTranslator, EveryWholeTextIsFoundInEveryLanguage) {
    for (std::string_view language : ALL_CODES) {
        const LanguageCatalogs* catalogs = language_catalogs(language);
        ASSERT_NE(catalogs, nullptr) << language;
        const InterfaceTranslator translator{std::string{language}};
        for (std::string_view key : whole_text_keys()) {
            const auto entry = catalogs->texts.find(key);
            ASSERT_NE(entry, catalogs->texts.end()) << language << ": " << key;
            EXPECT_EQ(translator.text(key), entry->second) << language << ": " << key;
        }
    }
}

// The window translates widget texts again on every walk: a translated text must not change.
TEST(InterfaceTranslator, TranslatedTextsAreStableUnderTranslation) {
    for (std::string_view language : ALL_CODES) {
        const InterfaceTranslator translator{std::string{language}};
        const LanguageCatalogs* catalogs = language_catalogs(language);
        ASSERT_NE(catalogs, nullptr);
        for (const auto& [key, translation] : catalogs->texts) {
            EXPECT_EQ(translator.text(translation), translation) << language << ": " << key;
        }
        for (const CatalogEntry& fragment : catalogs->fragments) {
            EXPECT_EQ(translator.text(fragment.translation), fragment.translation)
                << language << ": " << fragment.source;
        }
    }
}

// No fragment key is free of Cyrillic letters, so a translation of any language passes through
// every translator unchanged; the only exception is the whole-text key "Backend STT", which some
// languages keep as their translation.
TEST(InterfaceTranslator, TranslationsOfAnyLanguageAreStableInEveryLanguage) {
    for (std::string_view from : ALL_CODES) {
        const LanguageCatalogs* catalogs = language_catalogs(from);
        ASSERT_NE(catalogs, nullptr);
        std::vector<std::string_view> shown;
        for (const auto& entry : catalogs->texts) shown.push_back(entry.second);
        for (const CatalogEntry& fragment : catalogs->fragments) shown.push_back(fragment.translation);
        for (std::string_view to : ALL_CODES) {
            const InterfaceTranslator translator{std::string{to}};
            for (std::string_view text : shown) {
                if (text == "Backend STT") continue;
                EXPECT_EQ(translator.text(text), text) << from << " text in " << to;
            }
        }
    }
}

std::size_t position(const std::vector<CatalogEntry>& fragments, std::string_view key) {
    const auto it = std::find_if(fragments.begin(), fragments.end(),
                                 [key](const CatalogEntry& e) { return e.source == key; });
    return static_cast<std::size_t>(it - fragments.begin());
}

TEST(FragmentOrder, LongerKeysComeFirstAndTiesKeepCatalogOrder) {
    const std::vector<std::vector<std::string_view>> chains{
        {"Импорт завершен с предупреждениями:\n", "Импорт завершен", "Импорт "},
        {"Анализ голосов", "голос"},
        {"анализ голосов", "голос"},
        {" требует примерно ", " примерно ", "примерно "},
        {"AI-модель готова: ", "модель готова", " готова"},
        {"Саммери сохранено.\nФайлы:\n", "Саммери сохранено"},
        {"\n...и ещё ", "\n...и еще "},  // equal length: catalog order
    };
    std::vector<std::string_view> reference;
    for (std::string_view language : ALL_CODES) {
        const LanguageCatalogs* catalogs = language_catalogs(language);
        ASSERT_NE(catalogs, nullptr);
        const auto& fragments = catalogs->fragments;
        ASSERT_EQ(fragments.size(), 116U) << language;
        for (std::size_t i = 1; i < fragments.size(); ++i) {
            EXPECT_GE(code_point_count(fragments[i - 1].source), code_point_count(fragments[i].source));
        }
        for (const auto& chain : chains) {
            for (std::size_t i = 1; i < chain.size(); ++i) {
                EXPECT_LT(position(fragments, chain[i - 1]), position(fragments, chain[i]))
                    << language << ": " << chain[i - 1] << " / " << chain[i];
            }
        }
        // All six languages apply their fragments in one order, since it depends on the keys.
        std::vector<std::string_view> order;
        for (const CatalogEntry& e : fragments) order.push_back(e.source);
        if (reference.empty()) reference = order;
        EXPECT_EQ(order, reference) << language;
    }
}

TEST(FragmentOrder, CountsCodePointsNotBytes) {
    // "ёё" is four bytes but two characters; "abc" must come first.
    const Catalog rows{{"ёё", "x"}, {"abc", "y"}, {"ab", "z"}, {"ёж", "w"}};
    const auto ordered = fragments_in_application_order(rows);
    ASSERT_EQ(ordered.size(), 4U);
    EXPECT_EQ(ordered[0].source, "abc");
    EXPECT_EQ(ordered[1].source, "ёё");
    EXPECT_EQ(ordered[2].source, "ab");
    EXPECT_EQ(ordered[3].source, "ёж");
}

// The rule itself, on small catalogs that show each clause.
LanguageCatalogs catalogs(std::vector<std::pair<std::string_view, std::string_view>> texts,
                          Catalog fragments) {
    LanguageCatalogs result;
    for (const auto& [key, value] : texts) result.texts.emplace(key, value);
    result.fragments = fragments_in_application_order(fragments);
    return result;
}

TEST(TranslationRule, AppliesEachClauseInItsOrder) {
    const LanguageCatalogs english =
        catalogs({{"Да", "Yes"}, {"Ключ", "Key"}}, {{"кот", "cat"}, {"пёс", "dog"}, {"дом", "house"}});
    const LanguageCatalogs own =
        catalogs({{"Да", "Ja"}, {"Как есть", "Как есть"}}, {{"кот", "Katze"}, {"кошка", "Kätzchen"}});
    const Case cases[] = {
        {"", "Да", "Ja"},                         // own entry first
        {"", "Ключ", "Key"},                      // English entry when the own one is missing
        {"", "Как есть", "Как есть"},             // found although unchanged: no fragment pass
        {"", "кошка и кот", "Kätzchen и Katze"},  // longest first
        {"", "кот и пёс", "Katze и пёс"},         // own fragments changed it: no English completion
        {"", "пёс и дом", "dog и house"},         // own fragments changed nothing: English pass
        {"", "кот-кот", "Katze-Katze"},           // plain substring match, every occurrence
        {"", "Да ", "Да "},                       // exact keys only
    };
    for (const Case& c : cases) {
        EXPECT_EQ(translate_with_catalogs(c.value, own, &english), c.expected) << c.value;
    }
    EXPECT_EQ(translate_with_catalogs("Ключ пёс", english, nullptr), "Ключ dog");
}

TEST(TranslationRule, ReplacementsDoNotOverlapOrRescanTheirOwnOutput) {
    // "aa" in "aaa": one match at the left, the rest stays.
    EXPECT_EQ(apply_fragments("aaa", {{"aa", "b"}}), "ba");
    // A translation that contains its key is not searched again by the same pair.
    EXPECT_EQ(apply_fragments("ab ab", {{"ab", "abab"}}), "abab abab");
    // A later pair works on the result of the earlier ones.
    EXPECT_EQ(apply_fragments("xyz", {{"xy", "z"}, {"zz", "w"}}), "w");
}

}  // namespace
}  // namespace tindrel::i18n
