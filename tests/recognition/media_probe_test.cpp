// Which files count as media, the file chooser's filter, the programs media import needs, the
// reading of ffprobe's stream listings and durations, stream labels and extraction plans.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "recognition/media/audio_extraction.h"
#include "recognition/media/audio_streams.h"
#include "recognition/media/media_files.h"
#include "support/files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tindrel::recognition {
namespace {

namespace fs = std::filesystem;
using tindrel::testing::ScopedEnv;
using tindrel::testing::TempDir;
using tindrel::testing::write_file;

// Follows a media file from its name to the ffmpeg command that extracts its audio: files are
// found in a folder, ffprobe's listing becomes AudioStreamInfo records, these become
// AudioExtractionPlan records, and a source with the same stream, ordinal and channel fields
// selects what the command maps. ffprobe's output is given as literal text and commands are only
// compared, so no real recording is needed. Many tests are tables of cases whose input or name is
// printed on failure. names_relative_to() and plan_summaries() turn results into short strings, so
// that a whole list can be compared at once.
std::vector<std::string> names_relative_to(const fs::path& folder, const std::vector<fs::path>& files) {
    std::vector<std::string> names;
    for (const fs::path& file : files) names.push_back(file.lexically_relative(folder).generic_string());
    return names;
}

TEST(MediaFiles, AFolderGivesItsMediaFilesAtEveryDepthSortedByTheirLowerCasedRelativePath) {
    TempDir folder;
    // The content is a mere "x", so the name alone decides. ".mp3" is a hidden file without an
    // extension, and for "archive.mp3.zip" only the last extension counts.
    for (const char* name : {"B.MP3", "a/c.wav", "notes.txt", "a/deep/z.Opus", "a/Deep/y.mkv", "Ёлка.flac",
                             "ёж.m4a", ".mp3", "archive.mp3.zip"}) {
        write_file(folder / name, "x");
    }
    fs::create_directories(folder / "folder.mp4");  // a folder is no media file, whatever its name
    // Sorted by plain bytes, "B.MP3" would come before "a/c.wav" and "Ёлка" before "ёж". In lower
    // case a comes before b and ж before л, so Cyrillic letters have to be folded too. "a/Deep/y"
    // precedes "a/deep/z" because only y and z then differ.
    EXPECT_THAT(names_relative_to(folder.path(), discover_media_files(folder.path())),
                ::testing::ElementsAre("a/c.wav", "a/Deep/y.mkv", "a/deep/z.Opus", "B.MP3", "ёж.m4a", "Ёлка.flac"));
}

TEST(MediaFiles, AFileGivesItselfWhenSupportedAndAnythingElseNothing) {
    TempDir folder;
    write_file(folder / "x.MKV", "x");
    write_file(folder / "x.txt", "x");
    // The link has its own supported extension; it is returned under its own path, not under that
    // of its target.
    fs::create_symlink(folder / "x.MKV", folder / "link.mp4");
    struct Case {
        fs::path path;
        std::vector<fs::path> found;
    };
    const Case cases[] = {
        {folder / "x.MKV", {folder / "x.MKV"}},
        {folder / "link.mp4", {folder / "link.mp4"}},  // a link to a regular file counts as one
        {folder / "x.txt", {}},
        {folder / "missing.mp3", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(discover_media_files(c.path), c.found) << c.path;
    EXPECT_TRUE(is_supported_media_file(folder / "x.MKV"));
    // The extension alone is not enough: the file has to exist, and a missing one gives false and
    // no exception.
    EXPECT_FALSE(is_supported_media_file(folder / "missing.mp3"));
}

// The whole text is compared, so a newly supported extension has to be added here too, at its
// place in the sorted list.
TEST(MediaFiles, TheFilterListsEveryExtensionSortedThenAllFiles) {
    EXPECT_EQ(media_filter(),
              "Media files (*.aac *.aiff *.avi *.flac *.m4a *.mka *.mkv *.mov *.mp3 *.mp4 *.oga *.ogg *.opus *.wav "
              "*.webm *.wma);;All files (*)");
}

TEST(MediaFiles, MissingToolsAreNamedInOrder) {
    TempDir bin;
    const auto present = [&](const char* name) {
        // The script is not meant to run; it only has to be found in the folder and be executable.
        write_file(bin / name, "#!/bin/sh\n");
        fs::permissions(bin / name, fs::perms::owner_all);
    };
    // Replaces PATH instead of extending it, so that tools installed on the machine cannot be
    // found. Declared after the folder, so PATH is restored before the folder is deleted.
    ScopedEnv path("PATH", bin.path().string());
    EXPECT_EQ(missing_media_tools(), (std::vector<std::string>{"ffmpeg", "ffprobe"}));
    present("ffprobe");
    // The answer changes as soon as a program appears, so an earlier lookup must not be
    // remembered.
    EXPECT_EQ(missing_media_tools(), (std::vector<std::string>{"ffmpeg"}));
    present("ffmpeg");
    EXPECT_TRUE(missing_media_tools().empty());
    EXPECT_EQ(media_tool_program("ffmpeg"), bin / "ffmpeg");
}

// ffprobe's listing of the audio streams, read element by element; the ordinal counts every
// element, skipped ones too.
TEST(MediaStreams, ListingElementsAreReadOrSkippedAndKeepTheirOrdinal) {
    // An element needs an index of at least 0 and a channel count above 0; numbers written as
    // text, such as "3", are accepted. Missing or unusable values skip the element, while bad
    // tags, an empty codec or a blank title only leave those fields empty.
    const std::vector<AudioStreamInfo> streams = audio_streams_from_ffprobe_json(R"({"streams": [
        {"index": 1, "codec_name": "aac"},
        {"index": 2, "codec_name": "aac", "channels": 2, "channel_layout": "stereo",
         "disposition": {"default": 0}, "tags": {"language": "eng", "title": "Main"}},
        {"index": "3", "channels": "1", "disposition": {"default": "1"}},
        "not an object",
        {"index": -1, "channels": 2},
        {"index": 5, "channels": 0},
        {"index": 6, "channels": ""},
        {"index": "six", "channels": 2},
        {"index": 7, "channels": 6, "codec_name": "", "tags": "no object", "disposition": {"default": true}},
        {"index": 8, "channels": 2, "disposition": {"default": false}, "tags": {"title": " \n\t "}},
        {"index": 9, "channels": 1, "disposition": {"default": 1}},
        {"index": 10, "channels": 1, "disposition": {"default": "0"}}
    ]})");
    // Stream 7 shows the counting: it is the ninth element of the list, so its ordinal is 8
    // although only two elements before it were kept.
    const std::vector<AudioStreamInfo> expected{
        {.stream_index = 2, .audio_ordinal = 1, .codec_name = "aac", .channels = 2, .channel_layout = "stereo",
         .language = "eng", .title = "Main", .is_default = false},
        {.stream_index = 3, .audio_ordinal = 2, .channels = 1, .is_default = true},
        {.stream_index = 7, .audio_ordinal = 8, .channels = 6, .is_default = true},
        {.stream_index = 8, .audio_ordinal = 9, .channels = 2, .is_default = false},
        {.stream_index = 9, .audio_ordinal = 10, .channels = 1, .is_default = true},
        {.stream_index = 10, .audio_ordinal = 11, .channels = 1, .is_default = false},
    };
    EXPECT_EQ(streams, expected);
    // Mapped by its index, whatever its ordinal.
    const std::vector<AudioExtractionPlan> plans = plan_audio_extractions({streams.front()});
    ASSERT_EQ(plans.size(), 1U);
    // The first kept stream has index 2 and ordinal 1. "0:2" shows that the index is used; the
    // ordinal would have given "0:a:1".
    EXPECT_THAT(build_extract_audio_command("in.mkv", "out.wav",
                                            {.stream_index = plans[0].stream_index,
                                             .audio_ordinal = plans[0].audio_ordinal}),
                ::testing::Contains("0:2"));
}

// Bad output must not throw. The last text is a proper list whose elements are no objects, so each
// one is skipped.
TEST(MediaStreams, OutputThatIsNoListingGivesNoStreams) {
    for (const char* output : {"", "   ", "not json", "[]", "5", R"({"streams": {}})", R"({"other": []})",
                               R"({"streams": "x"})", R"({"streams": [1, 2]})"}) {
        EXPECT_TRUE(audio_streams_from_ffprobe_json(output).empty()) << output;
    }
}

TEST(MediaStreams, MetadataKeepsOnlyPrintableCharactersCutTo160) {
    // The line break is removed before the cut: 100 a and 60 b make 160. Cut first, the line break
    // would use up a place and only 59 b would remain.
    std::string long_title = std::string(100, 'a') + "\n" + std::string(100, 'b');
    const std::vector<AudioStreamInfo> streams = audio_streams_from_ffprobe_json(
        nlohmann::json{{"streams",
                        {{{"index", 0},
                          {"channels", 1},
                          {"tags", {{"title", long_title}, {"language", "\u00a0 r\u200bu\tс\u2028 "}}}}}}}
            .dump());
    ASSERT_EQ(streams.size(), 1U);
    EXPECT_EQ(streams[0].title, std::string(100, 'a') + std::string(60, 'b'));
    EXPECT_EQ(streams[0].language, "ruс");  // no-break space, zero-width space, tab, line separator gone
}

// The number shown is the ordinal plus one, so ordinal 3 reads "Audio 4". Then come title,
// language, layout, codec and the default mark, each only when present. Without a layout the
// channel count stands in: "mono" for one channel, "2 ch" for two.
TEST(MediaStreams, DisplayLabelsJoinThePresentParts) {
    struct Case {
        AudioStreamInfo stream;
        const char* label;
    };
    const Case cases[] = {
        {{.audio_ordinal = 0, .codec_name = "aac", .channels = 2, .channel_layout = "stereo"}, "Audio 1 · stereo · aac"},
        {{.audio_ordinal = 0, .codec_name = "aac", .channels = 2}, "Audio 1 · 2 ch · aac"},
        {{.audio_ordinal = 3, .channels = 1}, "Audio 4 · mono"},
        {{.audio_ordinal = 1, .codec_name = "aac", .channels = 2, .channel_layout = "stereo", .language = "eng",
          .title = "Commentary", .is_default = true},
         "Audio 2 · Commentary · eng · stereo · aac · default"},
        {{.audio_ordinal = 0, .channels = 6, .channel_layout = "5.1(side)", .language = "rus"},
         "Audio 1 · rus · 5.1(side)"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.stream.display_label(), c.label);
}

TEST(MediaStreams, ThePreferredStreamIsTheFirstDefaultElseTheFirst) {
    const AudioStreamInfo first{.stream_index = 1, .audio_ordinal = 0};
    const AudioStreamInfo second{.stream_index = 2, .audio_ordinal = 1, .is_default = true};
    const AudioStreamInfo third{.stream_index = 3, .audio_ordinal = 2, .is_default = true};
    // Two streams are marked default: the earlier of them wins, even over an unmarked stream that
    // stands before both.
    EXPECT_EQ(preferred_audio_stream({first, second, third}), second);
    EXPECT_EQ(preferred_audio_stream({first, AudioStreamInfo{.stream_index = 4}}), first);
    // No streams is a normal case and gives no value.
    EXPECT_EQ(preferred_audio_stream({}), std::nullopt);
}

// Writes a plan as stream index, ordinal and channel, then its label and reason. "2/1/-" is stream
// 2, ordinal 1, all channels; the dash keeps an unset number apart from 0.
std::vector<std::string> plan_summaries(const std::vector<AudioExtractionPlan>& plans) {
    std::vector<std::string> out;
    for (const AudioExtractionPlan& plan : plans) {
        out.push_back((plan.stream_index ? std::to_string(*plan.stream_index) : std::string("-")) + "/" +
                      std::to_string(plan.audio_ordinal) + "/" +
                      (plan.channel_index ? std::to_string(*plan.channel_index) : std::string("-")) + " " +
                      plan.label + " (" + plan.reason + ")");
    }
    return out;
}

// Without `all` only the preferred stream is planned. `split` makes two plans, channel 0 as L and
// channel 1 as R, from a stereo stream only; mono and six channels stay whole. In the last case
// the stereo stream therefore gives two plans and the mono one keeps its selected_stream reason.
TEST(MediaPlans, PlansFollowTheStreamsAndTheChoices) {
    const AudioStreamInfo stereo{.stream_index = 1, .audio_ordinal = 0, .codec_name = "aac", .channels = 2,
                                 .channel_layout = "stereo"};
    const AudioStreamInfo surround{.stream_index = 2, .audio_ordinal = 1, .channels = 6, .is_default = true};
    const AudioStreamInfo mono{.stream_index = 4, .audio_ordinal = 2, .channels = 1};
    struct Case {
        const char* name;
        std::vector<AudioStreamInfo> streams;
        bool all = false;
        bool split = false;
        std::vector<std::string> plans;
    };
    const Case cases[] = {
        {"no streams", {}, false, false, {"-/0/- Audio 1 (primary_downmix)"}},
        {"no streams, every choice", {}, true, true, {"-/0/- Audio 1 (primary_downmix)"}},
        {"the preferred stream", {stereo, surround}, false, false, {"2/1/- Audio 2 · 6 ch · default (primary_downmix)"}},
        {"a forced split", {stereo}, false, true,
         {"1/0/0 Audio 1 · stereo · aac · L (independent_stereo)",
          "1/0/1 Audio 1 · stereo · aac · R (independent_stereo)"}},
        {"six channels are never split", {surround}, false, true, {"2/1/- Audio 2 · 6 ch · default (primary_downmix)"}},
        {"every stream", {stereo, surround, mono}, true, false,
         {"1/0/- Audio 1 · stereo · aac (selected_stream)", "2/1/- Audio 2 · 6 ch · default (selected_stream)",
          "4/2/- Audio 3 · mono (selected_stream)"}},
        {"every stream, split", {stereo, mono}, true, true,
         {"1/0/0 Audio 1 · stereo · aac · L (independent_stereo)",
          "1/0/1 Audio 1 · stereo · aac · R (independent_stereo)", "4/2/- Audio 3 · mono (selected_stream)"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(plan_summaries(plan_audio_extractions(c.streams, c.all, c.split)), c.plans) << c.name;
    }
    // Without any known stream there is still one plan, equal to a default-made one, so a caller
    // never gets an empty list for an empty listing.
    EXPECT_EQ(plan_audio_extractions({}), std::vector<AudioExtractionPlan>{AudioExtractionPlan{}});
}

// Apart from white space around it, the whole output has to be one number, so a unit or a second
// line is refused. "nan" and "inf" can be parsed as numbers but are no durations, and 0 counts as
// unknown.
TEST(MediaDurations, OnlyAPositiveNumberIsADuration) {
    struct Case {
        const char* output;
        std::optional<double> seconds;
    };
    const Case cases[] = {
        {"12.345000\n", 12.345}, {" 7 ", 7.0},          {"+2.5", 2.5},        {"1e1", 10.0},
        {"N/A\n", std::nullopt}, {"0", std::nullopt},   {"0.000000", std::nullopt},
        {"-3.5", std::nullopt},  {"", std::nullopt},    {"nan", std::nullopt}, {"inf", std::nullopt},
        {"12.5 s", std::nullopt}, {"12.5\n13.0\n", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(duration_from_ffprobe_output(c.output), c.seconds) << c.output;
}

TEST(MediaExtractionCommand, MapsTheSourceKeepsTheChannelAndNamesFilesSafely) {
    const std::string ffmpeg = media_tool_program("ffmpeg").string();
    // A name that starts with a dash would be read as an option, and "http:" as a protocol. The
    // "file:" prefix with an absolute path rules out both; the file need not exist.
    const std::string media = "file:" + fs::absolute("-i.mp4").string();
    const std::string wav = "file:" + fs::absolute("http:out.wav").string();
    // Without a source the first audio stream is taken, "0:a:0". The output is mono, 16 kHz,
    // 16-bit PCM without video.
    EXPECT_EQ(build_extract_audio_command("-i.mp4", "http:out.wav"),
              (std::vector<std::string>{ffmpeg, "-y", "-hide_banner", "-loglevel", "error", "-i", media, "-map",
                                        "0:a:0", "-vn", "-ac", "1", "-ar", "16000", "-sample_fmt", "s16", "-f",
                                        "wav", wav}));
    // The stream index wins over the ordinal: "0:3" and not "0:a:1". The pan filter makes channel
    // 1, the right one of a stereo stream, the only output channel, so the other side is not mixed
    // in.
    EXPECT_EQ(build_extract_audio_command("-i.mp4", "http:out.wav",
                                          {.stream_index = 3, .audio_ordinal = 1, .channel_index = 1}),
              (std::vector<std::string>{ffmpeg, "-y", "-hide_banner", "-loglevel", "error", "-i", media, "-map", "0:3",
                                        "-vn", "-af", "pan=mono|c0=c1", "-ac", "1", "-ar", "16000", "-sample_fmt",
                                        "s16", "-f", "wav", wav}));
    // Ordinals count audio streams from 0, so 2 is the third one.
    EXPECT_THAT(build_extract_audio_command("a.mka", "b.wav", {.audio_ordinal = 2}), ::testing::Contains("0:a:2"));
}

// The checks run in the order stream, ordinal, channel: with all three at -1 the message names
// stream_index. Each further case mends the first fault, so that the next check answers.
TEST(MediaExtractionCommand, NegativeSourcesAreRefusedInOrder) {
    struct Case {
        AudioSource source;
        const char* message;
    };
    const Case cases[] = {
        {{.stream_index = -1, .audio_ordinal = -1, .channel_index = -1}, "stream_index must be non-negative"},
        {{.stream_index = 0, .audio_ordinal = -1, .channel_index = -1}, "audio_ordinal must be non-negative"},
        {{.audio_ordinal = 0, .channel_index = -1}, "channel_index must be non-negative"},
    };
    for (const Case& c : cases) {
        // Caught by hand because the message matters too; an exception of another type passes
        // through and fails the test.
        try {
            build_extract_audio_command("a.mp3", "b.wav", c.source);
            ADD_FAILURE() << "accepted " << c.message;
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
}

}  // namespace
}  // namespace tindrel::recognition
