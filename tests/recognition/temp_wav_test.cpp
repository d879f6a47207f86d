// The temporary WAV of a batch or turn: where it is made, who may read it, what it holds, which
// referenced files it refuses, and that no failure leaves it behind.
#include "recognition/temp_wav.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "recognition_jobs_fixtures.h"
#include "timed_fakes.h"

namespace tindrel::recognition {
namespace {

namespace fs = std::filesystem;
using testing::PrivateTemporaryFolder;
using testing::read_sample_value;
using testing::read_wav;
using testing::write_position_wav;

constexpr int RATE = 4;  // a few frames per second, so every rounding shows

// Builds the PCM with the low byte first, whatever the host's own byte order. Going through
// uint16_t keeps the shift free of sign bits: 1234 (0x04D2) becomes D2 04 and -1 becomes FF FF.
core::PcmBytes pcm_of(const std::vector<std::int16_t>& samples) {
    core::PcmBytes bytes;
    for (const std::int16_t sample : samples) {
        const auto bits = static_cast<std::uint16_t>(sample);
        bytes.push_back(static_cast<std::uint8_t>(bits & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(bits >> 8));
    }
    return bytes;
}

// The samples as read_wav returns them: libsndfile puts a 16-bit sample into the upper half of a
// 32-bit integer. Even -32768 fits, since -32768 * 65536 is exactly the smallest int.
std::vector<int> read_back(const std::vector<std::int16_t>& samples) {
    std::vector<int> scaled;
    for (const std::int16_t sample : samples) scaled.push_back(sample * 65536);
    return scaled;
}

// A turn with both a reference and its own PCM. The PCM is three samples of 7, a value the
// position files used here do not hold, so a test can tell which of the two sources was written.
// The 50 to 55 seconds of the turn itself must have no influence on the cut.
core::SpeakerTurn referencing(const fs::path& file, double start, double end, int rate = RATE) {
    return core::SpeakerTurn{.source = core::Source::remote,
                             .started_at = 50.0,
                             .ended_at = 55.0,
                             .sample_rate = rate,
                             .pcm_bytes = pcm_of({7, 7, 7}),
                             .audio_path = file.string(),
                             .audio_start_seconds = start,
                             .audio_end_seconds = end};
}

TEST(TempWav, ABatchBecomesAPrivateMonoWavInTheTemporaryFolderThatGoesWithItsHandle) {
    const PrivateTemporaryFolder temporary;
    // Both ends of the 16-bit range and small values of either sign, so a swapped byte order, a
    // lost sign or clipping would change the result.
    const std::vector<std::int16_t> samples = {0, 1, -1, 32767, -32768, 1234};
    fs::path made;
    {
        // The inner block ends the handle's life before the checks at the end of the test; the
        // path is copied out first because the handle cannot be asked afterwards.
        const TemporaryWav wav = write_temp_wav(core::AudioBatch{.sample_rate = 8000, .pcm_bytes = pcm_of(samples)});
        made = wav.path();
        EXPECT_EQ(made.parent_path(), temporary.path());
        const std::string name = made.filename().string();
        EXPECT_TRUE(name.starts_with("tindrel-") && name.ends_with(".wav")) << name;
        struct stat facts {};
        ASSERT_EQ(::stat(made.c_str(), &facts), 0);
        // The mask removes the file type bits that st_mode also carries and leaves the
        // permissions: read and write for the owner, nothing for group and others.
        EXPECT_EQ(facts.st_mode & 0777, 0600u);

        const testing::WavContent content = read_wav(made);
        EXPECT_EQ(content.info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
        EXPECT_EQ(content.info.channels, 1);
        EXPECT_EQ(content.info.samplerate, 8000);
        EXPECT_EQ(content.samples, read_back(samples));

        // Two files of one batch never share a name.
        const TemporaryWav second = write_temp_wav(core::AudioBatch{.sample_rate = 8000});
        EXPECT_NE(second.path(), made);
        // Both handles are still alive here, so both files must be there; after the block the
        // count has to fall to zero.
        EXPECT_EQ(testing::temp_wav_count(temporary.path()), 2);
    }
    EXPECT_FALSE(fs::exists(made));
    EXPECT_EQ(testing::temp_wav_count(temporary.path()), 0);
}

TEST(TempWav, ATurnWithoutAReferenceIsItsOwnPcm) {
    const PrivateTemporaryFolder temporary;
    core::SpeakerTurn turn = referencing("/nowhere.wav", 0.0, 1.0, 16000);
    // Path and start stay set, and the path names no existing file, so trying to use the
    // incomplete reference would end in an error instead of the three samples.
    turn.audio_end_seconds.reset();  // a reference needs all three
    // The temporary handle lives until the end of the whole statement, so the file still exists
    // while read_wav reads it. Keeping only the path and reading in a later statement would find
    // no file.
    EXPECT_EQ(read_wav(write_temp_wav(turn).path()).samples, read_back({7, 7, 7}));

    // Empty PCM is an empty WAV; a trailing half sample is dropped.
    EXPECT_EQ(read_wav(write_temp_wav(core::AudioBatch{.sample_rate = 16000}).path()).info.frames, 0);
    core::PcmBytes odd = pcm_of({5, -5});
    // Five bytes now: two whole samples and one byte that has no partner.
    odd.push_back(0x7F);
    EXPECT_EQ(read_wav(write_temp_wav(core::AudioBatch{.sample_rate = 16000, .pcm_bytes = odd}).path()).samples,
              read_back({5, -5}));
    EXPECT_EQ(testing::temp_wav_count(temporary.path()), 0);
}

// A time becomes a frame by multiplying with the rate, rounding halves to even, and clamping into
// 0 to 20. The end is also kept from falling below the start: 1.0 to 0.5 s gives frames 4 and 2,
// and the end moves up to 4, so nothing is copied.
TEST(TempWav, AReferencedStretchIsCutAtRoundedFramesClampedIntoTheFile) {
    const PrivateTemporaryFolder temporary;
    const tindrel::testing::TempDir sources;
    const fs::path source = sources / "call.wav";
    write_position_wav(source, 20, RATE);  // 5 s

    struct Case {
        const char* name;
        double start;
        double end;
        long long first_frame;
        long long frames;
    };
    // The times are binary fractions or whole numbers, so their products with the rate of 4 are
    // exact and the halves are true ties: 0.625 * 4 is exactly 2.5.
    const std::vector<Case> cases = {
        {"halves go to even: 0.5 -> 0, 2.5 -> 2", 0.125, 0.625, 0, 2},
        {"1.5 -> 2", 0.375, 1.0, 2, 2},
        {"the whole file", 0.0, 5.0, 0, 20},
        {"a start before the file", -1.0, 0.5, 0, 2},
        {"an end past the file", 4.5, 9.0, 18, 2},
        {"a start beyond the end writes an empty WAV", 6.0, 7.0, 20, 0},
        {"an end before the start clamps to it", 1.0, 0.5, 4, 0},
    };
    for (const Case& c : cases) {
        const TemporaryWav wav = write_temp_wav(referencing(source, c.start, c.end));
        const testing::WavContent content = read_wav(wav.path());
        EXPECT_EQ(content.info.samplerate, RATE) << c.name;
        std::vector<int> expected;
        // With zero frames the loop adds nothing, so the WAV must be empty even where the first
        // frame is 20, one past the last.
        for (long long frame = c.first_frame; frame < c.first_frame + c.frames; ++frame) {
            expected.push_back(read_sample_value(frame, 0));
        }
        EXPECT_EQ(content.samples, expected) << c.name;
    }
    EXPECT_EQ(testing::temp_wav_count(temporary.path()), 0);
}

TEST(TempWav, AReferencedFileInAnotherFormatOrNoAudioIsRefusedWithoutLeavingAFile) {
    const PrivateTemporaryFolder temporary;
    const tindrel::testing::TempDir sources;
    struct Case {
        const char* name;
        int channels;
        int format;
        int rate;
    };
    const std::string unexpected = "Referenced audio has an unexpected WAV format.";
    // The accepted format is a mono 16-bit PCM WAV at the turn's rate. Each case departs from it
    // in one property only, so each check has to exist on its own to pass.
    const std::vector<Case> formats = {
        {"stereo", 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, RATE},
        {"8-bit", 1, SF_FORMAT_WAV | SF_FORMAT_PCM_U8, RATE},
        {"24-bit", 1, SF_FORMAT_WAV | SF_FORMAT_PCM_24, RATE},
        {"float", 1, SF_FORMAT_WAV | SF_FORMAT_FLOAT, RATE},
        {"another rate than the turn's", 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2 * RATE},
        {"not a WAV container", 1, SF_FORMAT_AIFF | SF_FORMAT_PCM_16, RATE},
    };
    for (const Case& c : formats) {
        // All cases share one unusual extension, so the refusal has to come from the content and
        // not from the file name.
        const fs::path file = sources / (std::string(c.name) + ".audio");
        write_position_wav(file, 20, c.rate, c.channels, c.format);
        EXPECT_EQ(testing::error_text<std::runtime_error>([&] { write_temp_wav(referencing(file, 0.0, 1.0)); }), unexpected) << c.name;
    }

    const fs::path garbage = sources / "garbage.wav";
    std::ofstream(garbage) << "RIFF but nothing that follows makes a WAV";
    // A file that cannot be opened as audio gives another error than one in the wrong format: its
    // text must contain the path, so that the user of the message knows which file was meant.
    for (const fs::path& unreadable : {garbage, sources / "missing.wav"}) {
        const std::string text = testing::error_text<std::runtime_error>([&] { write_temp_wav(referencing(unreadable, 0.0, 1.0)); });
        EXPECT_NE(text.find(unreadable.string()), std::string::npos) << text;
    }
    EXPECT_EQ(testing::error_text<std::runtime_error>([] { write_temp_wav(core::AudioBatch{.sample_rate = 0, .pcm_bytes = {1, 2}}); }),
              "Cannot write a WAV with the sample rate 0.");
    // Counted after all refusals together, so a file left by any one of them would show here.
    EXPECT_EQ(testing::temp_wav_count(temporary.path()), 0);
}

// A shortened file is no error: the copy ends where the data ends. The request of 1.0 to 5.0 s
// means frames 4 to 20, but 10 frames of 2 bytes are cut off, so frames 4 to 9 remain.
TEST(TempWav, ATruncatedOrEmptyReferencedFileGivesTheFramesItStillHolds) {
    const PrivateTemporaryFolder temporary;
    const tindrel::testing::TempDir sources;
    const fs::path source = sources / "cut.wav";
    write_position_wav(source, 20, RATE);
    // The header promises 20 frames; the file ends after 10.
    fs::resize_file(source, fs::file_size(source) - 10 * 2);
    const testing::WavContent content = read_wav(write_temp_wav(referencing(source, 1.0, 5.0)).path());
    std::vector<int> expected;
    for (long long frame = 4; frame < 10; ++frame) expected.push_back(read_sample_value(frame, 0));
    EXPECT_EQ(content.samples, expected);

    // A referenced file without any frame gives an empty WAV.
    const fs::path empty = sources / "empty.wav";
    write_position_wav(empty, 0, RATE);
    // An empty stretch is a valid result here, whereas write_timed_media_decode_window throws for
    // a window without samples.
    EXPECT_EQ(read_wav(write_temp_wav(referencing(empty, 0.0, 1.0)).path()).info.frames, 0);
    EXPECT_EQ(testing::temp_wav_count(temporary.path()), 0);
}

}  // namespace
}  // namespace tindrel::recognition
