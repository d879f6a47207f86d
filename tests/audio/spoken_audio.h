#pragma once

// Real speech for the detector tests: espeak-ng speaks a fixed English text, sox turns it into
// 16 kHz mono signed 16-bit PCM. Made once per test program in a temporary folder.

#include <cstddef>

#include "core/records.h"

namespace tindrel::audio::testing {

// About four seconds of speech, without leading or trailing silence to speak of.
const core::PcmBytes& spoken_pcm();

// `seconds` of digital silence at 16 kHz.
core::PcmBytes silent_pcm(double seconds);

// The frame of `frame_bytes` bytes starting at byte `offset` (the caller keeps it in range).
inline core::PcmBytes slice(const core::PcmBytes& pcm, std::size_t offset, std::size_t frame_bytes) {
    return core::PcmBytes(pcm.begin() + static_cast<std::ptrdiff_t>(offset),
                          pcm.begin() + static_cast<std::ptrdiff_t>(offset + frame_bytes));
}

}  // namespace tindrel::audio::testing
