/*
 * Makes test audio in two ways: tones and noise are computed sample by sample and pass through one
 * clamping 16-bit encoder, while speech comes from running espeak-ng and then sox and reading the
 * raw file back. voice_windows_of chains these steps, joining sentences and pauses into one
 * recording and collecting a voiceprint from each overlapping slice of it. Lengths are given in
 * seconds and become whole samples of two bytes, so generated pieces can be put end to end without
 * shifting the byte pairs.
 */
#include "test_signals.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "speakers/turn_utilities.h"
#include "speakers/voiceprint.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace tindrel::speakers::testing {

namespace {

// Full scale is 32768, one more than the largest 16-bit value, so the upper clamp stops at
// 32767/32768: a value of 1.0 gives 32767 and -1.0 gives -32768.
void append_sample(core::PcmBytes& pcm, double value) {
    const auto sample =
        static_cast<std::int16_t>(std::lround(std::clamp(value, -1.0, 32767.0 / 32768.0) * 32768.0));
    // Shifting the unsigned form keeps sign bits out of the high byte: -2 becomes 0xFFFE and is
    // stored as FE FF.
    const auto bits = static_cast<std::uint16_t>(sample);
    pcm.push_back(static_cast<std::uint8_t>(bits & 0xFF));
    pcm.push_back(static_cast<std::uint8_t>(bits >> 8));
}

}  // namespace

core::PcmBytes speak(const std::string& text, const Voice& voice, int sample_rate) {
    tindrel::testing::TempDir folder;
    const auto wav = folder / "voice.wav";
    const auto raw = folder / "voice.raw";
    std::vector<std::string> command = {"espeak-ng", "-v", voice.name, "-p", std::to_string(voice.pitch)};
    if (voice.speed) command.insert(command.end(), {"-s", std::to_string(*voice.speed)});
    command.insert(command.end(), {"-w", wav.string(), text});
    tindrel::testing::run_tool(command);
    // As called here, sox's silence effect trims from the start only, so the audio is trimmed,
    // reversed, trimmed again and turned back.
    tindrel::testing::run_tool(
        {"sox", "-D", "-R", wav.string(), "-t", "raw", "-r", std::to_string(sample_rate), "-c", "1", "-b", "16",
         "-e", "signed-integer", "-L", raw.string(), "silence", "1", "0.01", "1%", "reverse", "silence", "1",
         "0.01", "1%", "reverse"});
    std::ifstream in(raw, std::ios::binary);
    core::PcmBytes pcm{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // At two bytes a sample, sample_rate bytes last half a second. A raw file that is empty or
    // could not be opened reads as no bytes and ends here too.
    if (pcm.size() < static_cast<std::size_t>(sample_rate)) {
        throw std::runtime_error("espeak-ng and sox made less than half a second of speech");
    }
    return pcm;
}

core::PcmBytes tone(double seconds, double hz, double amplitude, int sample_rate) {
    core::PcmBytes pcm;
    const auto count = static_cast<std::size_t>(seconds * sample_rate);
    for (std::size_t n = 0; n < count; ++n) {
        append_sample(
            pcm, amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(n) / sample_rate));
    }
    return pcm;
}

core::PcmBytes noise(double seconds, double amplitude, unsigned seed, int sample_rate) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<double> uniform(-amplitude, amplitude);
    core::PcmBytes pcm;
    const auto count = static_cast<std::size_t>(seconds * sample_rate);
    for (std::size_t n = 0; n < count; ++n) append_sample(pcm, uniform(generator));
    return pcm;
}

core::PcmBytes silence(double seconds, int sample_rate) {
    // Cutting to whole samples before doubling keeps the byte count even.
    return core::PcmBytes(static_cast<std::size_t>(seconds * sample_rate) * 2, 0);
}

core::PcmBytes joined(std::initializer_list<core::PcmBytes> pieces) {
    core::PcmBytes all;
    for (const auto& piece : pieces) all.insert(all.end(), piece.begin(), piece.end());
    return all;
}

double seconds_of(const core::PcmBytes& pcm, int sample_rate) {
    return static_cast<double>(pcm.size()) / 2.0 / sample_rate;
}

internal::WindowSum voice_windows_of(const Voice& voice) {
    constexpr int rate = 16000;
    const core::PcmBytes speech =
        joined({speak("The builders want another two weeks for the roof.", voice), silence(0.3),
                speak("Then please send me their offer before Friday.", voice), silence(0.4),
                speak("We need two more people in the support team.", voice), silence(0.3),
                speak("The training should start in March.", voice)});
    internal::WindowSum windows;
    const double length = seconds_of(speech);
    // Only whole windows are read: 4.2 s of speech gives six, starting at 0.0 to 2.5.
    for (double start = 0.0; start + 1.5 <= length; start += 0.5) {
        const std::optional<core::Voiceprint> vector =
            extract_voiceprint(pcm_slice_view(speech, rate, start, start + 1.5), rate, 2);
        if (vector && !vector->empty()) windows.add(*vector);
    }
    return windows;
}

}  // namespace tindrel::speakers::testing
