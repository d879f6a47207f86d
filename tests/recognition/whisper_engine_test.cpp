// Transcription through whisper.cpp on the seeded test model: its text is nonsense, but its
// segments, timestamps, windows, language detection and cancellation are whisper.cpp's own.

#include "recognition/whisper_engine.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include <functional>

#include "core/errors.h"
#include "core/logging.h"
#include "recognition/bundled_ffmpeg_model.h"
#include "support/self_spawn.h"
#include "support/test_log.h"
#include "whisper_test_support.h"

namespace tindrel::recognition {
namespace {

using testing::long_speech;
using testing::program_options;
using testing::shared_test_model;
using testing::SHORT_SPEECH;
using testing::spoken;

// The span points into the vector and copies nothing, so the vector must stay alive and unchanged
// in size for as long as the span is used.
std::span<const float> view(const std::vector<float>& samples) {
    return samples;
}

// Audio counts as 16000 samples per second, so 48000 samples give 3.0. The cast comes before the
// division, which keeps the fraction of a second.
double seconds_of(const std::vector<float>& samples) {
    return static_cast<double>(samples.size()) / 16000.0;
}

// Everything a caller relies on for any transcription: ordered segments and words with times
// inside the audio.
void expect_well_formed(const WhisperTranscription& result, double duration, bool with_words) {
    EXPECT_DOUBLE_EQ(result.info.duration, duration);
    double previous_start = 0.0;
    for (const WhisperSegment& segment : result.segments) {
        // Equal starts are allowed, a step back is not. Because previous_start begins at 0.0, the
        // first round also rules out a negative start. Overlap between one segment's end and the
        // next one's start is not checked.
        EXPECT_GE(segment.start, previous_start) << segment.text;
        EXPECT_LE(segment.start, segment.end) << segment.text;
        EXPECT_LE(segment.end, duration) << segment.text;
        previous_start = segment.start;
        // A failed ASSERT returns from this helper but not from the calling test. It stands before
        // the dereference of segment.words below, which needs a value there.
        ASSERT_EQ(segment.words.has_value(), with_words) << segment.text;
        if (!with_words) continue;
        std::string joined;
        for (const WhisperWord& word : *segment.words) {
            joined += word.word;
            EXPECT_FALSE(word.word.empty());
            // Both times are optional, so their presence is settled before the comparisons below
            // dereference them.
            ASSERT_TRUE(word.start && word.end) << word.word;
            EXPECT_GE(*word.start, 0.0) << word.word;
            EXPECT_LE(*word.start, *word.end) << word.word;
            EXPECT_LE(*word.end, duration) << word.word;
        }
        // The words are joined without a separator, so each has to carry its own blanks and
        // punctuation for the sum to equal the segment's text.
        EXPECT_EQ(joined, segment.text);  // every token of the text is in exactly one word
    }
}

std::vector<std::string> texts_of(const WhisperTranscription& result) {
    std::vector<std::string> texts;
    for (const auto& segment : result.segments) texts.push_back(segment.text);
    return texts;
}

TEST(WhisperTranscribe, SpeechBecomesOrderedSegmentsWithTimedWords) {
    const auto& samples = spoken(SHORT_SPEECH);
    const WhisperTranscription result = shared_test_model()->transcribe(view(samples), program_options(true));
    ASSERT_FALSE(result.segments.empty());
    expect_well_formed(result, seconds_of(samples), true);
    std::size_t words = 0;
    for (const auto& segment : result.segments) words += segment.words->size();
    EXPECT_GT(words, result.segments.size());  // words of several tokens and segments of several words
    // The test model is built to answer English, with a probability from the detection.
    EXPECT_EQ(result.info.language, "en");
    ASSERT_TRUE(result.info.language_probability);
    // Above one half, no other language can have been as likely, so the reported one is a clear
    // winner and not just the first of several close ones.
    EXPECT_GT(*result.info.language_probability, 0.5);
    EXPECT_LE(*result.info.language_probability, 1.0);
}

TEST(WhisperTranscribe, WithoutWordTimestampsTheSameTextComesWithoutWords) {
    const auto& samples = spoken(SHORT_SPEECH);
    const auto with_words = shared_test_model()->transcribe(view(samples), program_options(true));
    const auto without = shared_test_model()->transcribe(view(samples), program_options(false));
    expect_well_formed(without, seconds_of(samples), false);
    // Only the texts are compared: whole segments would differ, since one run has words and the
    // other has none.
    EXPECT_EQ(texts_of(without), texts_of(with_words));
}

TEST(WhisperTranscribe, InputLongerThanOneWindowIsDecodedToItsEnd) {
    const auto& samples = long_speech();
    // whisper.cpp works in windows of 30 seconds. With shorter input the check on the last segment
    // could not show that a second window was decoded.
    ASSERT_GT(seconds_of(samples), 30.0);
    WhisperOptions options = program_options(true);
    options.beam_size = 1;
    const auto result = shared_test_model()->transcribe(view(samples), options);
    expect_well_formed(result, seconds_of(samples), true);
    ASSERT_FALSE(result.segments.empty());
    EXPECT_GT(result.segments.back().start, 30.0);  // segments from the second window on
}

TEST(WhisperTranscribe, GreedyAndBeamSearchBothDecode) {
    const auto& samples = spoken(SHORT_SPEECH);
    // One beam is the greedy case, three make it a beam search. The settings below are the same
    // for both.
    for (const std::int64_t beams : {1, 3}) {
        WhisperOptions options = program_options(true);
        options.beam_size = beams;
        // With no text carried over, a temperature of 0 and no increment, there is no higher
        // temperature to retry at, so the beam size is what tells the two rounds apart.
        options.condition_on_previous_text = false;
        options.temperature = 0.0;
        options.temperature_increment = 0.0;
        const auto result = shared_test_model()->transcribe(view(samples), options);
        EXPECT_FALSE(result.segments.empty()) << beams;
        expect_well_formed(result, seconds_of(samples), true);
    }
}

TEST(WhisperTranscribe, AGivenLanguageIsUsedAndReportedAsCertain) {
    struct Case {
        std::string given;
        std::string code;
    };
    // Blanks around the value, upper case and English language names are accepted, and the result
    // reports the two-letter code: " EN " and "english" both come back as "en".
    for (const Case& c :
         std::vector<Case>{{"de", "de"}, {" EN ", "en"}, {"english", "en"}, {"German", "de"}}) {
        WhisperOptions options = program_options(false);
        options.language = c.given;
        // Empty audio is enough here: a given language is reported without any sound to detect it
        // from.
        const auto result = shared_test_model()->transcribe(std::span<const float>(), options);
        EXPECT_EQ(result.info.language, c.code) << c.given;
        // An empty optional is unequal to 1.0, so this also checks that a probability is present.
        EXPECT_EQ(result.info.language_probability, 1.0) << c.given;
    }
    WhisperOptions options = program_options(false);
    options.language = "de";
    // The first test detects English in this same speech, so a result of "de" shows that the given
    // language is not overruled by detection.
    const auto result = shared_test_model()->transcribe(view(spoken(SHORT_SPEECH)), options);
    EXPECT_EQ(result.info.language, "de");
    EXPECT_FALSE(result.segments.empty());
}

// The language detection and the decoding share one feature pass: decoding after a detection
// must give exactly what decoding with that language given gives.
TEST(WhisperTranscribe, ADetectedLanguageDecodesAsThatLanguageGiven) {
    const auto& samples = spoken(SHORT_SPEECH);
    for (const bool with_words : {false, true}) {
        const auto detected = shared_test_model()->transcribe(view(samples), program_options(with_words));
        // The comparison below only makes sense if detection chose the language that the second
        // run is given, so any other answer ends the test here.
        ASSERT_EQ(detected.info.language, "en");
        WhisperOptions options = program_options(with_words);
        options.language = "en";
        const auto given = shared_test_model()->transcribe(view(samples), options);
        ASSERT_FALSE(given.segments.empty()) << with_words;
        EXPECT_EQ(detected.segments, given.segments) << with_words;
    }
}

TEST(WhisperTranscribe, BadOptionsAreRefusedByName) {
    struct Case {
        std::string name;
        std::function<void(WhisperOptions&)> set;
    };
    // Each case spoils one option of an otherwise accepted set, so the error can have one cause.
    // The values include both sides of a range (0 and 9 beams, 0 and 2000 threads) and NaN, which
    // is false in every ordered comparison and would slip past a plain "less than zero" check.
    const std::vector<Case> cases = {
        {"vad_filter", [](auto& o) { o.vad_filter = true; }},
        {"language", [](auto& o) { o.language = "klingon"; }},
        {"language", [](auto& o) { o.language = ""; }},
        {"beam_size", [](auto& o) { o.beam_size = 0; }},
        {"beam_size", [](auto& o) { o.beam_size = 9; }},
        {"temperature", [](auto& o) { o.temperature = -0.1; }},
        {"temperature", [](auto& o) { o.temperature = std::numeric_limits<double>::quiet_NaN(); }},
        {"temperature_increment",
         [](auto& o) { o.temperature_increment = std::numeric_limits<double>::infinity(); }},
        {"threads", [](auto& o) { o.threads = 0; }},
        {"threads", [](auto& o) { o.threads = 2000; }},
    };
    const auto& samples = spoken(SHORT_SPEECH);
    for (const Case& c : cases) {
        WhisperOptions options = program_options(true);
        c.set(options);
        // The options must be refused for empty audio too, so the checks cannot wait until there
        // is something to decode.
        for (const std::span<const float> audio : {view(samples), std::span<const float>()}) {
            try {
                shared_test_model()->transcribe(audio, options);
                ADD_FAILURE() << c.name << " was accepted";
            } catch (const WhisperArgumentError& error) {
                // The name is searched together with its quotation marks. Without the closing one,
                // "temperature" would also be found in a message about "temperature_increment".
                EXPECT_NE(std::string(error.what()).find("\"" + c.name + "\""), std::string::npos)
                    << error.what();
            }
        }
    }
}

TEST(WhisperTranscribe, AbsentValuesAndAFalseVoiceFilterAreAccepted) {
    EXPECT_NO_THROW(shared_test_model()->transcribe(std::span<const float>(), WhisperOptions{}));
    // An explicit false passes, while true is refused in the test above: it is the request for
    // filtering that fails, not the presence of the option.
    EXPECT_NO_THROW(shared_test_model()->transcribe(std::span<const float>(), {.vad_filter = false}));
}

TEST(WhisperTranscribe, EmptyInputGivesNoSegments) {
    const auto result = shared_test_model()->transcribe(std::span<const float>(), program_options(true));
    EXPECT_TRUE(result.segments.empty());
    EXPECT_EQ(result.info.duration, 0.0);
    EXPECT_FALSE(result.info.language);  // nothing to detect it from
}

TEST(WhisperTranscribe, NonFiniteSamplesAreDecodedAsSilence) {
    const auto& clean = spoken(SHORT_SPEECH);
    std::vector<float> broken = clean;
    std::vector<float> zeroed = clean;
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity()};
    // The bad values take turns: index 0 gets NaN, 997 infinity, 1994 minus infinity, 2991 NaN
    // again. The same places in the other copy become 0, which is what the engine should make of
    // them.
    for (std::size_t i = 0; i < broken.size(); i += 997) {
        broken[i] = bad[(i / 997) % 3];
        zeroed[i] = 0.0f;
    }
    // This is the division by 997 rounded up, matching the loop that starts at index 0. For 2000
    // samples, 2996 / 997 gives 3, for the indices 0, 997 and 1994.
    const std::size_t bad_count = (broken.size() + 996) / 997;
    // The log has to be in place before the two runs, as their messages are counted in it
    // afterwards.
    tindrel::testing::TestLog log;
    const auto from_broken = shared_test_model()->transcribe(view(broken), program_options(true));
    const auto from_zeroed = shared_test_model()->transcribe(view(zeroed), program_options(true));
    EXPECT_EQ(from_broken.segments, from_zeroed.segments);
    EXPECT_FALSE(from_broken.segments.empty());
    const std::string text = log.text();
    EXPECT_EQ(tindrel::testing::count_of(text, "whisper input had " + std::to_string(bad_count) +
                                                   " non-finite samples; they were replaced by silence"),
              1u)
        << text;
    EXPECT_EQ(tindrel::testing::count_of(text, "non-finite"), 1u);  // the clean input has none
}

TEST(WhisperTranscribe, AnAbortEndsTheCallWithACancellationAndTheModelStaysUsable) {
    const auto& samples = long_speech();
    for (const int polls_before_abort : {0, 1, 5}) {
        int polls = 0;
        // The counter is compared before it is raised, so the check says no for the given number
        // of polls and yes on the next. With 5, polls one to five continue and the sixth aborts,
        // leaving the counter at 6.
        const WhisperAbortCheck abort_check = [&] { return polls++ >= polls_before_abort; };
        EXPECT_THROW(shared_test_model()->transcribe(view(samples), program_options(true), abort_check),
                     core::CancelledError)
            << polls_before_abort;
        EXPECT_EQ(polls, polls_before_abort + 1) << "polled again after the abort";
    }
    // This run uses the same shared model right after three aborted calls, so anything they left
    // behind would show here.
    int polls = 0;
    const auto result =
        shared_test_model()->transcribe(view(spoken(SHORT_SPEECH)), program_options(true), [&] {
            ++polls;
            return false;
        });
    EXPECT_GT(polls, 2);  // asked again and again while it works
    EXPECT_FALSE(result.segments.empty());
}

TEST(WhisperTranscribe, AFailingAbortCheckStopsTheCallWithItsError) {
    int polls = 0;
    const WhisperAbortCheck failing = [&]() -> bool {
        // The exception is thrown from inside the callback on its third call. It must come out of
        // transcribe with its own type and text, not as a cancellation.
        if (++polls == 3) throw std::logic_error("abort check broke");
        return false;
    };
    try {
        shared_test_model()->transcribe(view(long_speech()), program_options(true), failing);
        ADD_FAILURE() << "the check's error was lost";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "abort check broke");
    }
    // A count above 3 would mean that the check was asked again after it had thrown.
    EXPECT_EQ(polls, 3);
}

TEST(WhisperTranscribe, TwoThreadsShareOneModel) {
    const auto& first = spoken(SHORT_SPEECH);
    const std::string other_speech = "Seven silver spoons sat on the small table near the window.";
    const auto& second = spoken(other_speech);
    // Both expected results are made one after the other, before any thread starts, so they cannot
    // be affected by concurrent use.
    const auto expected_first = shared_test_model()->transcribe(view(first), program_options(true));
    const auto expected_second = shared_test_model()->transcribe(view(second), program_options(true));
    WhisperTranscription got_first;
    WhisperTranscription got_second;
    {
        // The inner block matters: a jthread joins in its destructor, so both results are
        // completely written before the comparisons after the block read them.
        std::jthread a(core::logged_thread("whisper-a", [&] {
            got_first = shared_test_model()->transcribe(view(first), program_options(true));
        }));
        std::jthread b(core::logged_thread("whisper-b", [&] {
            got_second = shared_test_model()->transcribe(view(second), program_options(true));
        }));
    }
    EXPECT_EQ(got_first.segments, expected_first.segments);
    EXPECT_EQ(got_second.segments, expected_second.segments);
    // If the two speeches gave the same segments, results swapped between the threads would go
    // unnoticed.
    EXPECT_NE(expected_first.segments, expected_second.segments);
}

TEST(WhisperTranscribe, FilesAreRefusedByTheRawModel) {
    try {
        shared_test_model()->transcribe(std::filesystem::path("/tmp/speech.wav"), program_options(true));
        ADD_FAILURE() << "a file reached the engine";
    } catch (const std::invalid_argument& error) {
        const std::string text = error.what();
        // The message has to say what is needed (ffmpeg), which class offers it and which file was
        // meant, so that a caller can act on it.
        EXPECT_NE(text.find("ffmpeg"), std::string::npos) << text;
        EXPECT_NE(text.find("BundledFfmpegWhisperModel"), std::string::npos) << text;
        EXPECT_NE(text.find("/tmp/speech.wav"), std::string::npos) << text;
    }
}

TEST(WhisperTranscribe, FilesThroughTheBundledFfmpegModelAreDecodedThenRecognised) {
    BundledFfmpegWhisperModel model(shared_test_model());
    const auto from_file = model.transcribe(testing::spoken_wav(SHORT_SPEECH), program_options(true));
    const auto from_samples =
        shared_test_model()->transcribe(view(spoken(SHORT_SPEECH)), program_options(true));
    EXPECT_EQ(from_file.segments, from_samples.segments);
    // The info holds the duration, so decoding the file must also yield the same length of audio
    // as the samples used directly.
    EXPECT_EQ(from_file.info, from_samples.info);
}

// A packaged start: the placeholder takes the in-process decoder's place, and a file handed to
// the engine meets its error. Runs in a process of its own, where nothing was installed yet.
constexpr const char* PACKAGED_CHILD = "TINDREL_WHISPER_PACKAGED_CHILD";

TEST(WhisperPackagedStart, FilesMeetThePlaceholder) {
    // The call without an argument reports false and leaves the placeholder inactive, so the other
    // tests of this process keep their decoder.
    EXPECT_FALSE(install_frozen_av_stub());  // this is a development build
    EXPECT_FALSE(frozen_av_stub_active());
    // The child test is picked by its name filter and enabled by the environment variable. A
    // result of 0 means that the new process succeeded.
    EXPECT_EQ(::tindrel::testing::run_this_test_program("WhisperPackagedChild.*",
                                                        {std::string(PACKAGED_CHILD) + "=1"}),
              0);
}

TEST(WhisperPackagedChild, PlaceholderInstalledOnceThenFilesAreRefused) {
    // In an ordinary run of the whole program the variable is absent and the test skips itself;
    // otherwise the placeholder would be installed in the process that the other tests share.
    if (!std::getenv(PACKAGED_CHILD)) GTEST_SKIP() << "run in a new process by WhisperPackagedStart";
    // Passing true asks for the packaged behaviour in a development build. The first call installs
    // and returns true, the second finds it installed and returns false.
    EXPECT_TRUE(in_process_decoder_slot().install_frozen_av_stub(true));
    EXPECT_FALSE(in_process_decoder_slot().install_frozen_av_stub(true));
    EXPECT_TRUE(frozen_av_stub_active());
    try {
        shared_test_model()->transcribe(std::filesystem::path("/tmp/speech.wav"), program_options(true));
        ADD_FAILURE() << "a file reached the engine";
    } catch (const std::runtime_error& error) {
        // Without the placeholder the same call throws std::invalid_argument, which is not a
        // std::runtime_error, so this handler also tells the two refusals apart.
        EXPECT_STREQ(error.what(), FROZEN_AV_STUB_MESSAGE);
    }
    // Samples still work.
    EXPECT_FALSE(
        shared_test_model()->transcribe(view(spoken(SHORT_SPEECH)), program_options(false)).segments.empty());
}

}  // namespace
}  // namespace tindrel::recognition
