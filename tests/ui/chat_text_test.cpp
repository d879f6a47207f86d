// The chat's texts without a window: the transcript's order, finding a search text, the marked
// rich text of a bubble and the shown speaker names.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/chat/chat_model.h"
#include "ui/chat/search_highlight.h"
#include "ui/chat/speaker_names.h"
#include "ui/internal/qt_text.h"

namespace tindrel::ui {
namespace {

using internal::qt_text;
using internal::std_text;

core::Utterance at(std::int64_t id, double started_at) {
    core::Utterance utterance;
    utterance.id = id;
    utterance.started_at = started_at;
    return utterance;
}

std::vector<std::int64_t> ids(const ChatTranscript& chat) {
    std::vector<std::int64_t> result;
    for (const core::Utterance& utterance : chat.utterances) result.push_back(utterance.id);
    return result;
}

TEST(ChatTranscriptOrder, KeepsStartTimeThenIdThroughLoadAppendAndReplace) {
    ChatTranscript chat;
    chat.load({at(7, 30.0), at(3, 10.0), at(9, 10.0), at(1, 20.0), at(2, 10.0)});
    EXPECT_EQ(ids(chat), (std::vector<std::int64_t>{2, 3, 9, 1, 7}));

    // A late result that started earlier goes to its sorted place; its index is returned.
    EXPECT_EQ(chat.append(at(5, 15.0)), 3u);
    EXPECT_EQ(chat.append(at(4, 10.0)), 2u);  // between ids 3 and 9 of the same start
    EXPECT_EQ(chat.append(at(20, 99.0)), 7u);
    EXPECT_EQ(ids(chat), (std::vector<std::int64_t>{2, 3, 4, 9, 5, 1, 7, 20}));

    core::Utterance edited = at(9, 10.0);
    edited.text = "исправлено";
    EXPECT_TRUE(chat.replace(edited));
    EXPECT_EQ(chat.utterances[3].text, "исправлено");
    EXPECT_FALSE(chat.replace(at(404, 1.0)));
    EXPECT_EQ(chat.index_of(5), 4u);
    EXPECT_EQ(chat.index_of(404), std::nullopt);
    EXPECT_EQ(alignment_for_source(core::Source::self), ChatAlignment::right);
    EXPECT_EQ(alignment_for_source(core::Source::remote), ChatAlignment::left);
}

TEST(ChatSearchRanges, CaseInsensitiveNonOverlappingInCodePointsOfTheText) {
    struct Case {
        std::string text;
        std::string query;
        std::vector<TextRange> ranges;
    };
    const std::vector<Case> cases{
        {"aaaa", "aa", {{0, 2}, {2, 4}}},
        {"aaa", "aa", {{0, 2}}},
        {"АБ аб", "аб", {{0, 2}, {3, 5}}},
        {"Привет", "", {}},
        {"Привет", "пока", {}},
        {" a  a ", " a", {{0, 2}, {3, 5}}},
        // Lower-casing İ gives two code points; the offsets still count the text's own letters.
        {"İİ Straße", "straße", {{3, 9}}},
        // A letter outside the basic plane is one character.
        {"😀ab😀AB", "ab", {{1, 3}, {4, 6}}},
    };
    for (const Case& each : cases) {
        EXPECT_EQ(find_query_ranges(qt_text(each.text), qt_text(each.query)), each.ranges)
            << "\"" << each.text << "\" / \"" << each.query << "\"";
    }
}

TEST(ChatSearchHighlight, MarksEachRangeAndEscapesEveryPieceOfTheText) {
    EXPECT_EQ(std_text(escape_bubble_html(qt_text("<b>\"Tom\" & 'Jerry'</b>\nok"))),
              "&lt;b&gt;&quot;Tom&quot; &amp; &#x27;Jerry&#x27;&lt;/b&gt;<br>ok");

    const QString text = qt_text("<аб> & АБ\nаб");
    const std::vector<TextRange> ranges = find_query_ranges(text, qt_text("аб"));
    ASSERT_EQ(ranges.size(), 3u);
    const std::string active = "<span style=\"background-color:#fb923c;color:#111827;border-radius:3px;\">";
    const std::string other = "<span style=\"background-color:#fde047;color:#111827;border-radius:3px;\">";
    EXPECT_EQ(std_text(highlighted_text_html(text, ranges, 7)),
              "&lt;" + other + "аб</span>&gt; &amp; " + active + "АБ</span><br>" + other + "аб</span>");
    EXPECT_EQ(std_text(highlighted_text_html(text, ranges, std::nullopt)),
              "&lt;" + other + "аб</span>&gt; &amp; " + other + "АБ</span><br>" + other + "аб</span>");
    // Past a letter outside the basic plane, the pieces are cut at the right places.
    const QString wide = qt_text("😀x<");
    EXPECT_EQ(std_text(highlighted_text_html(wide, find_query_ranges(wide, qt_text("X")), 1)),
              "😀" + active + "x</span>&lt;");
}

TEST(ChatSpeakerNames, DefaultNamesShowTheTranslatedWordOthersAsStored) {
    const Translate english = [](std::string_view text) {
        return text == "Собеседник" ? QStringLiteral("Speaker") : qt_text(text);
    };
    const std::vector<std::pair<std::string, std::string>> cases{
        {"Собеседник_12", "Speaker_12"},
        {"Собеседник_", "Speaker_"},
        {"Собеседник_Анна", "Speaker_Анна"},
        {"Собеседник", "Собеседник"},
        {"Собеседник 3", "Собеседник 3"},
        {"Анна", "Анна"},
        {"<b>Собеседник_1</b>", "<b>Собеседник_1</b>"},
    };
    for (const auto& [stored, shown] : cases) {
        EXPECT_EQ(std_text(localized_speaker_name(stored, english)), shown) << stored;
    }
    EXPECT_EQ(std_text(localized_speaker_name("Собеседник_3", {})), "Собеседник_3");
}

}  // namespace
}  // namespace tindrel::ui
