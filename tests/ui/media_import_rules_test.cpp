// The import's pure rules: dialog titles and item names from stream plans, the stream prompt's
// answers, the import bar's weighted value, and the adaptive worker limit with its memory tests.
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/text.h"
#include "support/local_zone.h"
#include "ui/processing/media_adaptive_workers.h"
#include "ui/processing/media_import_names.h"
#include "ui/processing/media_import_progress.h"

namespace tindrel::ui {
namespace {

using recognition::AudioStreamInfo;
using ::testing::ElementsAre;

// 14.12.2026 06:05:00 UTC.
constexpr double DECEMBER_14 = 1797228300.0;

// A base of nothing but blanks counts as empty, and both give the stand-by word "Импорт". Blanks
// are trimmed at the ends alone, and a slash stays, since a title, unlike a file name, can hold
// one.
TEST(MediaImportNames, TitlesTrimTheBaseAndShowTheLocalTime) {
    // POSIX counts the offset as what must be added to local time to reach UTC, so the minus sign
    // lies east. 06:05 UTC then reads 09:05, and a title built from the UTC time would fail here.
    const tindrel::testing::LocalZone zone("XYZ-3");  // three hours east of UTC
    struct Case {
        std::string base;
        std::string title;
    };
    for (const Case& item : std::vector<Case>{{"  meeting  ", "meeting · 14.12.2026 09:05"},
                                              {"   ", "Импорт · 14.12.2026 09:05"},
                                              {"", "Импорт · 14.12.2026 09:05"},
                                              {"sub/B", "sub/B · 14.12.2026 09:05"},
                                              {"-запись планёрки", "-запись планёрки · 14.12.2026 09:05"}}) {
        SCOPED_TRACE(item.base);
        EXPECT_EQ(recognition_dialog_title(item.base, DECEMBER_14), item.title);
    }
}

// Both kinds of slash become "-", because the label goes into a file name where a slash would
// start a folder. Blanks go at the ends and stay inside; other characters, such as "<" and ">",
// are left as they are.
TEST(MediaImportNames, PlanLabelsInNamesLoseSlashesBlanksAndLength) {
    std::string cyrillic;
    // The letter takes two bytes in UTF-8, so a limit applied to bytes instead of code points
    // would give a shorter label or half a letter at the end.
    for (int i = 0; i < 300; ++i) cyrillic += "ж";
    struct Case {
        std::string label;
        std::string name_label;
    };
    for (const Case& item : std::vector<Case>{
             {"Audio 2 · Main/Alt\\Mix · eng", "Audio 2 · Main-Alt-Mix · eng"},
             {"  Audio 1 · stereo · L  ", "Audio 1 · stereo · L"},
             {"<b>Commentary</b>", "<b>Commentary<-b>"},
             {"/Audio 1/", "-Audio 1-"},
         }) {
        SCOPED_TRACE(item.label);
        EXPECT_EQ(plan_label_for_name(item.label), item.name_label);
    }
    // The leading blanks prove the order of the steps: trimming comes before the cut. Cutting
    // first would spend two places of the limit on blanks and leave the label two code points
    // short.
    const std::string cut = plan_label_for_name("  " + cyrillic);
    EXPECT_EQ(core::code_point_count(cut), MEDIA_PLAN_NAME_LABEL_LIMIT);
    EXPECT_TRUE(core::is_valid_utf8(cut));
    // The two bytes compared are the one first letter, so the label begins with text and not with
    // a blank.
    EXPECT_EQ(cut.substr(0, 2), "ж");
}

// The same automatic plan is tried alone and as one of two: alone it leaves "call.flac" unchanged,
// while among two the label is needed to tell the names apart. A stream picked explicitly shows
// its label even when it is the one plan.
TEST(MediaImportNames, PlansGiveTheLabelledItemNameOnlyWhenTheLabelIsShown) {
    const core::AudioExtractionPlan automatic{.label = "Audio 1 · stereo", .reason = "primary_downmix"};
    const core::AudioExtractionPlan explicit_stream{.stream_index = 2, .audio_ordinal = 1,
                                                    .label = "Audio 2 · Commentary · rus", .reason = "explicit_stream"};
    const core::AudioExtractionPlan right{.stream_index = 0, .channel_index = 1,
                                          .label = "Audio 1 · stereo / test · R", .reason = "independent_stereo"};
    struct Case {
        std::size_t plans;
        core::AudioExtractionPlan plan;
        bool shown;
        std::string name;
    };
    for (const Case& item : std::vector<Case>{
             {1, automatic, false, "call.flac"},
             {2, automatic, true, "call [Audio 1 · stereo].flac"},
             {1, explicit_stream, true, "call [Audio 2 · Commentary · rus].flac"},
             {2, right, true, "call [Audio 1 · stereo - test · R].flac"},
         }) {
        SCOPED_TRACE(item.name);
        const bool shown = plan_label_shown(item.plans, item.plan);
        EXPECT_EQ(shown, item.shown);
        // The label goes in brackets between the stem and the extension, so the file keeps its
        // type. The slash in "stereo / test" has to be replaced on the way, or the name would turn
        // into a folder and a file.
        EXPECT_EQ(relative_path_for_audio_plan("call.flac", item.plan, shown).generic_string(), item.name);
    }
}

// Builds a FLAC stream whose layout is named for two channels and left empty for other counts. The
// index and the ordinal are separate arguments, and tests give them different values, such as 1
// and 0, so that code mixing them up fails.
AudioStreamInfo stream(std::int64_t index, std::int64_t ordinal, std::int64_t channels, bool is_default = false,
                       std::optional<std::string> title = std::nullopt) {
    // Designated initializers have to follow the order in which AudioStreamInfo declares its
    // fields, so moving a field there breaks this line.
    return {.stream_index = index,
            .audio_ordinal = ordinal,
            .codec_name = "flac",
            .channels = channels,
            .channel_layout = channels == 2 ? std::optional<std::string>("stereo") : std::nullopt,
            .title = std::move(title),
            .is_default = is_default};
}

// An empty result means that the user has to be asked. It differs from a list holding one default
// plan, which is what a file without known streams gives.
TEST(MediaImportNames, OnlyAMonoSingleStreamOrNoStreamSkipsThePrompt) {
    const auto none = plans_without_prompt({});
    // A fatal check, because the next line dereferences the optional.
    ASSERT_TRUE(none.has_value());
    EXPECT_THAT(*none, ElementsAre(core::AudioExtractionPlan{}));
    const auto mono = plans_without_prompt({stream(0, 0, 1)});
    ASSERT_TRUE(mono.has_value());
    ASSERT_EQ(mono->size(), 1U);
    EXPECT_EQ(mono->front().stream_index, 0);
    EXPECT_EQ(mono->front().reason, "primary_downmix");
    // One stereo stream already leaves a choice between a mono mix and separate channels; two mono
    // streams leave a choice of stream.
    EXPECT_FALSE(plans_without_prompt({stream(0, 0, 2)}).has_value());
    EXPECT_FALSE(plans_without_prompt({stream(1, 0, 1), stream(2, 1, 1)}).has_value());
}

// Keeps the order of the choices, so that comparing the texts checks the order of the prompt as
// well.
std::vector<std::string> texts(const std::vector<StreamPlanChoice>& choices) {
    std::vector<std::string> result;
    for (const StreamPlanChoice& choice : choices) result.push_back(choice.text);
    return result;
}

TEST(MediaImportNames, TheStreamPromptOffersItsChoicesInOrderWithTheirPlans) {
    const AudioStreamInfo stereo = stream(0, 0, 2);
    const std::vector<StreamPlanChoice> one = stream_plan_choices({stereo});
    // The expected texts are built from the stream's own label, so a change in how labels are
    // worded does not break this test.
    const std::string label = stereo.display_label();
    EXPECT_THAT(texts(one), ElementsAre("Авто: основная аудиодорожка · mono mix", "Только " + label + " · mono mix",
                                        "Только " + label + " · L/R в отдельные диалоги"));
    ASSERT_EQ(one[2].plans.size(), 2U);
    // Channel 0 is the left one. Each channel's plan adds its letter to the stream's label, which
    // keeps the two resulting dialogs apart.
    EXPECT_EQ(one[2].plans[0].channel_index, 0);
    EXPECT_EQ(one[2].plans[0].label, label + " · L");
    EXPECT_EQ(one[2].plans[1].label, label + " · R");
    EXPECT_EQ(one[2].plans[1].reason, "independent_stereo");
    ASSERT_EQ(one[1].plans.size(), 1U);
    EXPECT_EQ(one[1].plans[0].reason, "explicit_stream");
    EXPECT_EQ(one[1].plans[0].label, label);
    // A mono mix names no channel; a channel index is what marks a plan as one side of a stereo
    // stream.
    EXPECT_FALSE(one[1].plans[0].channel_index.has_value());

    // The default stream is the second one on purpose: an automatic choice that simply took the
    // first stream would give index 1 instead of 2. Being mono, this first stream also gets no L/R
    // choice, which leaves five choices and not six.
    const AudioStreamInfo main = stream(1, 0, 1, false, "Main");
    const AudioStreamInfo commentary = stream(2, 1, 2, true, "Commentary");
    const std::vector<StreamPlanChoice> two = stream_plan_choices({main, commentary});
    EXPECT_THAT(texts(two),
                ElementsAre("Авто: основная аудиодорожка · mono mix", "Все аудиодорожки · отдельные диалоги",
                            "Только " + main.display_label() + " · mono mix",
                            "Только " + commentary.display_label() + " · mono mix",
                            "Только " + commentary.display_label() + " · L/R в отдельные диалоги"));
    // The automatic mix takes the default stream; every stream gives a dialog of its own.
    ASSERT_EQ(two[0].plans.size(), 1U);
    EXPECT_EQ(two[0].plans[0].stream_index, 2);
    ASSERT_EQ(two[1].plans.size(), 2U);
    // A stream taken as part of all streams carries another reason than one chosen singly, which
    // has "explicit_stream".
    EXPECT_EQ(two[1].plans[0].reason, "selected_stream");
    EXPECT_EQ(two[1].plans[1].audio_ordinal, 1);
    EXPECT_EQ(two[2].plans[0].stream_index, 1);
}

// The value is the finished weight plus the current file's done share, divided by the total
// weight. In the first case that is (60 + 0.5 · 240) / 300, or 60 %. The cap of 99 leaves 100 for
// an import that has really ended.
TEST(MediaImportProgress, TheBarWeighsFilesByDurationRoundsHalvesToEvenAndStopsAt99) {
    struct Case {
        const char* what;
        MediaImportBarStanding standing;
        double fraction;
        int value;
    };
    // Without a current file's weight the counts decide: (1 + 0.5) / 4 is 37.5 %, rounded to 38. A
    // fraction of 3.0 is held at 1, which gives 2 / 4. The halves used here are exact in binary,
    // so the rounding rule and not a floating-point error decides them.
    for (const Case& item : std::vector<Case>{
             {"second of 60 s and 240 s half done", {1, 2, 60.0, 300.0, 240.0}, 0.5, 60},
             {"a single file at 100 %", {0, 1, 0.0, 120.0, 120.0}, 1.0, 99},
             {"half to even, down", {0, 1, 0.0, 1000.0, 1000.0}, 0.125, 12},
             {"half to even, up", {0, 1, 0.0, 1000.0, 1000.0}, 0.375, 38},
             {"no file: by counts", {1, 4, 1.0, 4.0, std::nullopt}, 0.5, 38},
             {"no file, fraction beyond 1", {1, 4, 1.0, 4.0, std::nullopt}, 3.0, 50},
             {"no files", {0, 0, 0.0, 0.0, std::nullopt}, 0.5, 0},
         }) {
        SCOPED_TRACE(item.what);
        EXPECT_EQ(media_import_bar_value(item.standing, item.fraction), item.value);
    }
    EXPECT_EQ(media_import_bar_value(1, 8), 12);  // 12.5
    EXPECT_EQ(media_import_bar_value(3, 8), 38);  // 37.5
    EXPECT_EQ(media_import_bar_value(4, 4), 99);
    // An empty import gives 0 instead of a division by zero.
    EXPECT_EQ(media_import_bar_value(0, 0), 0);
    // An unknown duration weighs 1, and shorter ones are raised to 1, so such a file still moves
    // the bar.
    EXPECT_EQ(media_item_weight(std::nullopt), 1.0);
    EXPECT_EQ(media_item_weight(0.2), 1.0);
    EXPECT_EQ(media_item_weight(61.5), 61.5);
}

TEST(MediaAdaptiveWorkers, SuccessesRampOneWorkerAtATimeToTheTarget) {
    // The limit is left at its default of 1, which is why the first success gives 2.
    AdaptiveWorkers workers{.target = 4};
    std::vector<int> limits;
    for (int success = 0; success < 5; ++success) {
        // The function returns the next state, which has to be assigned back for the ramp to go
        // on.
        workers = after_media_turn_success(workers);
        limits.push_back(workers.limit);
    }
    EXPECT_THAT(limits, ElementsAre(2, 3, 4, 4, 4));
    EXPECT_EQ(workers.last_stable, 4);
    EXPECT_EQ(workers.max_reached, 4);
    EXPECT_EQ(workers.target, 4);
}

// Each expected limit is the smaller of the last stable limit and one below the failed limit, but
// at least 1. With limit 4 and last stable 2 that is 2; with limit 5 and last stable 5 it is 4; a
// last stable limit of 0 is raised to 1.
TEST(MediaAdaptiveWorkers, ARollbackFallsBelowTheFailedLevelAndCapsTheTarget) {
    struct Case {
        AdaptiveWorkers before;
        int after;
    };
    for (const Case& item : std::vector<Case>{
             {{.target = 4, .limit = 3, .last_stable = 3, .max_reached = 3}, 2},
             {{.target = 4, .limit = 4, .last_stable = 2, .max_reached = 4}, 2},
             {{.target = 6, .limit = 5, .last_stable = 5, .max_reached = 5}, 4},
             {{.target = 2, .limit = 2, .last_stable = 1, .max_reached = 2}, 1},
             {{.target = 3, .limit = 2, .last_stable = 0, .max_reached = 2}, 1},
         }) {
        SCOPED_TRACE(item.before.limit);
        const AdaptiveWorkers after = after_memory_rollback(item.before);
        EXPECT_EQ(after.limit, item.after);
        // The target falls too, otherwise later successes would climb straight back to the level
        // that ran out of memory.
        EXPECT_EQ(after.target, item.after);
        EXPECT_EQ(after.last_stable, item.after);
        // The highest level reached is a record of the past, so a rollback leaves it alone.
        EXPECT_EQ(after.max_reached, item.before.max_reached);
    }
}

// Upper and lower case make no difference, and a phrase has to match as a whole: "process pool" or
// "terminated" alone does not make a memory failure.
TEST(MediaAdaptiveWorkers, MemoryFailuresAreTheBrokenPoolOrTheListedTexts) {
    struct Case {
        std::string text;
        bool memory;
    };
    for (const Case& item : std::vector<Case>{
             {"A process in the process pool was terminated abruptly", true},
             {"BrokenProcessPool: gone", true},
             {"worker was KILLED by signal 9", true},
             {"Out Of Memory while decoding", true},
             {"mmap: Cannot allocate memory", true},
             {"process pool is busy", false},
             {"terminated by the user", false},
             {"decoder failed", false},
         }) {
        SCOPED_TRACE(item.text);
        EXPECT_EQ(is_memory_pool_failure(std::make_exception_ptr(std::runtime_error(item.text))), item.memory);
    }
    // This text matches none of the phrases, so here the exception's type decides.
    EXPECT_TRUE(is_memory_pool_failure(std::make_exception_ptr(core::BrokenPoolError("worker exited"))));
    EXPECT_TRUE(is_memory_pool_failure(std::make_exception_ptr(core::OutOfMemoryError())));
    EXPECT_FALSE(is_memory_pool_failure(std::make_exception_ptr(core::CancelledError("cancelled"))));
    // A null pointer holds no exception and must be sorted out before any rethrow, which is
    // undefined for it.
    EXPECT_FALSE(is_memory_pool_failure(nullptr));
}

TEST(MediaAdaptiveWorkers, TheSoftGuardWarnsOnlyBeyondTheWarmedSlotsWhenMemoryIsShort) {
    const std::string text = "RAM guard предупреждает: base требует примерно 1500 MB свободной RAM, доступно 900 MB.";
    // The one call that warns; each of the four below changes a single argument of it and gets no
    // text.
    EXPECT_EQ(media_submit_memory_warning(2, 1, false, 900, 1500, "base"), text);
    EXPECT_EQ(media_submit_memory_warning(2, 2, false, 900, 1500, "base"), std::nullopt);
    EXPECT_EQ(media_submit_memory_warning(2, 1, true, 900, 1500, "base"), std::nullopt);
    // Unknown free memory gives no warning, since there is nothing to compare.
    EXPECT_EQ(media_submit_memory_warning(2, 1, false, std::nullopt, 1500, "base"), std::nullopt);
    // Exactly the required amount is enough.
    EXPECT_EQ(media_submit_memory_warning(2, 1, false, 1500, 1500, "base"), std::nullopt);
    EXPECT_THAT(memory_failure_message("out of memory"),
                ::testing::StartsWith("Недостаточно памяти для распознавания выбранной моделью."));
    // The original error closes the message, so the cause stays readable behind the general
    // advice.
    EXPECT_THAT(memory_failure_message("out of memory"), ::testing::EndsWith("Подробности: out of memory"));
}

}  // namespace
}  // namespace tindrel::ui
