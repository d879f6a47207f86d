/*
 * Exercises timed-word transcripts at three levels: the validation rules of the transcript value,
 * the retry that drops optional options a model refuses, and the decode that uses both to turn a
 * model's segments into a transcript. Scripted models take the place of the speech engine and
 * record each call, so a test can check what was asked as well as what came back. Errors are
 * compared by their full text, which ties these tests to the exact wording. The case tables start
 * each entry from fresh values, so entries do not depend on one another.
 */
#include "recognition/timed_words.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/wall_clock.h"
#include "timed_fakes.h"

namespace tindrel::recognition {
namespace {

using testing::reply;
using testing::ScriptedWhisperModel;
using testing::segment;
using testing::segment_without_words;
using testing::word;

// NaN compares false with every number, so a plain range check such as x < 0 would let it through.
// That is why the tables try it apart from out-of-range values.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// The baseline that the tables below break in one place at a time. Its numbers matter to them:
// word 0 ends where word 1 starts, at 0.5, and word 1 ends exactly at the duration of 10.0, which
// shows that the upper bound is inclusive.
TimedWordTranscript valid_transcript() {
    return TimedWordTranscript{
        .audio_path = "/media/call.wav",
        .duration_seconds = 10.0,
        .words = {{0.0, 0.5, " Hello"}, {0.5, 10.0, " there"}},
        .recognized_at = 1700000000.5,
        .language = "en",
        .language_probability = 0.75,
    };
}

// Turns validation into a comparable string, where an empty result means the transcript was
// accepted. Only std::invalid_argument is caught; an exception of another type escapes and fails
// the test.
std::string validation_message(const TimedWordTranscript& transcript) {
    try {
        validate_timed_word_transcript(transcript);
    } catch (const std::invalid_argument& error) {
        return error.what();
    }
    return "";
}

TEST(TimedWordTranscript, ValidationNamesTheFirstBrokenInvariant) {
    using Change = std::function<void(TimedWordTranscript&)>;
    // Each change is judged against the baseline values. Word 1 starts at 0.5, so an end of 0.4
    // comes before its start, and an end of 10.001 is past the duration of 10.0: validation has no
    // tolerance, unlike decoding, which clamps small overshoots. The ideographic space U+3000
    // counts as blank in the path, just as a space and a tab do.
    struct Case {
        Change change;
        std::string message;
    } cases[] = {
        {[](auto& t) { t.schema_version = 2; }, "Unsupported timed-word transcript schema: 2."},
        {[](auto& t) { t.audio_path = " \t\u3000"; }, "Timed-word transcript audio_path must be a non-empty string."},
        {[](auto& t) { t.duration_seconds = NaN; }, "Timed-word transcript duration_seconds must be finite."},
        {[](auto& t) { t.duration_seconds = -INF; }, "Timed-word transcript duration_seconds must be finite."},
        {[](auto& t) { t.duration_seconds = -0.5; }, "Timed-word transcript duration cannot be negative."},
        {[](auto& t) { t.recognized_at = INF; }, "Timed-word transcript recognized_at must be finite."},
        {[](auto& t) { t.recognized_at = -1.0; }, "Timed-word transcript recognized_at cannot be negative."},
        {[](auto& t) { t.language_probability = NaN; }, "Timed-word transcript language_probability must be finite."},
        {[](auto& t) { t.language_probability = 1.01; },
         "Timed-word transcript language_probability must be between 0 and 1."},
        {[](auto& t) { t.language_probability = -0.01; },
         "Timed-word transcript language_probability must be between 0 and 1."},
        {[](auto& t) { t.words[1].started_at = NaN; }, "Timed-word transcript word[1].started_at must be finite."},
        {[](auto& t) { t.words[0].ended_at = INF; }, "Timed-word transcript word[0].ended_at must be finite."},
        {[](auto& t) { t.words[0].started_at = -0.001; }, "Timed-word transcript word 0 has invalid bounds."},
        {[](auto& t) { t.words[1].ended_at = 0.4; }, "Timed-word transcript word 1 has invalid bounds."},
        {[](auto& t) { t.words[1].ended_at = 10.001; }, "Timed-word transcript word 1 has invalid bounds."},
        {[](auto& t) { t.words[1].text = ""; }, "Timed-word transcript word 1 has empty text."},
        {[](auto& t) { t.words[0].text = " \n"; }, "Timed-word transcript word 0 has empty text."},
        // Earlier invariants are tested first.
        {[](auto& t) {
             // Two rules are broken at once, and the expected text shows that recognized_at is
             // checked before the words.
             t.words[0].text = "";
             t.recognized_at = -1.0;
         },
         "Timed-word transcript recognized_at cannot be negative."},
        {[](auto& t) {
             // A start of 5.0 is past word 0's end of 0.5, and this bounds error must be reported
             // ahead of the empty text in the later word.
             t.words[0].started_at = 5.0;
             t.words[1].text = "";
         },
         "Timed-word transcript word 0 has invalid bounds."},
    };
    for (const auto& c : cases) {
        // A new transcript for each case keeps one case's damage from leaking into the next.
        TimedWordTranscript transcript = valid_transcript();
        c.change(transcript);
        EXPECT_EQ(validation_message(transcript), c.message);
        // Serializing must refuse an invalid transcript too, so a broken one cannot be written
        // out. Only the exception type is checked here; the message merely labels a failure.
        EXPECT_THROW(transcript.to_dict(), std::invalid_argument) << c.message;
    }
}

TEST(TimedWordTranscript, AcceptsWhatTheInvariantsAllow) {
    using Change = std::function<void(TimedWordTranscript&)>;
    const Change allowed[] = {
        [](auto&) {},
        [](auto& t) {
            // Both language fields are optional, and a transcript without them is valid.
            t.language.reset();
            t.language_probability.reset();
        },
        [](auto& t) { t.language = ""; },                         // any text is a language
        [](auto& t) { t.language_probability = 0.0; },
        [](auto& t) { t.language_probability = 1.0; },
        [](auto& t) { std::swap(t.words[0], t.words[1]); },       // order is no invariant
        [](auto& t) { t.words[0] = {10.0, 10.0, "x"}; },          // a zero-length word at the end
        [](auto& t) {
            // The words have to go along with the duration: they end at 0.5 and 10.0, which would
            // be out of bounds in a file of length zero.
            t.duration_seconds = 0.0;
            t.words.clear();
        },
    };
    for (const auto& change : allowed) {
        TimedWordTranscript transcript = valid_transcript();
        change(transcript);
        EXPECT_EQ(validation_message(transcript), "");
    }
}

TEST(TimedWordTranscript, MappingFormKeepsTheKeyOrderAndNulls) {
    TimedWordTranscript transcript = valid_transcript();
    transcript.language_probability.reset();
    // Comparing the dumped string, not parsed values, pins the key order, the form of whole
    // numbers (10.0, not 10) and the null written for an absent probability instead of a missing
    // key. The baseline sets no schema_version, so the 1 also pins its default.
    EXPECT_EQ(transcript.to_dict().dump(),
              R"({"schema_version":1,"audio_path":"/media/call.wav","duration_seconds":10.0,)"
              R"("recognized_at":1700000000.5,"language":"en","language_probability":null,"words":[)"
              R"({"started_at":0.0,"ended_at":0.5,"text":" Hello"},{"started_at":0.5,"ended_at":10.0,"text":" there"}]})");
}

// A model that refuses the options named in `refused` (one error per call, naming one option, in
// the order given) and records what each call carried.
struct RefusingModel {
    std::vector<std::string> refused;
    // The lambda holds a pointer to this object, so a RefusingModel must stay where it was built;
    // a copy or move would leave the lambda reading the old object's list.
    ScriptedWhisperModel model{[this](int call, const testing::SeenCall&) {
        // Calls count from 0 and index the list directly: with two refused names, calls 0 and 1
        // throw and call 2 succeeds.
        if (call < static_cast<int>(refused.size())) {
            throw WhisperArgumentError("transcribe() got an unexpected keyword argument '" + refused[call] + "'");
        }
        return reply({});
    }};
};

TEST(OptionalArguments, EachRetryDropsTheOneRefusedOptionalOption) {
    const WhisperOptions options{.condition_on_previous_text = true, .beam_size = 2, .word_timestamps = true};
    const std::vector<WhisperOption> optional = {
        WhisperOption::word_timestamps, WhisperOption::condition_on_previous_text, WhisperOption::beam_size};
    // Two refusals give three calls: all three options, then without word_timestamps, then without
    // beam_size as well. Each retry builds on the one before instead of starting again from the
    // full set.
    RefusingModel refusing{.refused = {"word_timestamps", "beam_size"}};
    transcribe_with_optional_arguments(refusing.model, std::filesystem::path("/a.wav"), options, optional);
    ASSERT_EQ(refusing.model.calls.size(), 3u);
    EXPECT_EQ(set_option_names(refusing.model.calls[0].options), set_option_names(options));
    EXPECT_EQ(set_option_names(refusing.model.calls[1].options),
              (std::vector<std::string>{"condition_on_previous_text", "beam_size"}));
    EXPECT_EQ(set_option_names(refusing.model.calls[2].options),
              (std::vector<std::string>{"condition_on_previous_text"}));
    EXPECT_EQ(set_option_names(options).size(), 3u) << "the caller's options stay as they were";
}

TEST(OptionalArguments, AnErrorNamingTwoOptionalOptionsDropsTheFirstInTheirOrder) {
    int calls = 0;
    std::vector<WhisperOptions> seen;
    ScriptedWhisperModel model([&](int call, const testing::SeenCall& s) {
        // Recorded before the throw, so the refused call is in the list as well and the retry is
        // at index 1.
        seen.push_back(s.options);
        ++calls;
        // The text names beam_size first, but the caller's list puts condition_on_previous_text
        // ahead of it. The list decides, so beam_size is what survives. The list's first entry,
        // word_timestamps, is neither set nor named here and is passed over.
        if (call == 0) throw WhisperArgumentError("beam_size and condition_on_previous_text are not supported");
        return reply({});
    });
    transcribe_with_optional_arguments(model, std::filesystem::path("/a.wav"),
                                       {.condition_on_previous_text = true, .beam_size = 2},
                                       {WhisperOption::word_timestamps,
                                        WhisperOption::condition_on_previous_text, WhisperOption::beam_size});
    ASSERT_EQ(calls, 2);
    EXPECT_EQ(set_option_names(seen[1]), std::vector<std::string>{"beam_size"});
}

TEST(OptionalArguments, ErrorsThatNameNoRemovableOptionPropagateAtOnce) {
    // Here language is set but not listed as optional, so an error that names it must not lead to
    // a retry without it.
    const WhisperOptions options{.language = "en", .word_timestamps = true};
    const std::vector<WhisperOption> optional = {WhisperOption::word_timestamps};
    struct Case {
        // A callable instead of a stored exception, so that each case throws its own concrete
        // type; the retry depends on that type as well as on the text.
        std::function<void()> fail;
        std::string text;
    } cases[] = {
        {[] { throw WhisperArgumentError("unknown option 'language'"); }, "unknown option 'language'"},
        {[] { throw WhisperArgumentError("something else is wrong"); }, "something else is wrong"},
        // Not an argument error, although it names an optional option.
        {[] { throw std::runtime_error("word_timestamps crashed"); }, "word_timestamps crashed"},
    };
    for (const auto& c : cases) {
        // The return type is spelled out because the braces in the return statement give the
        // compiler nothing to deduce it from. That return is never reached, since each case
        // throws.
        ScriptedWhisperModel model([&](int, const testing::SeenCall&) -> WhisperTranscription {
            c.fail();
            return {};
        });
        try {
            transcribe_with_optional_arguments(model, std::filesystem::path("/a.wav"), options, optional);
            // A non-fatal failure, so the remaining cases still run.
            ADD_FAILURE() << "no error for " << c.text;
        } catch (const std::exception& error) {
            EXPECT_EQ(error.what(), c.text);
        }
        EXPECT_EQ(model.calls.size(), 1u) << c.text;
    }
    // An optional option that was already dropped is not dropped again: the error then propagates.
    int calls = 0;
    // Without the explicit return type, a lambda that only throws would be deduced to return void.
    ScriptedWhisperModel stubborn([&](int, const testing::SeenCall&) -> WhisperTranscription {
        ++calls;
        throw WhisperArgumentError("word_timestamps");
    });
    EXPECT_THROW(transcribe_with_optional_arguments(stubborn, std::filesystem::path("/a.wav"), options, optional),
                 WhisperArgumentError);
    // The first call carries word_timestamps and the second does not. The second error names an
    // option that is no longer set, which ends the loop; dropping at most once per option is what
    // bounds the number of retries.
    EXPECT_EQ(calls, 2);
}

TEST(OptionalArguments, EveryOptionHasTheNameItsErrorsUse) {
    // Every option gets a value, including false and 0.0, because an option counts as set when it
    // holds a value, whatever that value is.
    WhisperOptions all{.language = "en",
                       .vad_filter = false,
                       .condition_on_previous_text = true,
                       .beam_size = 2,
                       .word_timestamps = true,
                       .temperature = 0.0,
                       .temperature_increment = 0.2,
                       .threads = 4};
    EXPECT_EQ(
        set_option_names(all),
        (std::vector<std::string>{"language", "vad_filter", "condition_on_previous_text", "beam_size",
                                  "word_timestamps", "temperature", "temperature_increment", "threads"}));
    for (const WhisperOption option : WHISPER_OPTIONS) {
        // Checking before and after each drop shows that a drop clears its own option and leaves
        // the later ones in place.
        EXPECT_TRUE(has_option(all, option)) << whisper_option_name(option);
        drop_option(all, option);
        EXPECT_FALSE(has_option(all, option)) << whisper_option_name(option);
    }
    // If an option were missing from WHISPER_OPTIONS, it would still be set here and the
    // comparison with an empty set would fail.
    EXPECT_EQ(all, WhisperOptions{});
}

TEST(DecodeTimedMedia, AsksForStrictWordTimesWithTheFixedOptions) {
    ScriptedWhisperModel model(reply({segment({word(" Hi", 0.1, 0.4)})}, "de", 0.875));
    // Clock readings before and after the decode bracket recognized_at, which cannot be compared
    // with a fixed number.
    const double before = core::wall_clock_seconds();
    const TimedWordTranscript transcript = decode_timed_media("/m/a.wav", model, 2.0);
    ASSERT_EQ(model.calls.size(), 1u);
    EXPECT_EQ(model.calls[0].path, std::filesystem::path("/m/a.wav"));
    const WhisperOptions expected{.vad_filter = false,
                                  .condition_on_previous_text = true,
                                  .beam_size = TRANSCRIPTION_BEAM_SIZE,
                                  .word_timestamps = true};
    // Comparing the whole set also catches an extra option that the decode should not send.
    EXPECT_EQ(model.calls[0].options, expected);
    EXPECT_EQ(transcript.audio_path, "/m/a.wav");
    EXPECT_EQ(transcript.duration_seconds, 2.0);
    EXPECT_EQ(transcript.words, (std::vector<TimedWordToken>{{0.1, 0.4, " Hi"}}));
    EXPECT_EQ(transcript.language, "de");
    EXPECT_EQ(transcript.language_probability, 0.875);
    EXPECT_GE(transcript.recognized_at, before);
    EXPECT_LE(transcript.recognized_at, core::wall_clock_seconds());
}

// The outcome of one decode of a 10 s file: the words, or the error's text.
struct DecodeResult {
    std::vector<TimedWordToken> words;
    std::string error;
};

// Runs one decode against a model that answers with the given segments. Only
// WordTimestampsUnavailable becomes a result; other exceptions escape and fail the test, so
// argument errors are not mistaken for unusable word times.
DecodeResult decode_ten_seconds(std::vector<WhisperSegment> segments) {
    ScriptedWhisperModel model(reply(std::move(segments)));
    try {
        return {decode_timed_media("/m/a.wav", model, 10.0).words, ""};
    } catch (const WordTimestampsUnavailable& error) {
        return {{}, error.what()};
    }
}

TEST(DecodeTimedMedia, WordTimesAreClampedWithinTheToleranceAndRefusedBeyondIt) {
    const std::string outside = "Whisper returned a word timestamp outside the decoded audio window.";
    const std::string invalid = "Whisper returned an invalid word timestamp.";
    // The same tolerance applies at both ends of the file: 0.04 s outside is accepted and 0.06 s
    // is refused. Clamping may leave a word of zero length, as when 10.04 to 10.04 becomes 10.0 to
    // 10.0. A reversed word such as 2.0 to 1.9 is refused, not repaired, and a missing time gets a
    // different error from a non-finite one.
    struct Case {
        std::optional<double> start;
        std::optional<double> end;
        std::vector<TimedWordToken> words;
        std::string error;
    } cases[] = {
        {2.0, 3.0, {{2.0, 3.0, " w"}}, ""},
        {9.9, 10.03, {{9.9, 10.0, " w"}}, ""},      // 0.03 s past the end: clamped to the end
        {9.9, 10.06, {}, outside},                  // 0.06 s past it: refused
        {10.04, 10.04, {{10.0, 10.0, " w"}}, ""},
        {-0.04, 0.5, {{0.0, 0.5, " w"}}, ""},
        {-0.06, 0.5, {}, outside},
        {-0.02, -0.01, {{0.0, 0.0, " w"}}, ""},     // end clamped to the clamped start
        {std::nullopt, 1.0, {}, "Whisper returned a word without timestamps."},
        {1.0, std::nullopt, {}, "Whisper returned a word without timestamps."},
        {NaN, 1.0, {}, invalid},
        {1.0, INF, {}, invalid},
        {2.0, 1.9, {}, invalid},
    };
    for (const auto& c : cases) {
        const DecodeResult result = decode_ten_seconds({segment({word(" w", c.start, c.end)})});
        // The -1 only stands for a missing time in the failure label.
        EXPECT_EQ(result.error, c.error) << c.start.value_or(-1) << " " << c.end.value_or(-1);
        EXPECT_EQ(result.words, c.words) << c.start.value_or(-1) << " " << c.end.value_or(-1);
    }
}

TEST(DecodeTimedMedia, VoicedSegmentsMustCarryUsableWords) {
    // Neither word has visible text, so neither is usable, although the second has proper times.
    // The segment text set afterwards makes the segment voiced, and speech without a single usable
    // word is an error.
    WhisperSegment only_blank_words = segment({word(" ", std::nullopt, std::nullopt), word("", 1.0, 2.0)});
    only_blank_words.text = " spoken";
    // An empty word list gives the same error as no list at all, which differs from the error for
    // a list holding only blank words.
    WhisperSegment empty_words = segment({});
    empty_words.text = " spoken";
    WhisperSegment silent_with_blank_word = segment({word(" ", 1.0, 2.0)});
    struct Case {
        std::vector<WhisperSegment> segments;
        std::vector<TimedWordToken> words;
        std::string error;
    } cases[] = {
        {{only_blank_words}, {}, "Whisper returned voiced text without usable timed words."},
        {{segment_without_words(" spoken")}, {}, "Whisper did not return word timestamps for a voiced segment."},
        {{empty_words}, {}, "Whisper did not return word timestamps for a voiced segment."},
        // Blank words are skipped before their times are looked at; blank segments are skipped.
        {{segment({word(" a", 0.0, 1.0), word("  ", std::nullopt, std::nullopt)}), segment_without_words(" \n"),
          silent_with_blank_word, segment({word("b", 2.0, 3.0)})},
         {{0.0, 1.0, " a"}, {2.0, 3.0, "b"}},
         ""},
        // A later voiced segment without words still fails the whole decode.
        {{segment({word(" a", 0.0, 1.0)}), segment_without_words(" more")},
         {},
         "Whisper did not return word timestamps for a voiced segment."},
    };
    for (const auto& c : cases) {
        const DecodeResult result = decode_ten_seconds(c.segments);
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(result.words, c.words);
    }
}

TEST(DecodeTimedMedia, AnEngineWithoutWordTimesIsRetriedAndThenFallsBack) {
    ScriptedWhisperModel model([](int, const testing::SeenCall& seen) {
        // Refuses only while word times are requested, so the retry without them gets through and
        // the decode must judge an answer that has text but no words.
        if (seen.options.word_timestamps) throw WhisperArgumentError("unknown option: word_timestamps");
        // The blank first segment is skipped; the voiced second one raises the error.
        return reply({segment_without_words(" "), segment_without_words(" Hello there")});
    });
    try {
        decode_timed_media("/m/a.wav", model, 5.0);
        FAIL() << "no error";
    } catch (const WordTimestampsUnavailable& error) {
        EXPECT_STREQ(error.what(), "Whisper did not return word timestamps for a voiced segment.");
    }
    ASSERT_EQ(model.calls.size(), 2u);
    EXPECT_FALSE(model.calls[1].options.word_timestamps);
    // Options the error did not name survive the retry.
    EXPECT_TRUE(model.calls[1].options.beam_size);

    // Only silence: no words is a valid transcript.
    ScriptedWhisperModel silent([](int, const testing::SeenCall& seen) {
        if (seen.options.word_timestamps) throw WhisperArgumentError("word_timestamps");
        return reply({segment_without_words("")});
    });
    EXPECT_TRUE(decode_timed_media("/m/a.wav", silent, 5.0).words.empty());
}

TEST(DecodeTimedMedia, RefusesBadArgumentsAndProbabilitiesBeforeOrAfterTheCall) {
    struct Case {
        std::string path;
        double duration;
        std::optional<double> probability;
        std::string message;
        // The number of model calls expected before the error. Path and duration are checked up
        // front, so bad ones cost no transcription; the probability is known only from the reply,
        // so it fails after one call.
        std::size_t calls;
    } cases[] = {
        {"", 1.0, std::nullopt, "Timed-word transcript audio_path must be a non-empty string.", 0},
        {"  ", 1.0, std::nullopt, "Timed-word transcript audio_path must be a non-empty string.", 0},
        {"/a.wav", NaN, std::nullopt, "Timed-word transcript duration_seconds must be finite.", 0},
        {"/a.wav", -1.0, std::nullopt, "Timed-word transcript duration cannot be negative.", 0},
        {"/a.wav", 1.0, INF, "Timed-word transcript language_probability must be finite.", 1},
        {"/a.wav", 1.0, 1.5, "Timed-word transcript language_probability must be between 0 and 1.", 1},
    };
    for (const auto& c : cases) {
        // The reply has no segments, so word checks cannot interfere and only the argument or the
        // probability can fail.
        ScriptedWhisperModel model(reply({}, "en", c.probability));
        try {
            decode_timed_media(c.path, model, c.duration);
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(error.what(), c.message);
        }
        EXPECT_EQ(model.calls.size(), c.calls) << c.message;
    }
}

}  // namespace
}  // namespace tindrel::recognition
