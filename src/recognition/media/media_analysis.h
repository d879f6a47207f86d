#pragma once

// The first half of importing a media file, run in the media import worker process: one planned
// audio source is extracted to a temporary WAV file, cut into speaker turns (by the outside
// Community-1 pipeline when it is available, else by the built-in speaker turn analysis), and the
// turns come back as references into the kept WAV file, with their speaker activities. Progress
// and the speaker plan of the turns' clusters go out as events on the way. The turns are
// recognised afterwards by the recognition jobs.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/records.h"
#include "recognition/recognition_jobs.h"

namespace tindrel::recognition {

using core::AudioExtractionPlan;
using core::MediaFileAnalysis;

// The backend tag and model revision of the built-in speaker turn analysis.
inline constexpr const char* LEGACY_DIARIZATION_BACKEND = "legacy";
inline constexpr const char* LEGACY_DIARIZATION_REVISION = "speaker-turn-analyzer-v1";
// The backend of a failed analysis.
inline constexpr const char* FAILED_DIARIZATION_BACKEND = "failed";
// Read when the analysis is not told which backend to use: "auto", "legacy" or "community".
inline constexpr const char* DIARIZATION_BACKEND_VARIABLE = "TINDREL_DIARIZATION_BACKEND";
// "1", "on", "yes" or "true": a failure of Community-1 fails the analysis instead of falling back.
inline constexpr const char* DIARIZATION_STRICT_VARIABLE = "TINDREL_DIARIZATION_STRICT";

// The extracted WAV is not mono 16-bit 16 kHz PCM, or cannot be read.
class MediaWavError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct WavPcm {
    core::PcmBytes pcm_bytes{};
    double duration_seconds = 0.0;
};

// All frames of a mono 16-bit 16 kHz WAV file, read straight into one buffer; any other format
// raises MediaWavError "Extracted audio has an unexpected WAV format.".
WavPcm read_wav_pcm(const std::filesystem::path& wav_path);

struct MediaAnalysisRequest {
    std::filesystem::path media_path{};
    std::string relative_path{};
    // The file's second 0 lies at timeline_started_at + timeline_offset_seconds on the dialog's
    // wall-clock timeline; every turn and activity is placed there.
    double timeline_started_at = 0.0;
    double timeline_offset_seconds = 0.0;
    // Without a job id no event is sent; without a dialog id no speaker plan.
    std::optional<std::string> job_id{};
    std::optional<std::int64_t> dialog_id{};
    // The file's number within the import; it does not change the analysis.
    std::optional<std::int64_t> file_index{};
    // "auto", "legacy" or "community"; empty or absent: TINDREL_DIARIZATION_BACKEND, else "auto".
    std::optional<std::string> diarization_backend{};
    // The default plan when absent.
    std::optional<core::AudioExtractionPlan> audio_plan{};
    // An empty import WAV file made for this analysis by its caller (the media import service
    // makes it in its own process, so that it can remove it whatever becomes of the worker). The
    // analysis writes the audio into it and then owns it as if it had made it; without one it
    // makes its own.
    std::optional<std::filesystem::path> audio_file{};
};

// Analyses the file. Every runtime failure of one file (ffmpeg, the WAV, an unknown backend, a
// strict Community-1 failure, the analysis itself) gives a failed analysis (no turns, backend
// "failed", a warning naming the file and the failure, a "failed" event) so the caller goes on
// with the next file; errors of other kinds, and a cancellation, reach the caller. The WAV file
// is kept, named in `temporary_audio_path`, only when there are turns; in every other outcome it
// is gone before this returns.
MediaFileAnalysis analyze_media_file(const MediaAnalysisRequest& request, const EventSink& events = {},
                                     const CancellationCheck& cancelled = {});

}  // namespace tindrel::recognition
