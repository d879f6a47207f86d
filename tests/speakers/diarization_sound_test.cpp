// How tools/eval-diarization reads the recording it scores: every sample format as 16-bit PCM at
// its own level, and files it cannot score refused, by its reader and by the program itself.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/child_process.h"
#include "sound_samples.h"
#include "support/temp_dir.h"
#include "test_signals.h"

namespace tindrel::bench {
namespace {

namespace fs = std::filesystem;
using core::PcmBytes;

// Checks the sound reader in two ways: by calling read_sound_samples on small files built byte by
// byte, and by running the evaluation program on a synthesised call between two voices. write_wav
// turns a list of numbers into a WAV file. pcm_of gives the bytes the reader should return for
// given integers, and integers_of goes the other way, so that speech can be rescaled and written
// in another format. evaluate runs the program as a child process and keeps its exit code, last
// output line and error text for comparison.
constexpr int RATE = 16000;

enum class Encoding { pcm16, float32, float64 };

// Appends a value with its lowest byte first, as WAV fields are stored, whatever the byte order of
// the machine. For example, 16000 is 0x3E80 and in 4 bytes comes out as 80 3E 00 00.
void put(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A WAV file written by hand (not by the library that reads it): 16-bit integer samples, or IEEE
// floats of 32 or 64 bits.
void write_wav(const fs::path& path, const std::vector<double>& samples, Encoding encoding, int rate = RATE,
               int channels = 1) {
    const int bits = encoding == Encoding::pcm16 ? 16 : encoding == Encoding::float32 ? 32 : 64;
    std::string data;
    for (const double sample : samples) {
        if (encoding == Encoding::pcm16) {
            // Samples for this encoding must already lie in the 16-bit range: the cast drops a
            // fraction, and a value outside the range has no defined result.
            put(data, static_cast<std::uint16_t>(static_cast<std::int16_t>(sample)), 2);
        } else if (encoding == Encoding::float32) {
            // Rounds to the nearest float; a NaN stays a NaN, which the refusal cases rely on.
            const auto value = static_cast<float>(sample);
            std::uint32_t word = 0;
            std::memcpy(&word, &value, sizeof word);
            put(data, word, 4);
        } else {
            // Copies the bit pattern instead of converting the number, so infinity reaches the
            // file unchanged.
            std::uint64_t word = 0;
            std::memcpy(&word, &sample, sizeof word);
            put(data, word, 8);
        }
    }
    // One block holds one sample for each channel: 4 bytes for 16-bit stereo, 8 for 64-bit mono.
    const int block = channels * bits / 8;
    std::string file = "RIFF";
    // The RIFF size counts what follows this field: the WAVE tag (4), the fmt header (8) and body
    // (16), the data header (8) and the samples. Eight 16-bit samples give 36 + 16 = 52. The
    // sample data has an even length in each encoding, so no padding byte is needed.
    put(file, 4 + 8 + 16 + 8 + data.size(), 4);
    file += "WAVEfmt ";
    put(file, 16, 4);
    put(file, encoding == Encoding::pcm16 ? 1 : 3, 2);  // integer PCM, or IEEE float
    put(file, static_cast<std::uint64_t>(channels), 2);
    put(file, static_cast<std::uint64_t>(rate), 4);
    put(file, static_cast<std::uint64_t>(rate) * static_cast<std::uint64_t>(block), 4);
    put(file, static_cast<std::uint64_t>(block), 2);
    put(file, static_cast<std::uint64_t>(bits), 2);
    file += "data";
    put(file, data.size(), 4);
    file += data;
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // reader opens it.
    std::ofstream(path, std::ios::binary) << file;
}

std::vector<double> integers_of(const PcmBytes& pcm) {
    std::vector<double> samples;
    for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
        // The two bytes first form a number from 0 to 65535, and the cast folds the upper half
        // into the negatives: 00 80 is 32768 and becomes -32768.
        samples.push_back(static_cast<std::int16_t>(pcm[i] | (pcm[i + 1] << 8)));
    }
    return samples;
}

// Works on its own copy, so one list can be scaled for several files. With the factor 1/32768, a
// power of two, a 16-bit integer stays exact even as a 32-bit float.
std::vector<double> scaled(std::vector<double> samples, double factor) {
    for (double& sample : samples) sample *= factor;
    return samples;
}

PcmBytes pcm_of(const std::vector<std::int16_t>& samples) {
    PcmBytes pcm;
    for (const std::int16_t sample : samples) {
        // Going through the unsigned type gives the two's complement bits: -12345 is 0xCFC7 and is
        // stored as C7 CF.
        const auto bits = static_cast<std::uint16_t>(sample);
        pcm.push_back(static_cast<std::uint8_t>(bits & 0xFF));
        pcm.push_back(static_cast<std::uint8_t>(bits >> 8));
    }
    return pcm;
}

TEST(DiarizationSound, ReadsIntegerAndFloatFilesAtTheirOwnLevel) {
    const testing::TempDir folder;
    const std::vector<std::int16_t> integers = {-32768, -12345, -1, 0, 1, 255, 12345, 32767};
    std::vector<double> values(integers.begin(), integers.end());
    struct Case {
        std::string name;
        std::vector<double> samples;
        Encoding encoding;
        std::vector<std::int16_t> expected;
        std::int64_t clipped = 0;
    };
    // Floats are expected to be multiplied by 32768 and rounded: 0.001 gives 32.768 and so 33,
    // where truncation would give 32. In the last case 1.0, 1.5 and -2.0 fall outside the range
    // and make the count 3, while -1.0 lands exactly on -32768 and is not counted.
    const std::vector<Case> cases = {
        {"16-bit", values, Encoding::pcm16, integers},
        {"32-bit float", scaled(values, 1.0 / 32768.0), Encoding::float32, integers},
        {"64-bit float", scaled(values, 1.0 / 32768.0), Encoding::float64, integers},
        {"a quiet float signal", {0.001, -0.001, 0.25, -0.5}, Encoding::float32, {33, -33, 8192, -16384}},
        // 16 bits hold -1.0 but not 1.0; beyond full scale is clipped and counted.
        {"floats beyond full scale",
         {1.0, 1.5, -1.0, -2.0, 0.5},
         Encoding::float64,
         {32767, 32767, -32768, -32768, 16384},
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path wav = folder / "recording.wav";
        write_wav(wav, c.samples, c.encoding);
        const SoundSamples read = read_sound_samples(wav.string(), "recording.wav", RATE);
        EXPECT_EQ(read.pcm, pcm_of(c.expected));
        EXPECT_EQ(read.clipped, c.clipped);
    }
}

TEST(DiarizationSound, RefusesWhatItCannotScore) {
    const testing::TempDir folder;
    const fs::path wav = folder / "bad.wav";
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    struct Case {
        std::string name;
        std::function<void()> write;
        std::string message;
    };
    // The reported time is the sample's index divided by the rate: 32000 good samples put the NaN
    // at 32000 / 16000 = 2.000 s, and the infinity at index 1 rounds to 0.000 s. The two stereo
    // samples make a single frame.
    const std::vector<Case> cases = {
        {"a float that is not a number",
         [&] {
             std::vector<double> samples(32000, 0.1);
             samples.push_back(nan);
             write_wav(wav, samples, Encoding::float32);
         },
         "bad.wav: holds a sample that is not a number (at 2.000 s); it cannot be scored"},
        {"an infinite double",
         [&] {
             write_wav(wav, {0.0, infinity}, Encoding::float64);
         },
         "bad.wav: holds a sample that is not a number (at 0.000 s); it cannot be scored"},
        {"8 kHz",
         [&] {
             write_wav(wav, {0.0, 1.0}, Encoding::pcm16, 8000);
         },
         "bad.wav: is 8000 Hz with 1 channel(s); the evaluation needs 16 kHz mono"},
        {"stereo",
         [&] {
             write_wav(wav, {0.0, 1.0}, Encoding::pcm16, RATE, 2);
         },
         "bad.wav: is 16000 Hz with 2 channel(s)"},
        {"no samples", [&] { write_wav(wav, {}, Encoding::float32); }, "bad.wav: holds no samples"},
        {"text", [&] { std::ofstream(wav) << "SPEAKER call 1 0.0 1.0 <NA> <NA> anna <NA> <NA>\n"; },
         "bad.wav: cannot be read as a sound file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.write();
        try {
            read_sound_samples(wav.string(), "bad.wav", RATE);
            // Reached when nothing was thrown. The failure is not fatal, so the remaining cases
            // still run.
            ADD_FAILURE() << "read";
        } catch (const SoundFileError& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

struct Evaluation {
    // Stays distinct from the exit codes 0 and 1 that the test expects until a run fills it in.
    int exit_code = -1;
    nlohmann::json figures;  // the last line of standard output
    std::string errors;
};

// Runs the program on one recording and its reference, with a limit of 120 seconds. Without any
// output the figures stay null.
Evaluation evaluate(const fs::path& wav, const fs::path& rttm, const fs::path& data) {
    core::SpawnOptions spawn;
    spawn.argv = {TINDREL_DIARIZATION_EVAL, wav.string(), rttm.string(), "--collar", "0.25"};
    spawn.set_environment["TINDREL_DATA_DIR"] = data.string();  // the program logs there
    core::RunOptions options;
    options.timeout = std::chrono::seconds(120);
    const core::RunResult result = core::run_process(std::move(spawn), options);
    Evaluation run{.exit_code = result.status.returncode(), .figures = {}, .errors = result.stderr_text};
    std::istringstream lines(result.stdout_text);
    std::string last;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) last = line;
    }
    // Parsing with exceptions switched off gives a discarded value for a line that is not JSON, so
    // a failed run can still be examined by the test.
    if (!last.empty()) run.figures = nlohmann::json::parse(last, nullptr, false);
    return run;
}

TEST(DiarizationSound, TheEvaluationScoresFloatRecordingsAsTheir16BitOriginalAndRefusesBrokenOnes) {
    // Two voices taking turns; the float copies hold the same samples scaled to full scale 1.0.
    const PcmBytes first =
        speakers::testing::speak("Good morning, shall we look at the plan for the week", {"en+m3", 20});
    const PcmBytes second =
        speakers::testing::speak("Yes, and then the budget for the next quarter", {"en+f4", 80});
    const PcmBytes pcm =
        speakers::testing::joined({speakers::testing::silence(0.5), first, speakers::testing::silence(0.8),
                                   second, speakers::testing::silence(0.5)});
    // Two bytes make a sample, so 64000 bytes of speech last 2.0 s; the first turn would then end
    // at 2.5 s and the second start at 3.3 s. These sums must follow the silences joined above, or
    // the reference would no longer match the recording.
    const double first_end = 0.5 + static_cast<double>(first.size()) / 2.0 / RATE;
    const double second_start = first_end + 0.8;
    const testing::TempDir folder;
    const fs::path rttm = folder / "call.rttm";
    std::ofstream(rttm) << "SPEAKER call 1 0.500 " << first_end - 0.5 << " <NA> <NA> a <NA> <NA>\n"
                        << "SPEAKER call 1 " << second_start << " "
                        << static_cast<double>(second.size()) / 2.0 / RATE << " <NA> <NA> b <NA> <NA>\n";
    const std::vector<double> integers = integers_of(pcm);
    write_wav(folder / "call.wav", integers, Encoding::pcm16);
    write_wav(folder / "call-float.wav", scaled(integers, 1.0 / 32768.0), Encoding::float32);
    write_wav(folder / "call-double.wav", scaled(integers, 1.0 / 32768.0), Encoding::float64);

    const Evaluation original = evaluate(folder / "call.wav", rttm, folder.path());
    ASSERT_EQ(original.exit_code, 0) << original.errors;
    ASSERT_TRUE(original.figures.is_object()) << original.errors;
    EXPECT_LT(original.figures["missed"].get<double>(), 0.5);  // speech was heard
    for (const char* copy : {"call-float.wav", "call-double.wav"}) {
        SCOPED_TRACE(copy);
        const Evaluation run = evaluate(folder / copy, rttm, folder.path());
        ASSERT_EQ(run.exit_code, 0) << run.errors;
        for (const char* figure :
             {"der", "missed", "false_alarm", "confusion", "hypothesis_speakers", "audio_s"}) {
            // Exact equality is fair here, because the scaled samples turn back into the same
            // 16-bit integers and the scoring starts from identical input.
            EXPECT_EQ(run.figures[figure], original.figures[figure]) << figure;
        }
    }

    std::vector<double> broken = scaled(integers, 1.0 / 32768.0);
    // Index 16000 is the sample at 1.000 s, the time the message must give. The silences alone
    // last 1.8 s, so the index is inside the list.
    broken[RATE] = std::numeric_limits<double>::quiet_NaN();
    write_wav(folder / "call-broken.wav", broken, Encoding::float32);
    const Evaluation refused = evaluate(folder / "call-broken.wav", rttm, folder.path());
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.errors.find("call-broken.wav: holds a sample that is not a number (at 1.000 s)"),
              std::string::npos)
        << refused.errors;
    // A refused run must not leave figures behind: either nothing was printed, or the last line is
    // not JSON.
    EXPECT_TRUE(refused.figures.is_discarded() || refused.figures.is_null()) << refused.figures.dump();
}

}  // namespace
}  // namespace tindrel::bench
