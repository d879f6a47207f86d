#pragma once

// Speaker diarization of imported media by the outside Community-1 pipeline, which runs in an
// isolated runtime of its own. Only the part media import calls is here so far: the records, the
// error kind and the two calls. The runtime and its worker client are not built yet, so for now
// every call reports the runtime as not installed and media import takes the built-in analysis.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/records.h"

namespace tindrel::speakers {

// The backend tag of Community-1 turns, activities and recordings.
inline constexpr const char* COMMUNITY_BACKEND = "pyannote-community-1";
// The pinned model revision: the default revision of runtimes and results.
inline constexpr const char* COMMUNITY_REVISION = "3533c8cf8e369892e6b79ff1bf80f7b0286a54ee";

// The runtime is missing, invalid, cannot start or breaks its protocol.
class CommunityDiarizationUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Seconds from the start of the audio file.
struct CommunitySegment {
    double started_at = 0.0;
    double ended_at = 0.0;
    std::string speaker{};

    bool operator==(const CommunitySegment&) const = default;
};

struct CommunityDiarizationResult {
    // Possibly overlapping between speakers.
    std::vector<CommunitySegment> regular{};
    // One speaker taken to speak alone in each.
    std::vector<CommunitySegment> exclusive{};
    std::string model_revision = COMMUNITY_REVISION;
    // Label -> vector, as the pipeline reports it; not used by the program.
    std::optional<std::map<std::string, std::vector<double>>> speaker_embeddings{};

    bool operator==(const CommunityDiarizationResult&) const = default;
};

// The diarization of a 16 kHz mono WAV file. Raises CommunityDiarizationUnavailable (or another
// runtime error of the pipeline).
CommunityDiarizationResult diarize_with_community(const std::filesystem::path& audio_path);

struct CommunityTurns {
    std::vector<core::SpeakerTurn> turns{};
    std::vector<core::SpeakerActivity> activities{};
};

// One turn per exclusive segment and one activity per segment, laid on the timeline from
// `timeline_origin` (the wall-clock time of the file's second 0); `pcm_bytes` is the whole file's
// 16 kHz 16-bit mono audio.
CommunityTurns community_result_to_turns(const CommunityDiarizationResult& result,
                                         std::span<const std::uint8_t> pcm_bytes, double timeline_origin,
                                         const std::string& device_name);

}  // namespace tindrel::speakers
