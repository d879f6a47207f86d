#pragma once

// The temporary WAV a recogniser reads one batch or turn from: mono 16-bit PCM at the record's
// own sample rate, in a new file "tindrel-*.wav" of the temporary folder that only the user can
// read. The handle removes the file, so it is gone once the recognition of that audio ends,
// however it ends.

#include <stdexcept>

#include "core/records.h"
#include "core/wav_stretch.h"
#include "recognition/internal/owned_temporary_file.h"

namespace tindrel::recognition {

using TemporaryWav = internal::OwnedTemporaryFile;

inline constexpr const char* TEMP_WAV_PREFIX = "tindrel-";

// The referenced WAV of a turn is not mono 16-bit PCM at the turn's sample rate.
inline constexpr const char* UNEXPECTED_WAV_FORMAT_MESSAGE = core::UNEXPECTED_WAV_FORMAT_MESSAGE;

// The batch's PCM (a trailing half sample is dropped). A sample rate that is not positive, and
// any failure to write, raise std::runtime_error; no file is left then.
TemporaryWav write_temp_wav(const core::AudioBatch& batch);

// The turn's PCM, or, when the turn has an audio path and both audio times, that stretch of the
// referenced WAV: frames round(start x rate) to round(end x rate), halves to even, clamped into
// the file (a stretch beyond its end is empty). A referenced file in another format raises
// std::runtime_error UNEXPECTED_WAV_FORMAT_MESSAGE, one that cannot be read as audio a
// std::runtime_error naming it.
TemporaryWav write_temp_wav(const core::SpeakerTurn& turn);

}  // namespace tindrel::recognition
