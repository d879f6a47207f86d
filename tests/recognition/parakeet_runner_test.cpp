#include "recognition/parakeet_runner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/environment.h"
#include "fake_nemo_speech.h"
#include "recognition/internal/parakeet_candidates.h"
#include "recognition/internal/parakeet_output.h"
#include "recognition/internal/parakeet_process.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/scoped_env.h"
#include "timed_fakes.h"

namespace tindrel::recognition {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeNemoSpeech;
using testing::nemo_output;
using testing::nemo_word;
using Progress = std::vector<std::pair<int, int>>;
using Windows = std::vector<TimedMediaDecodeWindow>;

// Compares false with everything, so a plain "not positive" check would let it through. The cases
// that use it expect the separate "must be finite" error.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// GoogleTest builds a new fixture object for each test, so folders, plan, record and progress do
// not carry over from one test to the next. Within a test they do: a second decode appends to the
// same progress list.
class ParakeetRunner : public ::testing::Test {
protected:
    // A mono 16 kHz 16-bit source of `seconds`.
    fs::path source(double seconds, const std::string& name = "call.wav") {
        // The length is rounded to whole frames, so a product that lands just under an integer
        // does not lose a frame: 29.5 s gives 472,000 frames. The durations the tests compare
        // exactly, such as 2.0 and 29.5, depend on that.
        const fs::path path = media / name;
        testing::write_position_wav(path, static_cast<long long>(std::llround(seconds * 16000)), 16000);
        return path;
    }

    // The default profile plans one candidate with one window, so a decode hands the program a
    // single input, whole_file__w0000.wav. The error texts expected further down contain that name
    // and would change with another default.
    ParakeetDecodeOptions options(const std::string& profile = "whole_file") {
        ParakeetDecodeOptions made;
        made.profile = profile;
        // The callback holds a pointer to the fixture, so the returned options must not be used
        // after the test object is gone.
        made.progress_callback = [this](int done, int total) { progress.emplace_back(done, total); };
        return made;
    }

    // Nothing of any decode is left in the temporary folder.
    void expect_nothing_left() {
        // Batch decodes are covered by this pattern too, because their folders are named
        // tindrel-parakeet-batch- and so share the beginning.
        EXPECT_EQ(tmp.count("tindrel-parakeet-"), 0);
        EXPECT_EQ(tmp.count("tindrel-window-"), 0);
    }

    // The error's type name check and text of one failing decode.
    template <typename Error>
    std::string failure(const std::function<void()>& call) {
        // The wanted type is caught first and gives its bare text. Another standard exception
        // comes back with a prefix, so a comparison with the expected text fails and shows what
        // was thrown instead. A call that returns normally gives "no error", which fails the
        // comparison in the same way.
        try {
            call();
        } catch (const Error& error) {
            return error.what();
        } catch (const std::exception& error) {
            return std::string("unexpected error: ") + error.what();
        }
        return "no error";
    }

    // Decodes make their working folders directly in here, as the first test checks, which is what
    // lets expect_nothing_left find leftovers by counting names.
    testing::PrivateTemporaryFolder tmp;
    tindrel::testing::TempDir media;
    FakeNemoSpeech nemo;
    // Pairs of done and total in the order they were reported. Tests that expect a refusal before
    // the start check that it is still empty.
    Progress progress;
};

TEST_F(ParakeetRunner, RunsNemoSpeechOnceWithTheFixedCommandAndACleanedEnvironment) {
    // The loader variables are set in the test's own process so that the null checks on the record
    // show they were taken out for the program, not just absent to begin with.
    tindrel::testing::ScopedEnv preload("LD_PRELOAD", "");
    tindrel::testing::ScopedEnv audit("LD_AUDIT", "");
    tindrel::testing::ScopedEnv dyld("DYLD_LIBRARY_PATH", "/elsewhere");
    const fs::path wav = source(2.0);
    // The "default" answer serves whichever input the program is given. The comma is a timed word
    // of its own with no length, which lets the test tell tokens from counted words.
    nemo.plan({{"default", nemo_output({nemo_word("Hello", 0.25, 0.5), nemo_word(",", 0.5, 0.5),
                                        nemo_word("world", 0.75, 1.0)},
                                       {"en"})}});

    const ParakeetDecodeOutcome outcome =
        decode_parakeet_timed_media_with_details(wav.string(), nemo.runtime(), options("whole_file"));

    const json record = nemo.record().value();
    // Positions 2 and 6 of the command line are the input and output folders. The working folder
    // has a name the test cannot predict, so it is derived from the input folder and then used to
    // build the full expected command.
    const std::string inputs = record["argv"][2];
    const std::string outputs = record["argv"][6];
    const fs::path working = fs::path(inputs).parent_path();
    EXPECT_TRUE(working.filename().string().starts_with("tindrel-parakeet-"));
    EXPECT_EQ(working.parent_path(), tmp.path());
    EXPECT_EQ(record["argv"], json({nemo.executable().string(), "transcribe", (working / "inputs").string(), "--model",
                                    nemo.model().string(), "--output-dir", (working / "outputs").string(),
                                    "--concurrency", "1", "--format", "json", "--word-times", "--device", "cpu"}));
    EXPECT_EQ(outputs, (working / "outputs").string());
    // With no input of its own, the program can neither wait for the caller's terminal nor consume
    // the caller's standard input.
    EXPECT_EQ(record["stdin"], "/dev/null");
    // The library folder is the lib next to the executable's bin folder, the same rule the
    // environment test at the end checks for Linux.
    EXPECT_EQ(record["env"]["LD_LIBRARY_PATH"], (nemo.folder() / "runtime" / "lib").string());
    EXPECT_TRUE(record["env"]["LD_PRELOAD"].is_null());
    EXPECT_TRUE(record["env"]["LD_AUDIT"].is_null());
    EXPECT_TRUE(record["env"]["DYLD_LIBRARY_PATH"].is_null());
    EXPECT_EQ(record["inputs"], json({{"whole_file__w0000.wav", 2.0}}));

    const TimedWordTranscript& transcript = outcome.transcript;
    EXPECT_EQ(transcript.audio_path, fs::weakly_canonical(wav).string());
    EXPECT_EQ(transcript.duration_seconds, 2.0);
    // Words get one leading blank and the comma none, so joining the texts gives " Hello, world"
    // without further spacing rules.
    EXPECT_EQ(transcript.words,
              (std::vector<TimedWordToken>{{0.25, 0.5, " Hello"}, {0.5, 0.5, ","}, {0.75, 1.0, " world"}}));
    EXPECT_EQ(transcript.language, "en");
    EXPECT_FALSE(transcript.language_probability);
    EXPECT_EQ(outcome.profile, "whole_file");
    EXPECT_EQ(outcome.selected_candidate, "whole_file");
    // Three tokens but a count of two: a token of bare punctuation does not count as a word. The
    // choice between candidates depends on this count.
    EXPECT_EQ(outcome.candidate_word_counts, (std::map<std::string, int>{{"whole_file", 2}}));
    EXPECT_EQ(outcome.runtime_backend, "nemo-speech");
    EXPECT_EQ(outcome.runtime_version, "1.0.0");
    EXPECT_EQ(outcome.model_revision, acquisition::PARAKEET_REVISION);
    EXPECT_GE(outcome.elapsed_seconds, 0.0);
    // The total counts the audio files handed to the program. One whole-file window gives 0 of 1
    // before the run and 1 of 1 after it.
    EXPECT_EQ(progress, (Progress{{0, 1}, {1, 1}}));
    EXPECT_FALSE(fs::exists(working));
    expect_nothing_left();
}

// Checks the choice of profile, the candidates it leads to and their window counts without
// starting a program. "auto" gives the whole file alone up to 29 s, adds the 29 s chunks up to and
// including 300 s, and above that uses the 59 s chunks alone.
TEST(ParakeetCandidates, ProfilesPickTheCandidatesByTheSourceLength) {
    using internal::ParakeetCandidate;
    const ParakeetCandidate whole_29{"whole_file", {{0, 29, 0, 29}}};
    // Each entry is the core a window owns, then the wider span that is cut for it. The span is
    // the core grown by 0.5 s on both sides but held inside the source: core 59 to 118 is cut as
    // 58.5 to 118.5, while the first starts at 0 and the last ends at 300.5. The last core is
    // simply what remains, 5.5 s here.
    const Windows six_long = {{0, 59, 0, 59.5},      {59, 118, 58.5, 118.5},  {118, 177, 117.5, 177.5},
                              {177, 236, 176.5, 236.5}, {236, 295, 235.5, 295.5}, {295, 300.5, 294.5, 300.5}};
    // The ids and window counts match by position. Counts are the duration divided by the core
    // length, rounded up: 300 s in 29 s cores is 10.3, so 11 windows, and 400 s in 59 s cores is
    // 6.8, so 7. An absent or blank profile acts as "auto", and case and outer blanks do not
    // matter. "short_dual" falls back to "short_single" for 20 s, whereas "short_single" and
    // "whole_file" are kept even for 400 s.
    struct Case {
        std::optional<std::string> profile;
        double duration;
        std::string resolved;
        std::vector<std::string> ids;
        std::vector<std::size_t> window_counts;
    } cases[] = {
        {"auto", 29.0, "short_single", {"whole_file"}, {1}},
        {"auto", 29.5, "short_dual", {"whole_file", "chunks_29_0_5"}, {1, 2}},
        {"auto", 300.0, "short_dual", {"whole_file", "chunks_29_0_5"}, {1, 11}},
        {"auto", 300.5, "chunks_59_0_5", {"chunks_59_0_5"}, {6}},
        {std::nullopt, 10.0, "short_single", {"whole_file"}, {1}},
        {" \t", 400.0, "chunks_59_0_5", {"chunks_59_0_5"}, {7}},
        {"short_dual", 20.0, "short_single", {"whole_file"}, {1}},
        {"Short_Dual", 60.0, "short_dual", {"whole_file", "chunks_29_0_5"}, {1, 3}},
        {" WHOLE_FILE ", 400.0, "whole_file", {"whole_file"}, {1}},
        {"chunks_29_0_5", 20.0, "chunks_29_0_5", {"chunks_29_0_5"}, {1}},
        {"chunks_59_0_5", 20.0, "chunks_59_0_5", {"chunks_59_0_5"}, {1}},
        {"short_single", 400.0, "short_single", {"whole_file"}, {1}},
    };
    for (const auto& c : cases) {
        const internal::ParakeetPlan plan = internal::plan_parakeet_candidates(c.profile, c.duration);
        EXPECT_EQ(plan.profile, c.resolved) << c.profile.value_or("<absent>") << " " << c.duration;
        std::vector<std::string> ids;
        std::vector<std::size_t> counts;
        for (const auto& candidate : plan.candidates) {
            ids.push_back(candidate.candidate_id);
            counts.push_back(candidate.windows.size());
        }
        EXPECT_EQ(ids, c.ids) << c.profile.value_or("<absent>") << " " << c.duration;
        EXPECT_EQ(counts, c.window_counts) << c.profile.value_or("<absent>") << " " << c.duration;
    }
    // At exactly 29 s one window covers the source, with core and cut identical because there is
    // nothing beyond either end to overlap with.
    EXPECT_EQ(internal::plan_parakeet_candidates("auto", 29.0).candidates, std::vector<ParakeetCandidate>{whole_29});
    // Half a second more adds a second core of only 0.5 s. With the overlap before it the window
    // is still cut as 1.0 s of audio, from 28.5 to 29.5.
    EXPECT_EQ(internal::plan_parakeet_candidates("auto", 29.5).candidates[1].windows,
              (Windows{{0, 29, 0, 29.5}, {29, 29.5, 28.5, 29.5}}));
    EXPECT_EQ(internal::plan_parakeet_candidates("auto", 300.5).candidates[0].windows, six_long);
    try {
        // The message must quote the profile as the caller gave it, with its capital and trailing
        // blank, not the normalised form used for the lookup. The failure helper belongs to the
        // fixture, so a plain TEST needs its own try block.
        internal::plan_parakeet_candidates("Fancy ", 10.0);
        ADD_FAILURE() << "no error";
    } catch (const ParakeetInputError& error) {
        EXPECT_STREQ(error.what(), "Unknown Parakeet decode profile: 'Fancy '");
    }
}

// Core starts must come from repeated addition and not from index times length, because the two
// differ in floating point: adding 0.1 eight times gives 0.7999999999999999, but 8 * 0.1 gives
// 0.8. The comparison is exact, so a change to multiplication would fail here.
TEST(ParakeetCandidates, WindowCoresAreRunningSums) {
    const Windows windows = internal::build_parakeet_windows(1.0, 0.1, 0.0);
    double running = 0.0;
    for (const auto& window : windows) {
        EXPECT_EQ(window.core_start, running);
        // Ten additions of 0.1 reach 0.9999999999999999, just short of the end, so the limit takes
        // effect on the step after that. The last core still has to end at exactly 1.0.
        running = std::min(1.0, running + 0.1);
    }
    EXPECT_EQ(windows.back().core_end, 1.0);
}

TEST_F(ParakeetRunner, AutoCutsBothCandidatesIntoOneProcessAndTheMostWordsWin) {
    const fs::path wav = source(29.5);
    // The whole file hears two words and a bare full stop; the windows hear three words, the seam
    // word twice.
    nemo.plan({{"outputs",
                {{"whole_file__w0000.wav",
                  nemo_output({nemo_word("one", 1.0, 1.5), nemo_word(".", 1.5, 1.5), nemo_word("two", 28.0, 29.25)})},
                 {"chunks_29_0_5__w0000.wav",
                  nemo_output({nemo_word("one", 1.0, 1.5), nemo_word("seam", 28.75, 29.125)}, {"de"})},
                 {"chunks_29_0_5__w0001.wav",
                  nemo_output({nemo_word("seam", 0.25, 0.75), nemo_word("three", 0.75, 1.0)}, {"de", "fr"})}}}});

    const ParakeetDecodeOutcome outcome =
        decode_parakeet_timed_media_with_details(wav.string(), nemo.runtime(), options("auto"));

    const json record = nemo.record().value();
    // A JSON list of pairs that start with a string becomes an object, so this compares file names
    // with their lengths in seconds, whatever order they were listed in.
    EXPECT_EQ(record["inputs"], json({{"chunks_29_0_5__w0000.wav", 29.5},
                                      {"chunks_29_0_5__w0001.wav", 1.0},
                                      {"whole_file__w0000.wav", 29.5}}));
    // One process handles the files of both candidates, one whole file and two chunks, so progress
    // goes from 0 straight to 3 with no step between.
    EXPECT_EQ(progress, (Progress{{0, 3}, {3, 3}}));
    EXPECT_EQ(outcome.profile, "short_dual");
    // The chunks hold four words in their outputs but count three, because the repeated seam word
    // is dropped before counting. The whole file counts two, as its full stop is no word.
    EXPECT_EQ(outcome.candidate_word_counts, (std::map<std::string, int>{{"chunks_29_0_5", 3}, {"whole_file", 2}}));
    EXPECT_EQ(outcome.selected_candidate, "chunks_29_0_5");
    // Both windows own the seam word (midpoints 28.9375 and 29.0, window 1's core start); the two
    // overlap, so only window 0's is kept.
    EXPECT_EQ(outcome.transcript.words, (std::vector<TimedWordToken>{
                                            {1.0, 1.5, " one"}, {28.75, 29.125, " seam"}, {29.25, 29.5, " three"}}));
    // de is listed by both windows (2 + 2 owned words), fr by the second only.
    EXPECT_EQ(outcome.transcript.language, "de");
    expect_nothing_left();
}

TEST_F(ParakeetRunner, EqualWordCountsKeepTheWholeFile) {
    const fs::path wav = source(30.0);
    // Window 1 is cut from 28.5 s, so its "b" at 1.0 to 1.25 lands on 29.5 to 29.75, the same
    // place as in the whole file. The exclamation mark adds a token but no word, which leaves the
    // counts level at two each.
    nemo.plan({{"outputs",
                {{"whole_file__w0000.wav", nemo_output({nemo_word("a", 1.0, 1.5), nemo_word("b", 29.5, 29.75)})},
                 {"chunks_29_0_5__w0000.wav", nemo_output({nemo_word("a", 1.0, 1.5)})},
                 {"chunks_29_0_5__w0001.wav", nemo_output({nemo_word("b", 1.0, 1.25), nemo_word("!", 1.25, 1.25)})}}}});
    const ParakeetDecodeOutcome outcome =
        decode_parakeet_timed_media_with_details(wav.string(), nemo.runtime(), options("short_dual"));
    EXPECT_EQ(outcome.candidate_word_counts, (std::map<std::string, int>{{"chunks_29_0_5", 2}, {"whole_file", 2}}));
    // A tie goes to the whole file; the chunks have to find more words to be chosen. The chunk
    // outputs hold three tokens with the exclamation mark, so the two tokens checked next also
    // point to the whole file.
    EXPECT_EQ(outcome.selected_candidate, "whole_file");
    EXPECT_EQ(outcome.transcript.words.size(), 2u);
}

// The outcome of a whole-file decode of a 2 s source whose one output is `output`.
struct OneOutput {
    std::vector<TimedWordToken> words;
    std::string error;  // the ParakeetOutputError's text, empty on success
};

TEST_F(ParakeetRunner, WordTimesAreClampedInsideTheirToleranceAndRefusedOutsideIt) {
    const fs::path wav = source(2.0);
    // Sets a new plan for each call, so the cases do not affect one another. Only the output error
    // is turned into a result; an exception of another type leaves the lambda and fails the test.
    const auto decode = [&](const json& output) -> OneOutput {
        nemo.plan({{"default", output}});
        try {
            return {decode_parakeet_timed_media(wav.string(), nemo.runtime(), options()).words, ""};
        } catch (const ParakeetOutputError& error) {
            return {{}, error.what()};
        }
    };
    const std::string outside = "NeMo-Speech returned an out-of-window timestamp for whole_file__w0000.wav word 0.";
    // The allowance differs at the two ends of the window. A start 0.04 s early is moved to 0 but
    // 0.06 s early is refused, while an end may lie 0.4 s late but not 0.6 s. An end before its
    // start is refused even when both lie inside. In the last case both times are clamped to 2.0,
    // so the final window has to own its end point or the word would be lost.
    struct Case {
        double start;
        double end;
        std::vector<TimedWordToken> words;
        std::string error;
    } cases[] = {
        {-0.04, 0.5, {{0.0, 0.5, " w"}}, ""},
        {-0.06, 0.5, {}, outside},
        {1.5, 2.4, {{1.5, 2.0, " w"}}, ""},  // 0.4 s past the window's end
        {1.5, 2.6, {}, outside},
        {1.0, 0.5, {}, outside},
        {2.25, 2.25, {{2.0, 2.0, " w"}}, ""},  // the clamped midpoint is the last window's end
    };
    for (const auto& c : cases) {
        const OneOutput result = decode(nemo_output({nemo_word("w", c.start, c.end)}));
        EXPECT_EQ(result.error, c.error) << c.start << " " << c.end;
        EXPECT_EQ(result.words, c.words) << c.start << " " << c.end;
    }
    expect_nothing_left();
}

TEST(ParakeetWordText, PunctuationAttachesAndEveryOtherWordGetsOneLeadingBlank) {
    // Closing marks, the percent sign and a word that begins with an apostrophe attach to the text
    // before them. Opening brackets, opening quotes and the hyphen are treated as ordinary words
    // and get the blank. A word that already begins with white space, including a tab or the
    // ideographic space U+3000, stays as it is, so blanks do not double.
    struct Case {
        std::string word;
        std::string text;
    } cases[] = {
        {",", ","},           {"hello", " hello"},  {" hello", " hello"}, {"\thi", "\thi"},
        {"\u3000hi", "\u3000hi"}, {"%", "%"},       {")", ")"},           {"\u201D", "\u201D"},
        {"\u2019s", "\u2019s"},   {"(", " ("},      {"\u201Cquote", " \u201Cquote"}, {"-", " -"},
    };
    for (const auto& c : cases) EXPECT_EQ(internal::spaced_word_text(c.word), c.text) << c.word;
}

TEST_F(ParakeetRunner, MalformedOrInconsistentOutputsFailTheWholeDecode) {
    const fs::path wav = source(2.0);
    // An output carries its input's name with the ending changed to .json. Errors about the file
    // itself use this name, while errors about the words name the .wav input.
    const std::string name = "whole_file__w0000.json";
    const json word = nemo_word("hi", 0.5, 1.0);
    // Cases differ from a valid output in one respect where possible. An output from another
    // folder is refused even with the right file name, a missing "text" counts as empty and so
    // disagrees with a timed word, and true is no number. A bad word entry is reported as such
    // even where the text would not match either. With no output file at all, the set is reported
    // as incomplete.
    struct Case {
        json output;
        std::string error;
    } cases[] = {
        {"{\"words\": [", "Invalid NeMo-Speech JSON output " + name + ": "},
        {{{"$hex", "7b2274657874223a2022ff227d"}}, "Invalid NeMo-Speech JSON output " + name + ": not UTF-8 text"},
        {"[]", "NeMo-Speech output " + name + " must be an object."},
        {{{"file", "/elsewhere/whole_file__w0000.wav"}, {"words", json::array()}},
         "NeMo-Speech output " + name + " belongs to another input."},
        {{{"file", 7}, {"words", json::array()}}, "NeMo-Speech output " + name + " belongs to another input."},
        {{{"text", ""}}, "NeMo-Speech output " + name + " has no words array."},
        {{{"words", json::object()}}, "NeMo-Speech output " + name + " has no words array."},
        {{{"text", nullptr}, {"words", json::array()}}, "NeMo-Speech output " + name + " has invalid text."},
        {{{"text", "hi there"}, {"words", json::array()}},
         "NeMo-Speech returned text without word timestamps for whole_file__w0000.wav."},
        {{{"text", "hi there"}, {"words", {word}}},
         "NeMo-Speech text and timed words disagree for whole_file__w0000.wav."},
        {{{"words", {word}}}, "NeMo-Speech text and timed words disagree for whole_file__w0000.wav."},
        {{{"text", "hi"}, {"words", {word}}, {"languages", nullptr}},
         "NeMo-Speech output " + name + " has invalid languages."},
        {{{"text", "hi"}, {"words", {word}}, {"languages", {"en", 1}}},
         "NeMo-Speech output " + name + " has invalid languages."},
        {{{"text", "hi"}, {"words", {word, "there"}}}, name + ".words[1] must be an object."},
        {{{"text", "hi"}, {"words", {word, {{"word", " "}, {"start", 1}, {"end", 1}}}}},
         name + ".words[1].word must be non-empty text."},
        {{{"text", ""}, {"words", {{{"start", 1}, {"end", 1}}}}}, name + ".words[0].word must be non-empty text."},
        {{{"text", "hi"}, {"words", {{{"word", "hi"}, {"start", "0.5"}, {"end", 1}}}}},
         name + ".words[0].start must be numeric."},
        {{{"text", "hi"}, {"words", {{{"word", "hi"}, {"start", true}, {"end", 1}}}}},
         name + ".words[0].start must be numeric."},
        {{{"text", "hi"}, {"words", {{{"word", "hi"}, {"start", 0.5}}}}}, name + ".words[0].end must be numeric."},
        // Numbers beyond a double and the NaN and Infinity spellings are no JSON numbers.
        {R"({"text": "hi", "words": [{"word": "hi", "start": 0.5, "end": 1e400}]})",
         "Invalid NeMo-Speech JSON output " + name + ": "},
        {R"({"text": "hi", "words": [{"word": "hi", "start": NaN, "end": 1}]})",
         "Invalid NeMo-Speech JSON output " + name + ": "},
        {"skip", "NeMo-Speech output set is incomplete or ambiguous; missing=['" + name +
                     "'], extra=[]. No partial result was kept."},
    };
    for (const auto& c : cases) {
        nemo.plan({{"default", c.output}});
        const std::string error = failure<ParakeetOutputError>([&] {
            decode_parakeet_timed_media(wav.string(), nemo.runtime(), options());
        });
        // Only the beginning is compared, because after "Invalid NeMo-Speech JSON output" the
        // message goes on with details from the parser that the test does not fix.
        EXPECT_TRUE(error.starts_with(c.error)) << error << "\nexpected: " << c.error;
        // Checked inside the loop so that a leftover folder is tied to the case that caused it.
        expect_nothing_left();
    }
}

TEST_F(ParakeetRunner, OutputsThatAgreeUpToCaseAndPunctuationAreAccepted) {
    const fs::path wav = source(2.0);
    // The text and the joined words are compared without regard to case, punctuation or where
    // words are split: "snake_case" agrees with "Snake" and "CASE". Empty text, blank text and a
    // missing "text" all agree with an empty word list, a null "file" is accepted, and unknown
    // keys are ignored.
    struct Case {
        json output;
        std::size_t words;
    } cases[] = {
        {{{"text", "Hello, World!"}, {"words", {nemo_word("hello", 0, 0.5), nemo_word("world", 0.5, 1)}}}, 2},
        {{{"text", "snake_case"}, {"words", {nemo_word("Snake", 0, 0.5), nemo_word("CASE", 0.5, 1)}}}, 2},
        {{{"file", "$INPUT"}, {"text", ""}, {"words", json::array()}, {"languages", json::array()}}, 0},
        {{{"file", nullptr}, {"text", " "}, {"words", json::array()}, {"other", 1}}, 0},
        {{{"words", json::array()}}, 0},
    };
    for (const auto& c : cases) {
        nemo.plan({{"default", c.output}});
        EXPECT_EQ(decode_parakeet_timed_media(wav.string(), nemo.runtime(), options()).words.size(), c.words)
            << c.output.dump();
    }
}

TEST_F(ParakeetRunner, AnOutputFileAnywhereBelowTheOutputsThatNoInputOwnsFailsTheDecode) {
    const fs::path wav = source(2.0);
    // The default output is valid, so the stray file alone causes the failure. The .txt file is
    // not reported, since only .json files count as outputs, and the stray one is named without
    // its folders.
    nemo.plan({{"default", nemo_output({})}, {"extra", {{"nested/deeper/stray.json", "{}"}, {"notes.txt", "x"}}}});
    EXPECT_EQ(failure<ParakeetOutputError>([&] { decode_parakeet_timed_media(wav.string(), nemo.runtime(), options()); }),
              "NeMo-Speech output set is incomplete or ambiguous; missing=[], extra=['stray.json']. No partial result "
              "was kept.");
    expect_nothing_left();
}

TEST_F(ParakeetRunner, AFailingProcessGivesItsStatusAndTheTailOfItsErrorOutput) {
    const fs::path wav = source(2.0);
    // The message ends with the error output trimmed of outer white space, while stderr_text keeps
    // the blanks and the line break. Login details in a URL and tokens that begin with hf_ are
    // masked in both, so neither place leaks them into a log. With no error output the message
    // stops after the status.
    struct Case {
        json plan;
        std::string message;
        int status;
        std::string tail;
    } cases[] = {
        {{{"exit", 3}}, "NeMo-Speech exited with status 3.", 3, ""},
        {{{"exit", 2}, {"stderr", "  model failed\n"}}, "NeMo-Speech exited with status 2. model failed", 2,
         "  model failed\n"},
        {{{"exit", 4}, {"stderr", "fetch https://me:pw@hub.example/x failed with hf_abcdefghijk\n"}},
         "NeMo-Speech exited with status 4. fetch https://***@hub.example/x failed with hf_***", 4,
         "fetch https://***@hub.example/x failed with hf_***\n"},
    };
    for (const auto& c : cases) {
        nemo.plan(c.plan);
        try {
            decode_parakeet_timed_media(wav.string(), nemo.runtime(), options());
            ADD_FAILURE() << "no error";
        } catch (const ParakeetProcessError& error) {
            EXPECT_STREQ(error.what(), c.message.c_str());
            EXPECT_EQ(error.return_code, c.status);
            EXPECT_EQ(error.stderr_text, c.tail);
        }
        expect_nothing_left();
    }

    // Only the last 32,768 bytes are read: here they start inside a two-byte character, whose
    // remaining byte becomes one replacement character.
    std::string e_acute_run;
    for (int i = 0; i < 20000; ++i) e_acute_run += "\u00E9";
    // The é takes two bytes in UTF-8, so the run is 40,000 bytes long and the tail starts inside
    // it, past the x characters. Of the 32,768 bytes read, END takes 3 and leaves 32,765: 16,382
    // whole characters and one stray second byte at the front.
    nemo.plan({{"exit", 1}, {"stderr", std::string(40000, 'x') + e_acute_run + "END"}});
    try {
        decode_parakeet_timed_media(wav.string(), nemo.runtime(), options());
        ADD_FAILURE() << "no error";
    } catch (const ParakeetProcessError& error) {
        EXPECT_EQ(error.return_code, 1);
        // The run is uniform, so its first 16,382 characters stand in for the last ones that were
        // read.
        EXPECT_EQ(error.stderr_text, "\uFFFD" + e_acute_run.substr(0, 2 * 16382) + "END");
    }
}

TEST_F(ParakeetRunner, ARuntimeThatCannotRunIsRefusedBeforeAnythingStarts) {
    const fs::path wav = source(2.0);
    // Three files that exist but differ in one respect: a script without the permission to
    // execute, a model with the wrong ending, and one whose ending is right but in capitals.
    tindrel::testing::write_file(nemo.folder() / "plain-file", "#!/bin/sh\n");
    tindrel::testing::write_file(nemo.folder() / "model.bin", "x");
    tindrel::testing::write_file(nemo.folder() / "MODEL.GGUF", "x");
    using Change = std::function<void(acquisition::ParakeetRuntime&)>;
    // The flag says which error type is expected. A backend or device the decoder does not support
    // is the caller's mistake and gives an input error; a program or model file that cannot be
    // used gives a process error.
    struct Case {
        Change change;
        std::string message;
        bool input_error;
    } cases[] = {
        {[](auto& r) { r.runtime_backend = "whisper"; }, "Parakeet runtime backend must be nemo-speech.", true},
        {[](auto& r) { r.runtime_device = "cuda"; },
         "The production Parakeet profile currently requires the pinned CPU runtime.", true},
        {[&](auto& r) { r.executable = nemo.folder() / "missing"; },
         "NeMo-Speech executable is unavailable: " + (nemo.folder() / "missing").string(), false},
        {[&](auto& r) { r.executable = nemo.folder() / "runtime"; },
         "NeMo-Speech executable is unavailable: " + (nemo.folder() / "runtime").string(), false},
        {[&](auto& r) { r.executable = nemo.folder() / "plain-file"; },
         "NeMo-Speech executable is not executable: " + (nemo.folder() / "plain-file").string(), false},
        {[&](auto& r) { r.model_path = nemo.folder() / "missing.gguf"; },
         "Parakeet model is unavailable: " + (nemo.folder() / "missing.gguf").string(), false},
        {[&](auto& r) { r.model_path = nemo.folder() / "model.bin"; }, "Parakeet runtime model must be a GGUF file.",
         false},
    };
    for (const auto& c : cases) {
        // Each case changes a fresh copy of the working runtime, so exactly one thing is wrong at
        // a time and the message can be pinned to it.
        acquisition::ParakeetRuntime runtime = nemo.runtime();
        c.change(runtime);
        const std::string error = c.input_error ? failure<ParakeetInputError>([&] {
            decode_parakeet_timed_media(wav.string(), runtime, options());
        })
                                                : failure<ParakeetProcessError>([&] {
                                                      decode_parakeet_timed_media(wav.string(), runtime, options());
                                                  });
        EXPECT_EQ(error, c.message);
    }
    EXPECT_FALSE(nemo.record()) << "the program was started";
    EXPECT_TRUE(progress.empty());
    // The check on the ending ignores case, so the copy named in capitals gets through and the
    // decode runs to the end.
    acquisition::ParakeetRuntime upper = nemo.runtime();
    upper.model_path = nemo.folder() / "MODEL.GGUF";
    EXPECT_NO_THROW(decode_parakeet_timed_media(wav.string(), upper, options()));
}

TEST_F(ParakeetRunner, WithoutARuntimeTheResolvedOneRunsAndItsFailurePassesUnchanged) {
    const fs::path wav = source(2.0);
    // The binary override is set and the model override removed, which makes resolving a runtime
    // fail with a fixed message whatever the machine has installed.
    tindrel::testing::ScopedEnv binary("TINDREL_PARAKEET_BINARY", nemo.executable().string());
    tindrel::testing::ScopedEnv model("TINDREL_PARAKEET_MODEL_PATH", std::nullopt);
    ParakeetDecodeOptions cancelled = options();
    cancelled.cancellation_check = [] { return true; };
    ParakeetBatchOptions batch_cancelled;
    batch_cancelled.cancellation_check = [] { return true; };
    const fs::path missing = media / "missing.wav";
    // With only one of the two overrides no runtime resolves; what is checked before it still
    // comes first.
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string message;
    };
    const std::string unresolved = "Set TINDREL_PARAKEET_BINARY and TINDREL_PARAKEET_MODEL_PATH together.";
    // The cases fix the order of the checks: cancellation and a missing source are reported
    // although no runtime would resolve either. Swapping the steps would replace those messages
    // with the one about the overrides.
    const std::vector<Case> cases = {
        {"decode", [&] { decode_parakeet_timed_media(wav.string(), std::nullopt, options()); }, unresolved},
        {"batch", [&] { decode_parakeet_timed_media_batch({{"a", wav.string()}}); }, unresolved},
        {"cancelled decode", [&] { decode_parakeet_timed_media(wav.string(), std::nullopt, cancelled); },
         "Parakeet media decode was cancelled."},
        {"cancelled batch", [&] { decode_parakeet_timed_media_batch({{"a", wav.string()}}, std::nullopt, batch_cancelled); },
         "Parakeet batch decode was cancelled."},
        {"missing source", [&] { decode_parakeet_timed_media(missing.string()); },
         "Parakeet source WAV was not found: " + missing.string()},
        {"missing batch source", [&] { decode_parakeet_timed_media_batch({{"a", missing.string()}}); },
         "Parakeet source WAV was not found: " + missing.string()},
    };
    for (const Case& c : cases) {
        std::string error;
        // Three types are caught and reduced to their text. The runtime error has to arrive as its
        // own type: wrapped into a process error it would match none of these and fail the test.
        try {
            c.call();
            error = "no error";
        } catch (const acquisition::ParakeetRuntimeUnavailable& failure) {
            error = failure.what();
        } catch (const ParakeetInputError& failure) {
            error = failure.what();
        } catch (const ParakeetCancelledError& failure) {
            error = failure.what();
        }
        EXPECT_EQ(error, c.message) << c.name;
    }
    EXPECT_FALSE(nemo.record()) << "the program was started";
    EXPECT_TRUE(progress.empty());

    // Both overrides name the stand-in program: a decode and a batch run it.
    model.set(nemo.model().string());
    nemo.plan({{"default", nemo_output({nemo_word("Hello", 0.25, 0.5)})}});
    const ParakeetDecodeOutcome outcome = decode_parakeet_timed_media_with_details(wav.string(), std::nullopt, options());
    EXPECT_EQ(outcome.transcript.words, (std::vector<TimedWordToken>{{0.25, 0.5, " Hello"}}));
    EXPECT_EQ(outcome.runtime_backend, "nemo-speech");
    const json record = nemo.record().value();
    // Positions 0 and 4 of the command line are the program and the model, so both overrides are
    // seen to reach the process.
    EXPECT_EQ(record["argv"][0], nemo.executable().string());
    EXPECT_EQ(record["argv"][4], nemo.model().string());
    // The batch uses different input names but needs no new plan, because the default answer
    // applies to them as well.
    EXPECT_EQ(decode_parakeet_timed_media_batch({{"a", wav.string()}}).at("a").words.size(), 1u);
    expect_nothing_left();
}

TEST_F(ParakeetRunner, AProgramThatCannotStartIsAProcessError) {
    const fs::path wav = source(2.0);
    // The file still exists and passes the check for an executable, but its first line names an
    // interpreter that is not there. The failure therefore comes from the attempt to start it,
    // later than the refusals tested above.
    tindrel::testing::write_file(nemo.executable(), "#!/nonexistent/interpreter\n");
    const std::string error =
        failure<ParakeetProcessError>([&] { decode_parakeet_timed_media(wav.string(), nemo.runtime(), options()); });
    EXPECT_TRUE(error.starts_with("Could not start NeMo-Speech: ")) << error;
    expect_nothing_left();
}

TEST_F(ParakeetRunner, CancellationStopsTheProgramAndItsChildrenEvenWhenSigtermIsIgnored) {
    const fs::path wav = source(2.0);
    // The program would run for two minutes, ignores the polite signal and has a child of its own.
    // A prompt return therefore needs a forced kill, and one that reaches the child as well.
    nemo.plan({{"sleep", 120}, {"ignore_term", true}, {"spawn_child", true}});
    ParakeetDecodeOptions cancelling = options();
    cancelling.cancellation_check = [&] { return nemo.record().has_value(); };
    EXPECT_EQ(failure<ParakeetCancelledError>([&] { decode_parakeet_timed_media(wav.string(), nemo.runtime(), cancelling); }),
              "Parakeet media decode was cancelled; no partial result was kept.");
    const json record = nemo.record().value();
    // The program itself must have ended by the time the decode returns. Its child is not a child
    // of this process, so it may vanish from the process table a moment later and is waited for
    // instead.
    EXPECT_TRUE(tindrel::testing::process_gone(record["pid"].get<pid_t>())) << "returned while the program ran";
    EXPECT_TRUE(tindrel::testing::wait_until_gone(record["child_pid"].get<pid_t>()));
    // Only the report from the start is there; a cancelled run must not claim that its file was
    // done.
    EXPECT_EQ(progress, (Progress{{0, 1}}));
    expect_nothing_left();
}

TEST_F(ParakeetRunner, ACancellationNoticedRightAfterASuccessfulExitStillDiscardsTheOutputs) {
    const fs::path wav = source(2.0);
    // The planned output is valid, so without a last look at the cancellation after the exit the
    // decode would return a transcript instead of the error.
    nemo.plan({{"default", nemo_output({nemo_word("hi", 0.5, 1.0)})}});
    ParakeetDecodeOptions cancelling = options();
    // True once the program has ended, which is only known after it exited.
    cancelling.cancellation_check = [&] {
        const auto record = nemo.record();
        return record && tindrel::testing::process_gone((*record)["pid"].get<pid_t>());
    };
    EXPECT_EQ(failure<ParakeetCancelledError>([&] { decode_parakeet_timed_media(wav.string(), nemo.runtime(), cancelling); }),
              "Parakeet media decode was cancelled; no partial result was kept.");
    expect_nothing_left();
}

TEST_F(ParakeetRunner, CancelledBeforeTheStartOrRunningPastTheTimeLimit) {
    const fs::path wav = source(2.0);
    ParakeetDecodeOptions cancelled = options();
    cancelled.cancellation_check = [] { return true; };
    // Cancelled before the start, the message ends here. The addition that no partial result was
    // kept belongs to runs that had already begun.
    EXPECT_EQ(failure<ParakeetCancelledError>([&] { decode_parakeet_timed_media(wav.string(), nemo.runtime(), cancelled); }),
              "Parakeet media decode was cancelled.");
    EXPECT_FALSE(nemo.record());
    EXPECT_TRUE(progress.empty());

    // The sleep is far longer than the 0.5 s limit, so the program cannot finish first and hide a
    // limit that is not enforced.
    nemo.plan({{"sleep", 120}});
    ParakeetDecodeOptions limited = options();
    limited.timeout_seconds = 0.5;
    try {
        decode_parakeet_timed_media(wav.string(), nemo.runtime(), limited);
        ADD_FAILURE() << "no time-out";
    } catch (const ParakeetTimeoutError& error) {
        EXPECT_STREQ(error.what(), "NeMo-Speech timed out; no partial result was kept.");
        EXPECT_FALSE(error.return_code);
    }
    // The program may not have come as far as its record before the limit.
    if (const auto record = nemo.record()) {
        EXPECT_TRUE(tindrel::testing::process_gone((*record)["pid"].get<pid_t>()));
    }
    expect_nothing_left();
}

TEST_F(ParakeetRunner, RefusesSourcesDurationsAndTimeLimitsItCannotUse) {
    // One usable source and a set of files that each miss a single demand: channels, rate, sample
    // format, container, content or length. A file wrong in two ways would not show which check
    // refused it.
    const fs::path good = source(2.0, "good.wav");
    testing::write_position_wav(media / "stereo.wav", 16000, 16000, 2);
    testing::write_position_wav(media / "8k.wav", 8000, 8000);
    testing::write_position_wav(media / "24bit.wav", 16000, 16000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    testing::write_position_wav(media / "float.wav", 16000, 16000, 1, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    testing::write_position_wav(media / "aiff.aiff", 16000, 16000, 1, SF_FORMAT_AIFF | SF_FORMAT_PCM_16);
    testing::write_position_wav(media / "empty.wav", 0, 16000);
    tindrel::testing::write_file(media / "text.wav", "not audio at all");
    const std::string format = "Parakeet import requires mono 16 kHz 16-bit PCM WAV audio.";
    // Sound in another container counts as no valid WAV, a folder as a source that was not found.
    // NaN must meet the finite check before the positive one. The stated duration may differ a
    // little from the file: 0.06 s either way is refused, while the 0.04 s tried after the loop is
    // accepted. The time limit of 10 is just a valid value where something else is being tested.
    struct Case {
        fs::path path;
        std::optional<double> duration;
        double timeout;
        std::string message;
    } cases[] = {
        {media / "missing.wav", {}, 10, "Parakeet source WAV was not found: " + (media / "missing.wav").string()},
        {media.path(), {}, 10, "Parakeet source WAV was not found: " + media.path().string()},
        {media / "text.wav", {}, 10, "Parakeet source is not a valid WAV: "},
        {media / "aiff.aiff", {}, 10, "Parakeet source is not a valid WAV: "},
        {media / "stereo.wav", {}, 10, format},
        {media / "8k.wav", {}, 10, format},
        {media / "24bit.wav", {}, 10, format},
        {media / "float.wav", {}, 10, format},
        {media / "empty.wav", {}, 10, "Parakeet source WAV contains no audio frames."},
        {good, NaN, 10, "Parakeet duration_seconds must be finite."},
        {good, 0.0, 10, "Parakeet duration_seconds must be positive."},
        {good, -2.0, 10, "Parakeet duration_seconds must be positive."},
        {good, 2.06, 10,
         "Parakeet duration_seconds does not match the source WAV (2.060s requested, 2.000s observed)."},
        {good, 1.94, 10,
         "Parakeet duration_seconds does not match the source WAV (1.940s requested, 2.000s observed)."},
        {good, {}, NaN, "Parakeet timeout_seconds must be finite."},
        {good, {}, 0.0, "Parakeet timeout_seconds must be positive."},
    };
    for (const auto& c : cases) {
        ParakeetDecodeOptions made = options();
        made.duration_seconds = c.duration;
        made.timeout_seconds = c.timeout;
        const std::string error = failure<ParakeetInputError>([&] {
            decode_parakeet_timed_media(c.path.string(), nemo.runtime(), made);
        });
        // Compared by its beginning, because the "not a valid WAV" text continues with a reason
        // the test does not fix.
        EXPECT_TRUE(error.starts_with(c.message)) << error << "\nexpected: " << c.message;
    }
    EXPECT_FALSE(nemo.record());

    ParakeetDecodeOptions near = options();
    // A stated duration within the tolerance is a check and not a correction: the transcript
    // reports the 2.0 s found in the file, not the 2.04 s asked for.
    near.duration_seconds = 2.04;
    EXPECT_EQ(decode_parakeet_timed_media(good.string(), nemo.runtime(), near).duration_seconds, 2.0);
}

TEST_F(ParakeetRunner, ABatchDecodesEveryItemWholeInOneProcess) {
    const fs::path first = source(2.0, "first.wav");
    const fs::path second = source(1.5, "second.wav");
    // Batch inputs are named by their position in the list and not by their key, so a key may hold
    // characters that would not do in a file name. Each item is one window, hence w0000 for both.
    nemo.plan({{"outputs",
                {{"item_0000__w0000.wav",
                  nemo_output({nemo_word("hi", 0.25, 0.5), nemo_word("hi", 0.25, 0.5)}, {"ru", "en"})},
                 {"item_0001__w0000.wav", nemo_output({nemo_word("yes", 1.0, 1.25)})}}}});
    ParakeetBatchOptions batch;
    batch.progress_callback = [&](int done, int total) { progress.emplace_back(done, total); };
    const auto results = decode_parakeet_timed_media_batch(
        {{"turn-a", first.string(), 2.0}, {"turn-b", second.string(), std::nullopt}}, nemo.runtime(), batch);

    const json record = nemo.record().value();
    EXPECT_TRUE(fs::path(record["argv"][2].get<std::string>()).parent_path().filename().string().starts_with(
        "tindrel-parakeet-batch-"));
    // Whole items are handed over at their own lengths, with no cutting into chunks. The second
    // has no stated duration, so its 1.5 s comes from the file.
    EXPECT_EQ(record["inputs"], json({{"item_0000__w0000.wav", 2.0}, {"item_0001__w0000.wav", 1.5}}));
    ASSERT_EQ(results.size(), 2u);
    const TimedWordTranscript& a = results.at("turn-a");
    const TimedWordTranscript& b = results.at("turn-b");
    EXPECT_EQ(a.audio_path, fs::weakly_canonical(first).string());
    EXPECT_EQ(a.words, (std::vector<TimedWordToken>{{0.25, 0.5, " hi"}, {0.25, 0.5, " hi"}}));  // no de-duplication
    // Both languages are listed by the one output and so tie on the same two words. The tie goes
    // to "en" although "ru" is listed first.
    EXPECT_EQ(a.language, "en");
    EXPECT_EQ(b.duration_seconds, 1.5);
    EXPECT_EQ(b.words, (std::vector<TimedWordToken>{{1.0, 1.25, " yes"}}));
    EXPECT_FALSE(b.language);
    // The batch is stamped once, so its transcripts share the same time.
    EXPECT_EQ(a.recognized_at, b.recognized_at);
    // For a batch the total is the number of items, and since one process decodes them all,
    // progress again goes from nothing to everything.
    EXPECT_EQ(progress, (Progress{{0, 2}, {2, 2}}));
    expect_nothing_left();
}

TEST_F(ParakeetRunner, ABatchRefusesBadItemsBeforeAnyProcessAndAnEmptyOneDoesNothing) {
    const fs::path wav = source(2.0);
    ParakeetBatchOptions batch;
    batch.progress_callback = [&](int done, int total) { progress.emplace_back(done, total); };
    // An empty batch returns an empty map. The progress check at the end of the test shows that it
    // does not even report 0 of 0.
    EXPECT_TRUE(decode_parakeet_timed_media_batch({}, nemo.runtime(), batch).empty());
    // All items are checked before the program starts, so a good first item is not decoded when
    // the second is missing. Keys must be unique because the results are looked up by them.
    struct Case {
        std::vector<ParakeetBatchInput> inputs;
        std::string message;
    } cases[] = {
        {{{"a", wav.string()}, {"a", wav.string()}}, "Parakeet batch input keys must be non-empty and unique."},
        {{{"", wav.string()}}, "Parakeet batch input keys must be non-empty and unique."},
        {{{"a", wav.string()}, {"b", (media / "missing.wav").string()}},
         "Parakeet source WAV was not found: " + (media / "missing.wav").string()},
        {{{"a", wav.string(), 3.0}}, "Parakeet duration_seconds does not match the source WAV (3.000s requested, "
                                     "2.000s observed)."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure<ParakeetInputError>([&] { decode_parakeet_timed_media_batch(c.inputs, nemo.runtime(), batch); }),
                  c.message);
    }
    ParakeetBatchOptions cancelled;
    cancelled.cancellation_check = [] { return true; };
    EXPECT_EQ(failure<ParakeetCancelledError>([&] {
                  decode_parakeet_timed_media_batch({{"a", wav.string()}}, nemo.runtime(), cancelled);
              }),
              "Parakeet batch decode was cancelled.");
    EXPECT_FALSE(nemo.record());
    EXPECT_TRUE(progress.empty());
}

TEST_F(ParakeetRunner, ABatchItemWithAnUnsafeOutputFailsTheWholeBatch) {
    const fs::path wav = source(2.0);
    // The second item's word ends at 2.75 s in a 2.0 s file, past the tolerance of the clamping
    // test. The first item is fine, but the caller gets the error and no partial map. Both items
    // use the same file, which is allowed since only keys must differ.
    nemo.plan({{"outputs",
                {{"item_0000__w0000.wav", nemo_output({nemo_word("ok", 0.5, 1.0)})},
                 {"item_0001__w0000.wav", nemo_output({nemo_word("late", 1.5, 2.75)})}}}});
    EXPECT_EQ(failure<ParakeetOutputError>([&] {
                  decode_parakeet_timed_media_batch({{"a", wav.string()}, {"b", wav.string()}}, nemo.runtime());
              }),
              "NeMo-Speech returned an out-of-window timestamp for item_0001__w0000.wav word 0.");
    expect_nothing_left();
}

TEST(NemoSpeechEnvironment, EachSystemFindsTheRuntimeLibrariesItsOwnWay) {
    tindrel::testing::TempDir folder;
    // Only the folders are made, not the programs. The edits are worked out from the executable's
    // path and from whether a lib folder stands next to its bin folder.
    fs::create_directories(folder / "with" / "bin");
    fs::create_directories(folder / "with" / "lib");
    fs::create_directories(folder / "without" / "bin");
    fs::create_directories(folder / "Windows" / "System32");
    // Variables that make the system's loader bring in or treat libraries differently are removed
    // on all three platforms, whichever system they belong to.
    const std::vector<std::string> always = {"LD_PRELOAD", "LD_AUDIT", "DYLD_INSERT_LIBRARIES",
                                             "DYLD_FORCE_FLAT_NAMESPACE"};
    // Puts the platform's own removals after the fixed ones, the order in which the expected edits
    // list them.
    const auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> all = always;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    // SystemRoot comes from this map and not from the real environment, so the Windows cases can
    // run on any system.
    const core::MapEnvironment env({{"SystemRoot", (folder / "Windows").string()}});
    const fs::path lib = folder / "with" / "lib";
    // Edits are the variables to set, then those to remove. Linux and macOS each set their own
    // library path and remove the other's; on Linux it is set even without a lib folder, so the
    // inherited value does not pass through. Windows has no such variable, so PATH is replaced by
    // the program's bin, its lib if present, System32 and the Windows folder, joined with
    // semicolons on whatever system the test runs.
    struct Case {
        core::Platform platform;
        fs::path executable;
        internal::EnvironmentEdits edits;
    } cases[] = {
        {core::Platform::linux_like, folder / "with" / "bin" / "nemo-speech",
         {{{"LD_LIBRARY_PATH", lib.string()}}, with({"DYLD_LIBRARY_PATH"})}},
        {core::Platform::linux_like, folder / "without" / "bin" / "nemo-speech",
         {{{"LD_LIBRARY_PATH", ""}}, with({"DYLD_LIBRARY_PATH"})}},
        {core::Platform::macos, folder / "with" / "bin" / "nemo-speech",
         {{{"DYLD_LIBRARY_PATH", lib.string()}}, with({"LD_LIBRARY_PATH"})}},
        {core::Platform::windows, folder / "with" / "bin" / "nemo-speech.exe",
         {{{"PATH", (folder / "with" / "bin").string() + ";" + lib.string() + ";" +
                        (folder / "Windows" / "System32").string() + ";" + (folder / "Windows").string()}},
          always}},
        {core::Platform::windows, folder / "without" / "bin" / "nemo-speech.exe",
         {{{"PATH", (folder / "without" / "bin").string() + ";" + (folder / "Windows" / "System32").string() + ";" +
                        (folder / "Windows").string()}},
          always}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(internal::nemo_speech_environment(c.platform, c.executable, env), c.edits) << c.executable;
    }
}

}  // namespace
}  // namespace tindrel::recognition
