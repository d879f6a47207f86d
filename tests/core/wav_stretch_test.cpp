// Stretches of kept recordings read from their WAV files in pieces, with the frame rule the
// recognisers and the cloud upload share.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "core/wav_stretch.h"
#include "support/temp_dir.h"

namespace tindrel::core {
namespace {

// Builds small WAV files byte by byte and checks which samples a Pcm16WavStretch hands back for a
// start and an end in seconds. put appends integers with the low byte first, write_wav makes the
// header and the samples from them, and read_all drains a stretch through a buffer of a chosen
// size. In the mono 16-bit files a sample's value is its frame number, so the values read show
// which frames were taken.
void put(std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// A WAV of `frames` samples numbered 0, 1, 2 ... (as 16-bit values), at `rate`.
std::filesystem::path write_wav(const std::filesystem::path& path, int rate, int frames, int channels = 1,
                                int bits = 16) {
    std::string data;
    // put keeps only the low bytes asked for, so with 8 bits the numbers wrap after 255. With two
    // channels they run on across both, not once per frame.
    for (int i = 0; i < frames * channels; ++i) put(data, static_cast<std::uint32_t>(i & 0xffff), bits / 8);
    std::string file = "RIFF";
    // The RIFF size counts what follows it: 4 bytes of WAVE, 24 of the fmt chunk, 8 of the data
    // chunk's head, then the samples.
    put(file, 36 + static_cast<std::uint32_t>(data.size()), 4);
    file += "WAVEfmt ";
    put(file, 16, 4);
    put(file, 1, 2);
    put(file, static_cast<std::uint32_t>(channels), 2);
    put(file, static_cast<std::uint32_t>(rate), 4);
    put(file, static_cast<std::uint32_t>(rate * channels * bits / 8), 4);
    put(file, static_cast<std::uint32_t>(channels * bits / 8), 2);
    put(file, static_cast<std::uint32_t>(bits), 2);
    file += "data";
    put(file, static_cast<std::uint32_t>(data.size()), 4);
    file += data;
    std::ofstream(path, std::ios::binary) << file;
    return path;
}

std::vector<std::int16_t> read_all(Pcm16WavStretch& stretch, std::size_t piece) {
    std::vector<std::int16_t> samples;
    std::vector<std::int16_t> buffer(piece);
    while (const std::size_t read = stretch.read(buffer.data(), buffer.size()))
        samples.insert(samples.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(read));
    return samples;
}

TEST(WavStretch, ReadsTheFramesBetweenTwoTimesRoundedHalfToEvenInAnyPieceSize) {
    tindrel::testing::TempDir dir;
    const auto wav = write_wav(dir / "kept.wav", 16000, 16000);
    // At 16000 Hz the times are frames 4000 and 8000. The end is left out, so the last sample is
    // 7999.
    Pcm16WavStretch stretch(wav, 16000, 0.25, 0.5);
    EXPECT_EQ(stretch.frames(), 4000);
    const auto samples = read_all(stretch, 777);
    ASSERT_EQ(samples.size(), 4000u);
    EXPECT_EQ(samples.front(), 4000);
    EXPECT_EQ(samples.back(), 7999);
    // At 16384 Hz these times fall exactly on half frames: 0.5 rounds to 0, 1.5 to 2.
    const auto dyadic = write_wav(dir / "dyadic.wav", 16384, 100);
    // 16384 is a power of two, so both divisions are exact. Rounding halves up would start at
    // frame 1 and give only {1}.
    Pcm16WavStretch half(dyadic, 16384, 0.5 / 16384, 1.5 / 16384);
    EXPECT_EQ(read_all(half, 64), (std::vector<std::int16_t>{0, 1}));
}

TEST(WavStretch, ClampsIntoTheFileAndGivesNothingBeyondIt) {
    tindrel::testing::TempDir dir;
    const auto wav = write_wav(dir / "kept.wav", 16000, 1600);
    // The file lasts 0.1 s: the start is frame 800, and the end falls back from 99 s to frame
    // 1600.
    Pcm16WavStretch tail(wav, 16000, 0.05, 99.0);
    EXPECT_EQ(tail.frames(), 800);
    Pcm16WavStretch beyond(wav, 16000, 5.0, 6.0);
    EXPECT_EQ(beyond.frames(), 0);
    std::int16_t sample = 0;
    EXPECT_EQ(beyond.read(&sample, 1), 0u);
    // An end before the start, frame 160 against 1280, gives 0 frames, not a negative count.
    Pcm16WavStretch backwards(wav, 16000, 0.08, 0.01);
    EXPECT_EQ(backwards.frames(), 0);
}

TEST(WavStretch, RefusesOtherFormatsAndUnreadableFiles) {
    tindrel::testing::TempDir dir;
    // Each of these files departs from 16-bit mono at 16000 Hz in one property only.
    for (const auto& path :
         {write_wav(dir / "stereo.wav", 16000, 100, 2), write_wav(dir / "rate.wav", 8000, 100),
          write_wav(dir / "eight.wav", 16000, 100, 1, 8)}) {
        try {
            Pcm16WavStretch stretch(path, 16000, 0.0, 1.0);
            ADD_FAILURE() << path;
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), UNEXPECTED_WAV_FORMAT_MESSAGE) << path;
        }
    }
    std::ofstream(dir / "text.wav") << "not audio";
    for (const auto& path : {dir / "text.wav", dir / "missing.wav"}) {
        try {
            Pcm16WavStretch stretch(path, 16000, 0.0, 1.0);
            ADD_FAILURE() << path;
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find(path.string()), std::string::npos) << error.what();
        }
    }
}

}  // namespace
}  // namespace tindrel::core
