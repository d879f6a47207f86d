#pragma once

// One planned audio source of a media file (a stream, one of its channels or all mixed down)
// extracted by ffmpeg into a new temporary mono 16 kHz 16-bit WAV file.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "recognition/internal/owned_temporary_file.h"

namespace tindrel::recognition {

// Temporary WAV files of imported media are named "tindrel-import-<random>.wav".
inline constexpr const char* MEDIA_IMPORT_WAV_PREFIX = "tindrel-import-";
// Longest an extraction may run before ffmpeg is stopped and the extraction fails; far beyond
// what a day-long recording takes, so only a program that hangs meets it.
inline constexpr std::chrono::milliseconds MEDIA_EXTRACTION_TIMEOUT{std::chrono::hours(3)};

// ffmpeg failed: the text is its own error output (or "unknown ffmpeg error").
class MediaExtractionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Which source of the file: the stream by its container index when given, else the audio stream
// at `audio_ordinal`; one channel (0 left, 1 right) or, absent, all channels mixed down.
struct AudioSource {
    std::optional<std::int64_t> stream_index{};
    std::int64_t audio_ordinal = 0;
    std::optional<std::int64_t> channel_index{};
};

// The ffmpeg argument vector that writes the source as a mono 16,000 Hz 16-bit WAV file over
// `wav_path` (the format named with "-f wav", whatever the name). Both files are given to ffmpeg as "file:" and their absolute paths, so no name is
// read as an option or another protocol. A negative stream index, ordinal or channel raises
// std::invalid_argument ("stream_index must be non-negative", then the ordinal's, then the
// channel's).
std::vector<std::string> build_extract_audio_command(const std::filesystem::path& media_path,
                                                     const std::filesystem::path& wav_path,
                                                     const AudioSource& source = {});

// True once the extraction should stop.
using ExtractionCancelled = std::function<bool()>;

// A new empty file "tindrel-import-*.wav" in `folder` (the temporary folder when absent), created
// exclusively and readable by the owner only; the handle removes it unless it is released. Raises
// std::filesystem::filesystem_error when it cannot be made.
internal::OwnedTemporaryFile create_import_wav(
    const std::optional<std::filesystem::path>& folder = std::nullopt);

// Extracts the source into a new import WAV file (create_import_wav). The arguments are checked
// before anything is made. A program that cannot start raises its start error
// (core::ChildProcessError); a failure, MediaExtractionError; a cancellation (asked every few
// tens of milliseconds; ffmpeg is then stopped by its process id), core::CancelledError. The
// file is gone before any error leaves.
internal::OwnedTemporaryFile extract_audio_to_owned_wav(const std::filesystem::path& media_path,
                                                        const AudioSource& source = {},
                                                        const ExtractionCancelled& cancelled = {});

// The same into an existing regular file that someone else made (and removes), which is opened
// without following a link and never created anew: ffmpeg writes through the open file, so a
// file removed meanwhile is not made again. A file that cannot be opened raises
// std::filesystem::filesystem_error.
void extract_audio_into(const std::filesystem::path& media_path, const std::filesystem::path& wav_path,
                        const AudioSource& source = {}, const ExtractionCancelled& cancelled = {});

// The same, the file then owned by the caller, who removes it when done with it.
std::filesystem::path extract_audio_to_temp_wav(const std::filesystem::path& media_path,
                                                const AudioSource& source = {});

}  // namespace tindrel::recognition
