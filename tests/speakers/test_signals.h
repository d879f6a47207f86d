#pragma once

// Audio for the speaker tests, as mono signed 16-bit little-endian PCM: speech of chosen
// synthetic voices (espeak-ng speaks into a temporary folder, sox converts to the rate asked for
// and trims the quiet ends, without dither so that the same words give the same samples on every
// run), tones, noise and silence.

#include <initializer_list>
#include <optional>
#include <string>

#include "core/records.h"
#include "speakers/internal/window_linkage.h"

namespace tindrel::speakers::testing {

struct Voice {
    std::string name = "en";     // espeak-ng voice, with an optional "+variant"
    int pitch = 50;              // espeak-ng pitch, 0..99
    std::optional<int> speed{};  // espeak-ng words a minute, its own default when none
};

core::PcmBytes speak(const std::string& text, const Voice& voice, int sample_rate = 16000);

// A sine of `hz` at `amplitude` (a share of full scale), starting at phase 0.
core::PcmBytes tone(double seconds, double hz, double amplitude, int sample_rate = 16000);

// Uniform white noise at `amplitude` (a share of full scale), the same for the same seed.
core::PcmBytes noise(double seconds, double amplitude, unsigned seed = 1, int sample_rate = 16000);

// `seconds` of digital silence.
core::PcmBytes silence(double seconds, int sample_rate = 16000);

// The pieces one after the other.
core::PcmBytes joined(std::initializer_list<core::PcmBytes> pieces);

// How long `pcm` lasts at `sample_rate`.
double seconds_of(const core::PcmBytes& pcm, int sample_rate = 16000);

// The windows of a voice as the analysis reads them: hand-made vectors of 1.5 s windows every
// 0.5 s over a few of its sentences with short pauses between them (16 kHz).
internal::WindowSum voice_windows_of(const Voice& voice);

}  // namespace tindrel::speakers::testing
