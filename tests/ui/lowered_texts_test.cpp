// The search's kept forms of the texts: the same occurrences as a search from scratch, also for
// texts whose lowering changes their length, and a text that changed under its id is searched in
// its new words.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/chat/lowered_texts.h"
#include "ui/chat/search_highlight.h"

namespace tindrel::ui {
namespace {

TEST(LoweredTexts, FindsWhatASearchFromScratchFinds) {
    const std::vector<std::string> texts{"Договор подписан, договор", "АБ аб", "İstanbul İ", "Straße STRASSE",
                                         "emoji 😀 ok 😀", "e\u0301te", "aaaa", "plain words", ""};
    const std::vector<std::string> queries{"договор", "аб", "i̇", "i", "ß", "😀", "\u0301", "aa", "xyzzy", "S", " "};
    LoweredTexts kept;
    for (int pass = 0; pass < 2; ++pass) {  // the second pass reads the kept forms
        for (std::size_t id = 0; id < texts.size(); ++id) {
            for (const std::string& query : queries) {
                const QString q = QString::fromStdString(query);
                EXPECT_EQ(kept.find(static_cast<std::int64_t>(id), texts[id], q.toLower()),
                          find_query_ranges(QString::fromStdString(texts[id]), q))
                    << texts[id] << " / " << query << " / pass " << pass;
            }
        }
    }
}

TEST(LoweredTexts, AnEditedTextIsSearchedInItsNewWords) {
    LoweredTexts kept;
    EXPECT_EQ(kept.find(5, "Номер 4321", QStringLiteral("номер")), (std::vector<TextRange>{{0, 5}}));
    EXPECT_TRUE(kept.find(5, "Номер 4321", QStringLiteral("договор")).empty());
    // The same id with another text: the old forms must not answer.
    EXPECT_EQ(kept.find(5, "Новый договор", QStringLiteral("договор")), (std::vector<TextRange>{{6, 13}}));
    EXPECT_TRUE(kept.find(5, "Новый договор", QStringLiteral("номер")).empty());
    // Forgetting the forms of texts that left the view keeps the answers right.
    for (std::int64_t id = 100; id < 200; ++id) kept.find(id, "другой текст", QStringLiteral("текст"));
    kept.keep_for(1);
    EXPECT_EQ(kept.find(5, "Новый договор", QStringLiteral("новый")), (std::vector<TextRange>{{0, 5}}));
}

}  // namespace
}  // namespace tindrel::ui
