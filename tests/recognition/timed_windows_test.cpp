/*
 * Checks how a long recording is split into windows, decoded window by window and merged into one
 * list of timed words. build_chunked_timed_media_windows makes the windows, each a core that owns
 * words inside a wider decode range; each window is cut to a temporary WAV and given to the model,
 * and its words are shifted by the window's start. Words owned by neighbouring windows are then
 * deduplicated and a language is voted for. The cut and merge steps are tested alone as well as
 * through decode_timed_windows, with a scripted model and a private temporary folder whose file
 * count shows leftovers.
 */
#include "recognition/timed_windows.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <exception>
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "recognition/internal/timed_window_cut.h"
#include "recognition/internal/timed_window_merge.h"
#include "timed_fakes.h"

namespace tindrel::recognition {
namespace {

namespace fs = std::filesystem;
using internal::OwnedWindowWord;
using internal::WindowLanguage;
using testing::PrivateTemporaryFolder;
using testing::reply;
using testing::ScriptedWhisperModel;
using testing::SeenCall;
using testing::segment;
using testing::segment_without_words;
using testing::word;
using Windows = std::vector<TimedMediaDecodeWindow>;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();
// At this rate the quarter and eighth seconds used in the decode tests are whole frames, so
// cutting adds no rounding to the expected times.
constexpr int RATE = 16000;

// Returns an empty string when nothing is thrown, so a case that expects a message fails then as
// well. An exception of another type is not caught and fails the test by itself.
std::string invalid_argument_text(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::invalid_argument& error) {
        return error.what();
    }
    return "";
}

// Each window lists core start, core end, decode start and decode end. For 60 s the cores are
// 0-28, 28-56 and 56-60; one second of context on each side gives decode ranges 0-29, 27-57 and
// 55-60, cut off at both ends of the file. A duration of exactly 56 s must not produce a third,
// empty window.
TEST(ChunkedWindows, CoresOfTheDefaultsWithOneSecondOfContextClippedToTheFile) {
    struct Case {
        double duration;
        double core;
        double context;
        Windows windows;
    } cases[] = {
        {28.0, 28.0, 1.0, {{0, 28, 0, 28}}},
        {56.0, 28.0, 1.0, {{0, 28, 0, 29}, {28, 56, 27, 56}}},
        {60.0, 28.0, 1.0, {{0, 28, 0, 29}, {28, 56, 27, 57}, {56, 60, 55, 60}}},
        {0.5, 28.0, 1.0, {{0, 0.5, 0, 0.5}}},
        {0.0, 28.0, 1.0, {}},
        {7.0, 29.0, 0.5, {{0, 7, 0, 7}}},
        {45.0, 30.0, 0.0, {{0, 30, 0, 30}, {30, 45, 30, 45}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(build_chunked_timed_media_windows(c.duration, c.core, c.context), c.windows) << c.duration;
    }
    // Pins the default arguments to a core of 28 s and a context of 1 s.
    EXPECT_EQ(build_chunked_timed_media_windows(60.0), build_chunked_timed_media_windows(60.0, 28.0, 1.0));
}

// Adding 0.1 again and again falls slightly short: ten additions stay below 1.0, which would open
// an eleventh, tiny window. Multiplying the index by the core length keeps the count at ten, and
// the last core ends at the duration itself.
TEST(ChunkedWindows, CoreBoundariesAreProductsOfTheIndex) {
    const Windows windows = build_chunked_timed_media_windows(1.0, 0.1, 0.0);
    ASSERT_EQ(windows.size(), 10u);
    double running = 0.0;
    for (int i = 0; i < 9; ++i) running += 0.1;
    EXPECT_EQ(windows[9].core_start, 9 * 0.1);
    EXPECT_NE(windows[9].core_start, running) << "running sums drift";
    EXPECT_EQ(windows[9].core_end, 1.0);
}

// The limit applies to the core plus twice the context: 28 + 2 * 1 is exactly 30 and passes, 29 +
// 2 * 1 is 31 and is refused. The three numbers must be finite, the core above zero, and duration
// and context not negative.
TEST(ChunkedWindows, RefusesNumbersOutsideTheirRanges) {
    struct Case {
        double duration;
        double core;
        double context;
        std::string message;
    } cases[] = {
        {NaN, 28, 1, "Chunked media duration_seconds must be finite."},
        {60, INF, 1, "Chunked media core_seconds must be finite."},
        {60, 28, -INF, "Chunked media context_seconds must be finite."},
        {-1, 28, 1, "Chunked media duration cannot be negative."},
        {60, 0, 1, "Chunked media core_seconds must be positive."},
        {60, -5, 1, "Chunked media core_seconds must be positive."},
        {60, 28, -0.1, "Chunked media context_seconds cannot be negative."},
        {60, 29, 1, "Chunked media core plus both context sides must not exceed 30 seconds."},
        {60, 30.0001, 0, "Chunked media core plus both context sides must not exceed 30 seconds."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(invalid_argument_text([&] { build_chunked_timed_media_windows(c.duration, c.core, c.context); }),
                  c.message);
    }
    EXPECT_EQ(build_chunked_timed_media_windows(60, 28, 1).size(), 3u);
    // A tiny excess, as floating-point arithmetic can leave, is tolerated: 5e-10 over the limit
    // passes, while 0.0001 over it is refused above.
    EXPECT_EQ(build_chunked_timed_media_windows(60, 30.0 + 5e-10, 0).size(), 2u);
}

// --- Window cutting -------------------------------------------------------------------------

class WindowCut : public ::testing::Test {
protected:
    // Sources live in a folder of their own, so the count in the temporary folder covers window
    // files and not the test's input.
    PrivateTemporaryFolder tmp;
    tindrel::testing::TempDir media;
};

// The cut follows the decode range 1.0-2.5 s and not the core 1.25-2.0 s: frames 16000 to 40000,
// which are 24000 frames or 1.5 s.
TEST_F(WindowCut, CopiesTheStretchIntoAnOwnerOnlyWindowFileThatGoesWithItsHandle) {
    const fs::path source = media / "call.wav";
    testing::write_position_wav(source, 3 * RATE, RATE);
    fs::path written;
    {
        // The inner block ends the life of the cut, and with it the file, before the last two
        // checks.
        const auto cut = internal::write_timed_media_decode_window(source, {1.25, 2.0, 1.0, 2.5});
        written = cut.file.path();
        EXPECT_EQ(written.parent_path(), tmp.path());
        EXPECT_TRUE(written.filename().string().starts_with("tindrel-window-"));
        EXPECT_EQ(written.extension(), ".wav");
        struct stat st {};
        ASSERT_EQ(::stat(written.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(cut.actual_start, 1.0);
        EXPECT_EQ(cut.actual_duration, 1.5);

        const testing::WavContent content = testing::read_wav(written);
        EXPECT_EQ(content.info.samplerate, RATE);
        EXPECT_EQ(content.info.channels, 1);
        EXPECT_EQ(content.info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
        ASSERT_EQ(content.info.frames, 24000);
        // Compares a sample of the frames to keep the test quick. The steps of 997 end at 23928,
        // so the last frame, 39999 in the source, is checked separately below.
        for (long long i = 0; i < content.info.frames; i += 997) {
            ASSERT_EQ(content.samples[static_cast<std::size_t>(i)], testing::read_sample_value(16000 + i, 0)) << i;
        }
        EXPECT_EQ(content.samples.back(), testing::read_sample_value(39999, 0));
    }
    EXPECT_FALSE(fs::exists(written));
    EXPECT_EQ(tmp.count("tindrel-window-"), 0);
}

// A window file keeps the source's format, unlike write_temp_wav, which refuses a stereo or 24-bit
// reference. The stretch covers frames 4000 to 5999; with two interleaved channels that is 4000
// values, and index 3999 is channel 1 of the last frame.
TEST_F(WindowCut, KeepsChannelsSampleWidthAndRate) {
    const fs::path source = media / "stereo.wav";
    testing::write_position_wav(source, 8000, 8000, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    const auto cut = internal::write_timed_media_decode_window(source, {0.5, 0.75, 0.5, 0.75});
    const testing::WavContent content = testing::read_wav(cut.file.path());
    EXPECT_EQ(content.info.samplerate, 8000);
    EXPECT_EQ(content.info.channels, 2);
    EXPECT_EQ(content.info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    ASSERT_EQ(content.info.frames, 2000);
    EXPECT_EQ(content.samples[0], testing::read_sample_value(4000, 0));
    EXPECT_EQ(content.samples[1], testing::read_sample_value(4000, 1));
    EXPECT_EQ(content.samples[3999], testing::read_sample_value(5999, 1));
}

// The start and duration reported are those of the frames really copied, not the ones asked for.
// In the third case 0.2 s is frame 0.8, rounded to 1, so the cut starts at 0.25 s; the end at 9 s
// is held at frame 10, which leaves 9 frames or 2.25 s.
TEST_F(WindowCut, RoundsToTheNearestFrameHalvesToEvenAndClampsIntoTheFile) {
    const fs::path source = media / "slow.wav";
    testing::write_position_wav(source, 10, 4);  // 2.5 s at 4 frames per second
    struct Case {
        double start;
        double end;
        double actual_start;
        double actual_duration;
    } cases[] = {
        {0.125, 1.875, 0.0, 2.0},  // frames 0.5 -> 0 and 7.5 -> 8
        {0.375, 1.625, 0.5, 1.0},  // frames 1.5 -> 2 and 6.5 -> 6
        {0.2, 9.0, 0.25, 2.25},    // the end clamped to the last frame
    };
    for (const auto& c : cases) {
        const auto cut = internal::write_timed_media_decode_window(source, {c.start, c.end, c.start, c.end});
        EXPECT_EQ(cut.actual_start, c.actual_start) << c.start;
        EXPECT_EQ(cut.actual_duration, c.actual_duration) << c.start;
        const testing::WavContent content = testing::read_wav(cut.file.path());
        ASSERT_FALSE(content.samples.empty());
        // Multiplying the reported start by the 4 frames per second gives the source frame, so
        // this ties the reported time to the content of the file.
        EXPECT_EQ(content.samples.front(), testing::read_sample_value(static_cast<long long>(c.actual_start * 4), 0));
    }
}

// A stretch without samples is an error here, because there would be nothing to decode. It arises
// in three ways: both ends clamped to the end of the file, start equal to end, and a source
// without frames.
TEST_F(WindowCut, FailuresLeaveNoWindowFile) {
    const fs::path source = media / "short.wav";
    testing::write_position_wav(source, RATE, RATE);
    // A directory with a WAV name exists but cannot be read as audio, which is a different failure
    // from a missing path.
    fs::create_directory(media / "folder.wav");
    testing::write_position_wav(media / "empty.wav", 0, RATE);
    struct Case {
        fs::path source;
        TimedMediaDecodeWindow window;
        std::string message;  // empty: the reader's own text
    } cases[] = {
        {source, {2.0, 3.0, 2.0, 3.0}, "Referenced audio window contains no samples."},
        {source, {0.5, 0.5, 0.5, 0.5}, "Referenced audio window contains no samples."},
        {media / "empty.wav", {0, 1, 0, 1}, "Referenced audio window contains no samples."},
        {media / "missing.wav", {0, 1, 0, 1}, ""},
        {media / "folder.wav", {0, 1, 0, 1}, ""},
    };
    for (const auto& c : cases) {
        try {
            internal::write_timed_media_decode_window(c.source, c.window);
            ADD_FAILURE() << "no error for " << c.source;
        } catch (const std::runtime_error& error) {
            // For the two unreadable sources only the exception type is fixed; the wording comes
            // from the reader and is not compared.
            if (!c.message.empty()) {
                EXPECT_EQ(error.what(), c.message);
            }
        }
        EXPECT_EQ(tmp.count("tindrel-window-"), 0) << c.source;
    }
}

// --- Windowed decode ------------------------------------------------------------------------

struct Progress {
    std::vector<std::pair<int, int>> calls;
    TimedDecodeProgress callback() {
        // The callback keeps a pointer to this object, so the object must stay in place for as
        // long as the decode may report. As a fixture member it does.
        return [this](int done, int total) { calls.emplace_back(done, total); };
    }
};

class WindowedDecode : public ::testing::Test {
protected:
    fs::path media_file(double seconds) {
        // The counter gives each file of a test its own name, so a second call does not overwrite
        // the first file.
        const fs::path path = media / ("media-" + std::to_string(++files_) + ".wav");
        testing::write_position_wav(path, static_cast<long long>(seconds * RATE), RATE);
        return path;
    }

    PrivateTemporaryFolder tmp;
    tindrel::testing::TempDir media;
    Progress progress;

private:
    int files_ = 0;
};

// A word's time in the file is its time in the window plus the start of the decode range, and the
// window whose core contains its midpoint owns it. A core includes its start and excludes its end.
// " c" is heard twice: window 0 has its midpoint at 28.625, beyond its core, and drops it; window
// 1 hears it at 1.5, which is 27 + 1.5 = 28.5 in the file, and keeps it.
TEST_F(WindowedDecode, MapsEachWindowsWordsOntoTheFileAndKeepsTheOwnedOnes) {
    const fs::path file = media_file(60.0);
    const Windows windows = build_chunked_timed_media_windows(60.0);  // decode 0-29, 27-57, 55-60
    std::vector<int> window_files_during_calls;
    const std::vector<WhisperTranscription> replies = {
        reply({segment({word(" a", 1.0, 1.5), word(" b", 27.75, 28.25), word(" c", 28.5, 28.75)})}, "ru", 0.5),
        reply({segment({word(" b", 0.75, 1.25), word(" c", 1.5, 1.75)}), segment({word(" d", 28.75, 29.25)})}, "ru",
              0.75),
        reply({segment({word(" d", 0.75, 1.25), word(" e", 4.75, 4.875), word(" f", 5.0, 5.0)})}, "en", 1.0),
    };
    ScriptedWhisperModel model([&](int call, const SeenCall&) {
        // Counted while the model runs, which shows that a window's file exists during its own
        // call and that the previous one is already gone.
        window_files_during_calls.push_back(tmp.count("tindrel-window-"));
        return replies.at(static_cast<std::size_t>(call));
    });

    const TimedWordTranscript transcript =
        decode_timed_windows(file.string(), model, 60.0, windows, progress.callback());

    ASSERT_EQ(model.calls.size(), 3u);
    // The lengths are those of the decode ranges, context included: 0-29, 27-57 and 55-60.
    EXPECT_EQ(model.calls[0].file_seconds, 29.0);
    EXPECT_EQ(model.calls[1].file_seconds, 30.0);
    EXPECT_EQ(model.calls[2].file_seconds, 5.0);
    EXPECT_NE(model.calls[0].path, model.calls[1].path);
    EXPECT_EQ(window_files_during_calls, (std::vector<int>{1, 1, 1}));
    EXPECT_EQ(tmp.count("tindrel-window-"), 0);
    // Progress is reported once per finished window, with the number done so far and the total.
    EXPECT_EQ(progress.calls, (std::vector<std::pair<int, int>>{{1, 3}, {2, 3}, {3, 3}}));

    // b's midpoint is window 0's core end: window 1 owns it; d's is window 1's core end: window 2
    // owns it; f's is the file's end, which the last window owns.
    EXPECT_EQ(transcript.words, (std::vector<TimedWordToken>{{1.0, 1.5, " a"},
                                                             {27.75, 28.25, " b"},
                                                             {28.5, 28.75, " c"},
                                                             {55.75, 56.25, " d"},
                                                             {59.75, 59.875, " e"},
                                                             {60.0, 60.0, " f"}}));
    EXPECT_EQ(transcript.audio_path, file.string());
    EXPECT_EQ(transcript.duration_seconds, 60.0);
    // Windows 0 and 1 own 1 and 2 words in ru, window 2 owns 3 in en: the tie goes to the
    // language of the earlier window, weighted by its windows' words.
    EXPECT_EQ(transcript.language, "ru");
    EXPECT_DOUBLE_EQ(*transcript.language_probability, (0.5 * 1 + 0.75 * 2) / 3);
}

// Ownership alone would keep this word twice. Window 0 hears it with midpoint 27.975, inside its
// core; window 1 hears it at 27.80-28.30 with midpoint 28.05, inside its own. The two overlap by
// 0.45 s, well over half of the shorter 0.5 s, so only the earlier window's version remains, with
// its spelling and times.
TEST_F(WindowedDecode, TheEarlierWindowKeepsAWordBothTimedAtTheSeam) {
    const fs::path file = media_file(56.0);
    const Windows windows = build_chunked_timed_media_windows(56.0);  // decode 0-29 and 27-56
    const std::vector<WhisperTranscription> replies = {
        reply({segment({word(" Hello,", 27.70, 28.25)})}),
        reply({segment({word(" hello", 0.80, 1.30), word(" world", 1.5, 2.0)})}),
    };
    ScriptedWhisperModel model([&](int call, const SeenCall&) { return replies.at(static_cast<std::size_t>(call)); });
    const TimedWordTranscript transcript = decode_timed_windows(file.string(), model, 56.0, windows);
    ASSERT_EQ(transcript.words.size(), 2u);
    EXPECT_EQ(transcript.words[0], (TimedWordToken{27.70, 28.25, " Hello,"}));
    EXPECT_EQ(transcript.words[1].text, " world");
}

// Cores are placed edge to edge: with the default of 28, window 0 has 0-28 and window 1 has 28-56.
// Adjacent indices therefore meet exactly unless a test changes a core afterwards.
OwnedWindowWord owned(const std::string& text, double start, double end, std::size_t window, std::size_t index = 0,
                      double core = 28.0) {
    return {.token = {start, end, text},
            .window_index = window,
            .word_index = index,
            .core_start = core * static_cast<double>(window),
            .core_end = core * static_cast<double>(window + 1)};
}

// Two words are merged only if they come from neighbouring windows, the cores touch, the texts
// match once case and punctuation are ignored, and they share at least half of the shorter word's
// length. Every case that keeps both words breaks one of these rules, so loosening a rule makes
// its case fail.
TEST(SeamDeduplication, OnlyTheSameWordOfAdjacentWindowsWithMeetingCoresIsKeptOnce) {
    using Words = std::vector<OwnedWindowWord>;
    OwnedWindowWord apart = owned(" hello", 27.8, 28.3, 1);
    apart.core_start = 28.5;  // a gap between the cores
    struct Case {
        std::string name;
        Words words;
        Words kept;
    } cases[] = {
        {"case and punctuation differ",
         {owned(" Hello,", 27.70, 28.25, 0), owned(" hello", 27.80, 28.30, 1)},
         {owned(" Hello,", 27.70, 28.25, 0)}},
        {"the later window's word starts first",
         {owned(" hello", 27.70, 28.20, 1, 0), owned(" Hello", 27.75, 28.25, 0, 7)},
         {owned(" Hello", 27.75, 28.25, 0, 7)}},
        {"other scripts fold too",
         {owned(" \xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82!", 27.7, 28.2, 0),
          owned(" \xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", 27.75, 28.2, 1)},
         {owned(" \xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82!", 27.7, 28.2, 0)}},
        {"punctuation only",
         {owned(" ...", 27.70, 28.25, 0), owned(" ...", 27.80, 28.30, 1)},
         {owned(" ...", 27.70, 28.25, 0), owned(" ...", 27.80, 28.30, 1)}},
        {"windows 0 and 2",
         {owned(" hi", 27.70, 28.25, 0), owned(" hi", 27.80, 28.30, 2)},
         {owned(" hi", 27.70, 28.25, 0), owned(" hi", 27.80, 28.30, 2)}},
        {"twice within one window",
         {owned(" hi", 27.70, 28.25, 1, 0), owned(" hi", 27.80, 28.30, 1, 1)},
         {owned(" hi", 27.70, 28.25, 1, 0), owned(" hi", 27.80, 28.30, 1, 1)}},
        {"cores that do not meet",
         {owned(" hello", 27.70, 28.25, 0), apart},
         {owned(" hello", 27.70, 28.25, 0), apart}},
        {"less than half of the shorter word overlaps",
         {owned(" hi", 27.70, 28.25, 0), owned(" hi", 28.00, 28.60, 1)},
         {owned(" hi", 27.70, 28.25, 0), owned(" hi", 28.00, 28.60, 1)}},
        {"exactly half overlaps",
         {owned(" hi", 27.75, 28.25, 0), owned(" hi", 28.00, 28.50, 1)},
         {owned(" hi", 27.75, 28.25, 0)}},
        {"a zero-length word overlaps nothing",
         {owned(" hi", 28.0, 28.0, 0), owned(" hi", 27.9, 28.1, 1)},
         {owned(" hi", 27.9, 28.1, 1), owned(" hi", 28.0, 28.0, 0)}},
        {"different words",
         {owned(" hi", 27.70, 28.25, 0), owned(" high", 27.80, 28.30, 1)},
         {owned(" hi", 27.70, 28.25, 0), owned(" high", 27.80, 28.30, 1)}},
    };
    for (const auto& c : cases) EXPECT_EQ(internal::deduplicate_owned_window_words(c.words), c.kept) << c.name;
}

// Start time comes first, then end time, then the position in the window. " a" and " a2" share
// both times and are ordered by their indices 0 and 3; " b" has index 1 but ends later, so it
// follows both.
TEST(SeamDeduplication, ResultIsOrderedByTimeThenPlace) {
    const std::vector<OwnedWindowWord> words = {owned(" c", 3, 4, 0, 2), owned(" a", 1, 2, 0, 0),
                                                owned(" b", 1, 3, 0, 1), owned(" a2", 1, 2, 0, 3)};
    const auto kept = internal::deduplicate_owned_window_words(words);
    std::vector<std::string> texts;
    for (const auto& w : kept) texts.push_back(w.token.text);
    EXPECT_EQ(texts, (std::vector<std::string>{" a", " a2", " b", " c"}));
}

// Each window votes with the number of words it owns, and the winner's probability is the average
// over its windows weighted by those numbers. In the third case en has 2 + 2 words against 3 for
// ru, and (0.8 * 2 + 0.5 * 2) / 4 is 0.65.
TEST(WindowLanguageVote, TheLanguageOfTheMostOwnedWordsWinsWithItsWeightedProbability) {
    const auto words_of = [](std::vector<std::size_t> counts) {
        std::vector<OwnedWindowWord> words;
        for (std::size_t window = 0; window < counts.size(); ++window) {
            // Only the window index of these words matters to the vote, so text and times are
            // placeholders.
            for (std::size_t i = 0; i < counts[window]; ++i) words.push_back(owned(" w", 0, 0, window, i));
        }
        return words;
    };
    struct Case {
        std::vector<WindowLanguage> windows;
        std::vector<std::size_t> counts;
        WindowLanguage result;
    } cases[] = {
        {{{"ru", 0.9}, {"en", 0.6}}, {10, 10}, {"ru", 0.9}},  // a tie goes to the earliest
        {{{"ru", 0.9}, {"en", 0.6}}, {5, 10}, {"en", 0.6}},
        {{{"en", 0.8}, {"ru", 0.5}, {"en", 0.5}}, {2, 3, 2}, {"en", 0.65}},
        {{{"fr", 0.99}, {"en", 0.5}}, {0, 1}, {"en", 0.5}},  // a window without owned words weighs nothing
        {{{"en", std::nullopt}, {"en", 0.4}}, {3, 1}, {"en", 0.4}},
        {{{"en", std::nullopt}}, {3}, {"en", std::nullopt}},
        {{{std::nullopt, 0.9}, {"de", 0.3}, {"en", 0.9}}, {0, 0, 0}, {"de", 0.3}},  // no weight at all
        {{{std::nullopt, 0.9}, {"de", 0.3}}, {4, 0}, {"de", 0.3}},
        {{{std::nullopt, std::nullopt}}, {2}, {}},
        {{}, {}, {}},
    };
    for (const auto& c : cases) {
        const WindowLanguage result = internal::aggregate_window_languages(c.windows, words_of(c.counts));
        EXPECT_EQ(result.language, c.result.language);
        // Must stop the test on a mismatch, because the lines below read both optionals once the
        // result has a value.
        ASSERT_EQ(result.probability.has_value(), c.result.probability.has_value());
        if (result.probability) {
            EXPECT_DOUBLE_EQ(*result.probability, *c.result.probability);
        }
    }
}

// The second reply has text but no words, so its times are unknown. One failed window makes the
// whole transcript unusable: the words of window 1 are not returned, window 3 is not tried, and
// the caller gets one error that tells where it happened.
TEST_F(WindowedDecode, AFailingWindowDiscardsEverythingAndNamesTheWindow) {
    const fs::path file = media_file(60.0);
    const Windows windows = build_chunked_timed_media_windows(60.0);
    ScriptedWhisperModel model([](int call, const SeenCall&) {
        if (call == 1) return reply({segment_without_words(" spoken")});
        return reply({segment({word(" a", 1.0, 1.5)})});
    });
    try {
        decode_timed_windows(file.string(), model, 60.0, windows, progress.callback());
        FAIL() << "no error";
    } catch (const ChunkedTimedMediaDecodeError& error) {
        // The cause's text is inserted as it is, with its own full stop, and the sentence around
        // it adds another; hence the two in a row. Times are printed with three decimals.
        EXPECT_STREQ(error.what(),
                     "Timed-word decode failed in window 2/3 (core 28.000\u201356.000s, decode 27.000\u201357.000s): "
                     "Whisper did not return word timestamps for a voiced segment.. Discard the partial chunked "
                     "transcript and fall back for the whole file.");
        // Window numbers in the error count from 1, while the script's call numbers count from 0:
        // call 1 is window 2.
        EXPECT_EQ(error.window_index, 2);
        EXPECT_EQ(error.total_windows, 3);
        EXPECT_EQ(error.window, windows[1]);
        try {
            // The original exception is nested in the error, so a caller can still tell the kind
            // of failure by type and not only by text.
            std::rethrow_if_nested(error);
            ADD_FAILURE() << "no cause";
        } catch (const WordTimestampsUnavailable& cause) {
            EXPECT_STREQ(cause.what(), "Whisper did not return word timestamps for a voiced segment.");
        }
    }
    EXPECT_EQ(model.calls.size(), 2u);
    // The failed window is not reported as done, so the progress stays at the last complete one.
    EXPECT_EQ(progress.calls, (std::vector<std::pair<int, int>>{{1, 3}}));
    EXPECT_EQ(tmp.count("tindrel-window-"), 0);
}

// The detail is the cause's text without surrounding white space, or the bare type name if nothing
// is left. Memory exhaustion is recognised by type (std::bad_alloc, core::OutOfMemoryError) and
// also by wording in any letter case, since a library may report it through a general exception.
TEST_F(WindowedDecode, TheFailureDetailIsTrimmedNamedWhenEmptyAndMarksMemoryExhaustion) {
    const fs::path file = media_file(2.0);
    const Windows windows = {{0.0, 2.0, 0.0, 2.0}};
    const std::string prefix = "Timed-word decode failed in window 1/1 (core 0.000\u20132.000s, decode 0.000\u20132.000s): ";
    const std::string suffix = ". Discard the partial chunked transcript and fall back for the whole file.";
    struct Case {
        std::function<void()> fail;
        std::string detail;
    } cases[] = {
        {[] { throw std::runtime_error("  disk full \n"); }, "disk full"},
        {[] { throw std::runtime_error(" "); }, "runtime_error"},
        {[] { throw WordTimestampsUnavailable(""); }, "WordTimestampsUnavailable"},
        {[] { throw std::bad_alloc(); }, "ASR ran out of memory: std::bad_alloc"},
        {[] { throw core::OutOfMemoryError("worker out of memory"); }, "ASR ran out of memory: worker out of memory"},
        {[] { throw std::runtime_error("CUDA failed: Out Of Memory"); }, "ASR ran out of memory: CUDA failed: Out Of Memory"},
        {[] { throw std::runtime_error("Bad Allocation in ggml"); }, "ASR ran out of memory: Bad Allocation in ggml"},
        {[] { throw std::invalid_argument("bad_alloc-ish"); }, "ASR ran out of memory: bad_alloc-ish"},
    };
    for (const auto& c : cases) {
        // The return type has to be written out because it cannot be deduced from the empty
        // braces. That return is not reached, as each case throws first.
        ScriptedWhisperModel model([&](int, const SeenCall&) -> WhisperTranscription {
            c.fail();
            return {};
        });
        try {
            decode_timed_windows(file.string(), model, 2.0, windows);
            ADD_FAILURE() << "no error for " << c.detail;
        } catch (const ChunkedTimedMediaDecodeError& error) {
            EXPECT_EQ(error.what(), prefix + c.detail + suffix);
        }
        EXPECT_EQ(tmp.count("tindrel-window-"), 0) << c.detail;
    }
}

// The windows are planned for 60 s but the file has only 30. Window 2 asks for 27-57 s and still
// gets the 3 s that exist; window 3 starts at 55 s and has no samples. Its cut fails before the
// model is asked, so there are two calls, and the error is wrapped like one from the model.
TEST_F(WindowedDecode, AWindowThatCannotBeCutFailsAsThatWindow) {
    const fs::path file = media_file(30.0);
    const Windows windows = build_chunked_timed_media_windows(60.0);  // past the file's end from 30 s on
    ScriptedWhisperModel model(reply({segment({word(" a", 1.0, 1.5)})}));
    try {
        decode_timed_windows(file.string(), model, 60.0, windows);
        FAIL() << "no error";
    } catch (const ChunkedTimedMediaDecodeError& error) {
        EXPECT_EQ(error.window_index, 3);
        EXPECT_TRUE(std::string(error.what()).find("Referenced audio window contains no samples.") != std::string::npos)
            << error.what();
    }
    EXPECT_EQ(model.calls.size(), 2u);
    EXPECT_EQ(tmp.count("tindrel-window-"), 0);
}

// Cancelling is a wish of the caller and not a failed decode, so it must arrive as
// core::CancelledError. Wrapped in the window error it would ask for a fallback on the whole file,
// the opposite of stopping.
TEST_F(WindowedDecode, CancellationIsAskedBeforeAndAfterEachWindowAndNeverWrapped) {
    const fs::path file = media_file(10.0);
    const Windows windows = build_chunked_timed_media_windows(10.0, 2.0, 0.5);
    ASSERT_EQ(windows.size(), 5u);

    bool cancelled = false;
    std::vector<int> files_during_calls;
    ScriptedWhisperModel model([&](int call, const SeenCall&) {
        files_during_calls.push_back(tmp.count("tindrel-window-"));
        // The flag changes while the model works, so the check after the window has to notice it;
        // the reply of window 3 is thrown away.
        if (call == 2) cancelled = true;  // during window 3 of 5
        return reply({segment({word(" a", 0.5, 0.75)})});
    });
    try {
        decode_timed_windows(file.string(), model, 10.0, windows, progress.callback(), [&] { return cancelled; });
        // Reached only if the decode returns normally. The separate handler below exists to name a
        // wrapped cancellation in the test output.
        FAIL() << "no cancellation";
    } catch (const ChunkedTimedMediaDecodeError&) {
        FAIL() << "cancellation wrapped";
    } catch (const core::CancelledError& error) {
        EXPECT_STREQ(error.what(), "Chunked media decode cancelled after window 3.");
    }
    EXPECT_EQ(model.calls.size(), 3u);
    EXPECT_EQ(files_during_calls, (std::vector<int>{1, 1, 1}));
    EXPECT_EQ(tmp.count("tindrel-window-"), 0);
    // Window 3 was decoded but not reported, so the check for cancellation comes before the
    // progress call.
    EXPECT_EQ(progress.calls, (std::vector<std::pair<int, int>>{{1, 5}, {2, 5}}));

    // Cancelled from the start: the model is never asked.
    ScriptedWhisperModel unused(reply({}));
    try {
        // The empty progress callback is allowed and simply not called.
        decode_timed_windows(file.string(), unused, 10.0, windows, {}, [] { return true; });
        FAIL() << "no cancellation";
    } catch (const core::CancelledError& error) {
        EXPECT_STREQ(error.what(), "Chunked media decode cancelled before window 1.");
    }
    EXPECT_TRUE(unused.calls.empty());

    // A model that stops on its own cancellation check: the cancellation passes through as it is.
    ScriptedWhisperModel aborting([](int, const SeenCall&) -> WhisperTranscription {
        throw core::CancelledError("stopped mid-window");
    });
    try {
        // No cancellation check is passed, so the exception can come only from the model.
        decode_timed_windows(file.string(), aborting, 10.0, windows);
        FAIL() << "no cancellation";
    } catch (const ChunkedTimedMediaDecodeError&) {
        FAIL() << "cancellation wrapped";
    } catch (const core::CancelledError& error) {
        EXPECT_STREQ(error.what(), "stopped mid-window");
    }
    EXPECT_EQ(tmp.count("tindrel-window-"), 0);
}

// With a duration of zero and no windows the result is an empty transcript with no language. The
// path names no real file, so opening it would fail the test.
TEST_F(WindowedDecode, AnEmptyFileNeedsNoWindowAndCallsNoModel) {
    ScriptedWhisperModel model(reply({}));
    const TimedWordTranscript transcript =
        decode_timed_windows("/nowhere/empty.wav", model, 0.0, {}, progress.callback());
    EXPECT_TRUE(transcript.words.empty());
    EXPECT_EQ(transcript.audio_path, "/nowhere/empty.wav");
    EXPECT_EQ(transcript.duration_seconds, 0.0);
    EXPECT_FALSE(transcript.language);
    EXPECT_TRUE(model.calls.empty());
    EXPECT_TRUE(progress.calls.empty());
}

// Valid windows satisfy 0 <= decode start <= core start < core end <= decode end <= duration, and
// cores follow one another without overlap. The paths do not exist, so the exact messages also
// show that arguments are checked before any file is opened.
TEST_F(WindowedDecode, RefusesBadArgumentsAndWindowsBeforeAnyWork) {
    struct Case {
        std::string path;
        double duration;
        Windows windows;
        std::string message;
    } cases[] = {
        {" ", 10, {{0, 10, 0, 10}}, "Timed-word transcript audio_path must be a non-empty string."},
        {"/a.wav", NaN, {{0, 10, 0, 10}}, "Chunked media duration_seconds must be finite."},
        {"/a.wav", -1, {}, "Chunked media duration cannot be negative."},
        {"/a.wav", 10, {}, "Chunked media decode requires at least one window for non-empty audio."},
        {"/a.wav", 0, {{0, 1, 0, 1}}, "Timed media decode window 1 has invalid bounds."},
        {"/a.wav", 10, {{0, 5, 0, 5}, {5, NaN, 4, 10}}, "Chunked media window.core_end must be finite."},
        {"/a.wav", 10, {{INF, 5, 0, 5}}, "Chunked media window.core_start must be finite."},
        {"/a.wav", 10, {{0, 5, NaN, 5}}, "Chunked media window.decode_start must be finite."},
        {"/a.wav", 10, {{0, 5, 0, -INF}}, "Chunked media window.decode_end must be finite."},
        {"/a.wav", 10, {{-1, 5, 0, 5}}, "Timed media decode window 1 has invalid bounds."},
        {"/a.wav", 10, {{0, 5, 0, 6}, {6, 6, 5, 10}}, "Timed media decode window 2 has invalid bounds."},
        {"/a.wav", 10, {{0, 5, -0.5, 6}}, "Timed media decode window 1 has invalid bounds."},
        {"/a.wav", 10, {{0, 5, 6, 6}}, "Timed media decode window 1 has invalid bounds."},
        {"/a.wav", 10, {{1, 5, 2, 6}}, "Timed media decode window 1 has invalid bounds."},
        {"/a.wav", 10, {{0, 5, 0, 4}}, "Timed media decode window 1 has invalid bounds."},
        {"/a.wav", 10, {{0, 5, 0, 10.5}}, "Timed media decode window 1 has invalid bounds."},
        {"/a.wav", 10, {{0, 6, 0, 7}, {5, 10, 4, 10}},
         "Timed media decode window cores must be ordered and non-overlapping."},
        {"/a.wav", 10, {{5, 10, 4, 10}, {0, 5, 0, 6}},
         "Timed media decode window cores must be ordered and non-overlapping."},
    };
    for (const auto& c : cases) {
        ScriptedWhisperModel model(reply({}));
        EXPECT_EQ(invalid_argument_text([&] { decode_timed_windows(c.path, model, c.duration, c.windows); }),
                  c.message);
        EXPECT_TRUE(model.calls.empty()) << c.message;
    }
}

// Gaps between cores are allowed, and what falls into them is lost even if both neighbours hear
// it. Window 0 has " gap" with midpoint 4.75, past its core end of 4; window 1 has it at 5.0-5.5,
// midpoint 5.25, before its core start of 6. " too" lands at 6.5-7.0 and is kept.
TEST_F(WindowedDecode, WordsInAGapBetweenCoresBelongToNoWindow) {
    const fs::path file = media_file(10.0);
    const Windows windows = {{0, 4, 0, 5}, {6, 10, 5, 10}};
    ScriptedWhisperModel model([](int call, const SeenCall&) {
        if (call == 0) return reply({segment({word(" kept", 1.0, 2.0), word(" gap", 4.5, 5.0)})});
        return reply({segment({word(" gap", 0.0, 0.5), word(" too", 1.5, 2.0)})});
    });
    const TimedWordTranscript transcript = decode_timed_windows(file.string(), model, 10.0, windows);
    EXPECT_EQ(transcript.words, (std::vector<TimedWordToken>{{1.0, 2.0, " kept"}, {6.5, 7.0, " too"}}));
}

}  // namespace
}  // namespace tindrel::recognition
