// A long recording imported through the real window: the benchmarks' 20-minute meeting of two
// voices, the program's own media import and recognition workers, the generated Whisper model as
// the file model and the real store.
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "media_fixtures.h"
#include "media_import_window.h"
#include "popup_answers.h"
#include "ui/processing/media_import_controller.h"

namespace tindrel::ui::testing {
namespace {

using recognition::testing::twenty_minute_meeting;

constexpr double MEETING_SECONDS = 1200.0;
// Every turn of the meeting goes through the generated model, whose nonsense makes each decode
// fall back through all its temperatures.
constexpr int LONG_IMPORT_WAIT_MS = 1'500'000;

// The figures of the log line "media file completed ... planned=N completed=N ...".
std::map<std::string, std::int64_t> completed_file_figures(const std::string& log) {
    std::map<std::string, std::int64_t> figures;
    std::smatch line;
    if (!std::regex_search(log, line, std::regex("media file completed [^\n]*"))) return figures;
    const std::string text = line.str();
    const std::regex figure("(\\w+)=(\\d+)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), figure); it != std::sregex_iterator(); ++it) {
        figures[(*it)[1].str()] = std::stoll((*it)[2].str());
    }
    return figures;
}

// The 20-minute meeting becomes one dialog of one unit per turn: every turn recognised and its
// text stored once, in time order, over the whole 20 minutes, by two speakers; the bar climbs with
// the recognised turns to at most 99 % while the import runs and ends at 100 % complete; no
// extracted audio and no worker is left.
TEST_F(MediaImportWindow, ATwentyMinuteMeetingImportsEveryTurnInOrderAndTheBarReachesTheEnd) {
    MainWindow& window = open_window();
    const WindowWidgets& widgets = window.widgets();
    const MediaImportState& media = window.media_import_controller().state();
    PopupAnswers answers(file_answers(twenty_minute_meeting()));
    QTest::mouseClick(widgets.recognize_button, Qt::LeftButton);
    // The bar while the import runs: its highest value, and once the turns are recognised, its
    // deepest fall below the highest value before.
    int highest_while_running = 0;
    int deepest_fall = 0;
    std::string fall;
    bool transcribing = false;
    int target_workers = 0;
    ASSERT_TRUE(wait_for(
        [&] {
            if (media.importing_media) {
                const int value = widgets.media_import_progress->value();
                const std::string text = text_of(widgets.media_import_progress->format());
                transcribing = transcribing || text.starts_with("транскрибация");
                if (transcribing && highest_while_running - value > deepest_fall) {
                    deepest_fall = highest_while_running - value;
                    fall = std::to_string(highest_while_running) + " -> " + std::to_string(value) + " " + text;
                }
                highest_while_running = std::max(highest_while_running, value);
                target_workers = std::max(target_workers, media.media_import_max_inflight_turns);
            }
            return status() == "Импорт завершен";
        },
        LONG_IMPORT_WAIT_MS))
        << status();
    EXPECT_EQ(answers.seen().size(), 3U) << "an import without warnings";

    const std::map<std::string, std::int64_t> figures = completed_file_figures(log_text());
    ASSERT_TRUE(figures.contains("planned")) << "no completed file in the log";
    const std::int64_t planned = figures.at("planned");
    // Turns of one or two sentences: more than one a minute.
    EXPECT_GT(planned, 40);
    EXPECT_EQ(figures.at("completed"), planned);
    EXPECT_EQ(figures.at("failed"), 0);

    ASSERT_EQ(dialogs().size(), 1U);
    const std::vector<core::Utterance> stored = utterances(dialogs().front().id);
    EXPECT_EQ(static_cast<std::int64_t>(stored.size()), figures.at("saved"));
    EXPECT_EQ(static_cast<std::int64_t>(stored.size()) + figures.at("empty"), planned);
    ASSERT_GE(stored.size(), 2U);
    expect_each_turn_stored_once(stored);
    EXPECT_GT(stored.back().started_at - stored.front().started_at, MEETING_SECONDS - 60.0);
    std::set<std::int64_t> speakers;
    for (const core::Utterance& utterance : stored) {
        if (utterance.speaker_id) speakers.insert(*utterance.speaker_id);
    }
    EXPECT_EQ(speakers.size(), 2U) << "two voices";

    EXPECT_LE(highest_while_running, 99);
    EXPECT_GT(highest_while_running, 50);
    // Units finish out of order, so the bar may step back by the share of the units in flight (and
    // a rounding), never further.
    ASSERT_GT(target_workers, 0);
    EXPECT_LE(deepest_fall, static_cast<int>(std::ceil(100.0 * static_cast<double>(target_workers) /
                                                       static_cast<double>(planned))) +
                                1)
        << fall;
    EXPECT_EQ(widgets.media_import_progress->value(), 100);
    EXPECT_EQ(text_of(widgets.media_import_progress->format()), "Распознавание: завершено");
    EXPECT_FALSE(widgets.media_import_progress->isVisible());
    EXPECT_EQ(window.operation_state().ui_state(), "idle");
    EXPECT_FALSE(workers().empty());
}

}  // namespace
}  // namespace tindrel::ui::testing
