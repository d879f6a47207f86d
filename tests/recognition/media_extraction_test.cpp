// Probing and extraction with the real ffprobe and ffmpeg on media the tests make: every common
// container, a container with a video and two titled audio streams, one channel of a stereo
// file, hostile file names, and files that cannot be extracted.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/errors.h"
#include "media_fixtures.h"
#include "recognition/media/audio_extraction.h"
#include "recognition/media/audio_streams.h"
#include "recognition/media/media_analysis.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/working_folder.h"

namespace tindrel::recognition {
namespace {

namespace fs = std::filesystem;
using testing::MediaEnvironment;
using ::testing::HasSubstr;

// The share of the two halves' energy that lies in the first half of the PCM.
double first_half_share(const core::PcmBytes& pcm) {
    double first = 0.0;
    double second = 0.0;
    // Two bytes make one sample, so an odd last byte would be left out.
    const std::size_t samples = pcm.size() / 2;
    for (std::size_t i = 0; i < samples; ++i) {
        // Joins the bytes low one first and reads the result as signed: 0x34 0x12 gives 4660, and
        // 0xFF 0xFF gives -1.
        const auto value = static_cast<std::int16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8));
        (i < samples / 2 ? first : second) += static_cast<double>(value) * value;
    }
    // Needs some sound. Empty or silent PCM gives 0/0, which is NaN, and both bounds used by the
    // caller fail on that.
    return first / (first + second);
}

// The environment comes before the reference into it, because members are initialised in the order
// they are declared.
class MediaExtraction : public ::testing::Test {
protected:
    MediaEnvironment env;
    const testing::MediaSet& media = env.media();
};

// The video is stream 0, so the first audio stream has container index 1 but audio ordinal 0; the
// two numbers must not be mixed up.
TEST_F(MediaExtraction, TheStreamsOfAContainerAreListedWithTheirMetadata) {
    const std::vector<AudioStreamInfo> streams = probe_media_audio_streams(media.two_streams_mkv);
    ASSERT_EQ(streams.size(), 2U);
    EXPECT_EQ(streams[0].stream_index, 1);
    EXPECT_EQ(streams[0].audio_ordinal, 0);
    EXPECT_EQ(streams[0].codec_name, "aac");
    EXPECT_EQ(streams[0].channels, 1);
    EXPECT_EQ(streams[0].title, "Main");
    EXPECT_EQ(streams[0].language, "eng");
    EXPECT_FALSE(streams[0].is_default);
    // The number in the label is the ordinal plus one, followed by title, language, layout, codec
    // and the default mark.
    EXPECT_EQ(streams[1].display_label(), "Audio 2 · Commentary · rus · stereo · opus · default");
    // The stream marked as default is preferred over the one that comes first.
    EXPECT_EQ(preferred_audio_stream(streams), streams[1]);

    // A file without sound and a missing file look the same to the caller: an empty list and no
    // exception.
    EXPECT_TRUE(probe_media_audio_streams(media.video_only_mp4).empty());
    EXPECT_TRUE(probe_media_audio_streams(media.folder / "missing.mp3").empty());
    const std::optional<double> duration = probe_media_duration_seconds(media.speech_flac);
    ASSERT_TRUE(duration);
    // The length depends on the speech synthesizer, so only a plausible range is checked.
    EXPECT_GT(*duration, 5.0);
    EXPECT_LT(*duration, 12.0);
    EXPECT_EQ(probe_media_duration_seconds(media.folder / "missing.mp3"), std::nullopt);
}

// Compares each format with the source WAV by length. The MKV belongs here because its first audio
// stream is the speech; taking the 2 s tone instead would fail the length check.
TEST_F(MediaExtraction, EveryContainerGivesMono16kHzPcmOfItsLength) {
    const WavPcm reference = read_wav_pcm(media.speech_wav);
    for (const fs::path& file : {media.speech_wav, media.speech_mp3, media.speech_m4a, media.speech_ogg,
                                 media.speech_flac, media.two_streams_mkv}) {
        SCOPED_TRACE(file.filename().string());
        const fs::path wav = extract_audio_to_temp_wav(file);
        EXPECT_EQ(wav.parent_path(), env.temp_folder());
        EXPECT_TRUE(wav.filename().string().starts_with("tindrel-import-"));
        struct stat facts {};
        ASSERT_EQ(::stat(wav.c_str(), &facts), 0);
        // The mask leaves just the permission bits, and 0600 lets the owner alone read and write
        // the recorded speech.
        EXPECT_EQ(facts.st_mode & 0777, 0600);
        const WavPcm audio = read_wav_pcm(wav);  // mono, 16-bit, 16 kHz, or it raises
        EXPECT_NEAR(audio.duration_seconds, reference.duration_seconds, 0.1);
        // This variant returns a plain path with no owner, so the file stays until the caller
        // deletes it.
        fs::remove(wav);
    }
    EXPECT_EQ(env.import_wavs(), 0U);
}

TEST_F(MediaExtraction, APlanTakesItsStreamAndItsChannel) {
    // The second audio stream by its index and by its ordinal: the 2 s tone, not the speech.
    for (const AudioSource& source : {AudioSource{.stream_index = 2}, AudioSource{.audio_ordinal = 1}}) {
        // Both ways of naming the stream must reach the same tone: index 2 counts the video and
        // the speech before it, ordinal 1 counts only the speech.
        const internal::OwnedTemporaryFile wav = extract_audio_to_owned_wav(media.two_streams_mkv, source);
        EXPECT_NEAR(read_wav_pcm(wav.path()).duration_seconds, 2.0, 0.1);
    }
    // Voice A speaks on the left first, voice B on the right later.
    const internal::OwnedTemporaryFile left = extract_audio_to_owned_wav(media.stereo_flac, {.channel_index = 0});
    const internal::OwnedTemporaryFile right = extract_audio_to_owned_wav(media.stereo_flac, {.channel_index = 1});
    // The stereo file lasts 9 s, so the halves meet at 4.5 s, just where the right voice begins. A
    // mix of both channels would miss at least one of the two bounds.
    EXPECT_GT(first_half_share(read_wav_pcm(left.path()).pcm_bytes), 0.9);
    EXPECT_LT(first_half_share(read_wav_pcm(right.path()).pcm_bytes), 0.1);
}

TEST_F(MediaExtraction, HostileNamesAreReadAsPlainFiles) {
    tindrel::testing::TempDir folder;
    // Bare names, as the user's folder holds them: ffmpeg would read these as options or protocols.
    const tindrel::testing::ScopedWorkingFolder inside(folder.path());
    for (const char* name : {"name with spaces.mp3", "Запись звонка.mp3", "-i.mp3", "-y", "http:x.mp4",
                             "concat:a|b.mp3", "a;rm -rf x.mp3"}) {
        SCOPED_TRACE(name);
        // The names stay relative to the working folder: with a full path in front, "-y" or
        // "http:x.mp4" would no longer look like an option or a protocol.
        fs::copy_file(media.speech_mp3, folder / name);
        EXPECT_EQ(probe_media_audio_streams(name).size(), 1U);
        const internal::OwnedTemporaryFile wav = extract_audio_to_owned_wav(name);
        EXPECT_GT(read_wav_pcm(wav.path()).duration_seconds, 5.0);
    }
    // Seven names went in and seven are there, so no name was taken as an output file and the WAVs
    // went elsewhere.
    EXPECT_EQ(tindrel::testing::names_in(folder.path()).size(), 7U);  // nothing written beside them
}

// Each row must raise with a telling part of ffmpeg's own message. The FLAC has a single stream,
// so both index 4 and ordinal 1 point past its end.
TEST_F(MediaExtraction, FilesThatCannotBeExtractedFailWithFfmpegsWordsAndLeaveNothing) {
    struct Case {
        fs::path file;
        AudioSource source;
        const char* says;
    };
    const Case cases[] = {
        {media.empty_mp3, {}, "Invalid data"},
        {media.text_mp3, {}, "Invalid data"},
        {media.cut_m4a, {}, "moov atom not found"},
        {media.video_only_mp4, {}, "matches no streams"},
        {media.speech_flac, {.stream_index = 4}, "matches no streams"},
        {media.speech_flac, {.audio_ordinal = 1}, "matches no streams"},
        {env.temp_folder() / "missing.mp3", {}, "No such file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.filename().string());
        // Written out instead of EXPECT_THROW because the message is checked as well.
        try {
            extract_audio_to_owned_wav(c.file, c.source);
            ADD_FAILURE() << "extracted";
        } catch (const MediaExtractionError& error) {
            EXPECT_THAT(error.what(), HasSubstr(c.says));
        }
        // Checked after every row, so a leftover is reported with the file that caused it.
        EXPECT_EQ(env.import_wavs(), 0U);
    }
    // A cut MP3 still holds its first half.
    const internal::OwnedTemporaryFile wav = extract_audio_to_owned_wav(media.cut_mp3);
    const double seconds = read_wav_pcm(wav.path()).duration_seconds;
    EXPECT_GT(seconds, 2.0);
    // The whole recording is longer than 5 s, so a result below that shows that only the part
    // before the cut was read.
    EXPECT_LT(seconds, 5.0);
}

// PATH names a folder that was not created, so neither program is found. The stream probe answers
// with an empty list, but the duration probe throws, unlike for a missing file, where it returns
// no value.
TEST_F(MediaExtraction, AProgramThatCannotStartRaisesItsStartErrorAndLeavesNothing) {
    tindrel::testing::ScopedEnv path("PATH", (env.temp_folder() / "no-programs").string());
    EXPECT_THROW(extract_audio_to_temp_wav(media.speech_mp3), core::ChildProcessError);
    EXPECT_EQ(env.import_wavs(), 0U);
    EXPECT_TRUE(probe_media_audio_streams(media.speech_mp3).empty());
    EXPECT_THROW(probe_media_duration_seconds(media.speech_mp3), core::ChildProcessError);
}

// Cancels at the first question. The long file, the speech played 25 times, gives ffmpeg work to
// be stopped in, and the counter proves that the callback was asked.
TEST_F(MediaExtraction, ACancelledExtractionStopsFfmpegAndLeavesNothing) {
    std::atomic<int> asked{0};
    const ExtractionCancelled cancelled = [&] {
        ++asked;
        return true;
    };
    EXPECT_THROW(extract_audio_to_owned_wav(media.long_speech_ogg, {}, cancelled), core::CancelledError);
    EXPECT_GT(asked.load(), 0);
    EXPECT_EQ(env.import_wavs(), 0U);
}

// Filling needs a regular file that already exists. A path that is gone raises and is not created,
// and a symbolic link is refused.
TEST_F(MediaExtraction, AFileMadeByAnotherIsFilledButNeverMadeAgain) {
    const internal::OwnedTemporaryFile file = create_import_wav();
    extract_audio_into(media.speech_ogg, file.path());
    EXPECT_GT(read_wav_pcm(file.path()).duration_seconds, 5.0);

    const fs::path gone = env.temp_folder() / "tindrel-import-gone.wav";
    EXPECT_THROW(extract_audio_into(media.speech_ogg, gone), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(gone));
    const fs::path target = env.temp_folder() / "target.wav";
    tindrel::testing::write_file(target, "");
    fs::create_symlink(target, env.temp_folder() / "link.wav");
    EXPECT_THROW(extract_audio_into(media.speech_ogg, env.temp_folder() / "link.wav"), fs::filesystem_error);
    // Still empty, so nothing was written through the link before the error.
    EXPECT_EQ(fs::file_size(target), 0U);
}

// Each file differs from the expected format in one main way: channels, sample rate, sample type
// or container. All four give the same message.
TEST_F(MediaExtraction, OnlyMono16BitPcmAt16kHzIsReadAsExtractedAudio) {
    const fs::path stereo = env.temp_folder() / "stereo.wav";
    const fs::path rate = env.temp_folder() / "rate.wav";
    const fs::path floats = env.temp_folder() / "floats.wav";
    const fs::path flac = env.temp_folder() / "speech.flac";
    tindrel::testing::run_tool({"sox", media.speech_wav.string(), "-c", "2", stereo.string()});
    tindrel::testing::run_tool({"sox", media.speech_wav.string(), "-r", "8000", rate.string()});
    tindrel::testing::run_tool({"sox", media.speech_wav.string(), "-e", "floating-point", "-b", "32", floats.string()});
    fs::copy_file(media.speech_flac, flac);
    for (const fs::path& file : {stereo, rate, floats, flac}) {
        try {
            read_wav_pcm(file);
            ADD_FAILURE() << file << " was read";
        } catch (const MediaWavError& error) {
            EXPECT_STREQ(error.what(), "Extracted audio has an unexpected WAV format.") << file;
        }
    }
    // A file that cannot be opened raises the same type, so callers need to catch only one.
    EXPECT_THROW(read_wav_pcm(env.temp_folder() / "missing.wav"), MediaWavError);
}

}  // namespace
}  // namespace tindrel::recognition
