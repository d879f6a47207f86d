// The analysis reads the extracted WAV file's samples where they lie in the file: they must be
// exactly the samples read_wav_pcm reads, whatever chunks the writer put before them.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "recognition/internal/media_wav_view.h"
#include "recognition/media/media_analysis.h"
#include "support/temp_dir.h"

namespace tindrel::recognition {
namespace {

using Bytes = std::vector<std::uint8_t>;

void put_32(Bytes& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}
void put_16(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}
void put_text(Bytes& out, const std::string& text) {
    out.insert(out.end(), text.begin(), text.end());
}

struct WavShape {
    int channels = 1;
    // A chunk of this many bytes (padded to an even length) between the format and the data.
    std::size_t extra_chunk = 0;
    // The writer could not go back to fill in the sizes.
    bool sizes_unset = false;
};

// A 16-bit 16 kHz WAV file of the given samples; every sample is distinct, so a shifted or cut
// read shows.
Bytes wav_file(const Bytes& samples, const WavShape& shape) {
    Bytes body;
    put_text(body, "WAVE");
    put_text(body, "fmt ");
    put_32(body, 16);
    put_16(body, 1);
    put_16(body, static_cast<std::uint16_t>(shape.channels));
    put_32(body, 16000);
    put_32(body, static_cast<std::uint32_t>(16000 * 2 * shape.channels));
    put_16(body, static_cast<std::uint16_t>(2 * shape.channels));
    put_16(body, 16);
    if (shape.extra_chunk > 0) {
        put_text(body, "LIST");
        put_32(body, static_cast<std::uint32_t>(shape.extra_chunk));
        body.insert(body.end(), shape.extra_chunk + shape.extra_chunk % 2, std::uint8_t{'x'});
    }
    put_text(body, "data");
    put_32(body, shape.sizes_unset ? 0xFFFFFFFFu : static_cast<std::uint32_t>(samples.size()));
    body.insert(body.end(), samples.begin(), samples.end());
    Bytes file;
    put_text(file, "RIFF");
    put_32(file, shape.sizes_unset ? 0xFFFFFFFFu : static_cast<std::uint32_t>(body.size()));
    file.insert(file.end(), body.begin(), body.end());
    return file;
}

TEST(MediaWavView, ReadsTheSamplesReadWavPcmReadsWhereTheyLieInTheFile) {
    Bytes samples;
    for (int i = 0; i < 16000; ++i) put_16(samples, static_cast<std::uint16_t>(i * 7 - 30000));
    struct Case {
        std::string name;
        WavShape shape;
    };
    const std::vector<Case> cases = {
        {"data right after the format", {}},
        {"a chunk of odd length before the data", {.extra_chunk = 5}},
        {"sizes left unset by the writer", {.sizes_unset = true}},
    };
    const testing::TempDir folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = folder / "audio.wav";
        const Bytes file = wav_file(samples, c.shape);
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                                    static_cast<std::streamsize>(file.size()));
        const internal::MediaWavView view(path);
        EXPECT_EQ(Bytes(view.pcm().begin(), view.pcm().end()), samples);
        const WavPcm read = read_wav_pcm(path);
        EXPECT_EQ(read.pcm_bytes, samples);
        EXPECT_DOUBLE_EQ(view.duration_seconds(), 1.0);
        EXPECT_DOUBLE_EQ(read.duration_seconds, 1.0);
    }
}

TEST(MediaWavView, RefusesWhatReadWavPcmRefuses) {
    const testing::TempDir folder;
    const auto stereo = folder / "stereo.wav";
    const Bytes file = wav_file(Bytes(400, 1), {.channels = 2});
    std::ofstream(stereo, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                                  static_cast<std::streamsize>(file.size()));
    EXPECT_THROW(internal::MediaWavView{stereo}, MediaWavError);
    EXPECT_THROW(internal::MediaWavView{folder / "missing.wav"}, MediaWavError);
}

}  // namespace
}  // namespace tindrel::recognition
