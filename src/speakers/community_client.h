#pragma once

// Speaker diarization of imported media by the outside Community-1 pipeline, which runs in an
// isolated runtime of its own as one long-lived worker process per runtime, spoken to in JSON
// lines; and the conversion of its answer into the program's turns and activities, with
// per-speaker voiceprint profiles computed from the stretches where only that speaker talks.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "acquisition/community_layout.h"
#include "core/records.h"
#include "speakers/speaker_turn_analyzer.h"
#include "speakers/turn_utilities.h"

namespace tindrel::speakers {

using acquisition::COMMUNITY_BACKEND;
using acquisition::COMMUNITY_REVISION;

inline constexpr double COMMUNITY_REQUEST_TIMEOUT_SECONDS = 1800.0;
inline constexpr double COMMUNITY_PROFILE_SECONDS = 20.0;
inline constexpr double COMMUNITY_PROFILE_WINDOW_SECONDS = 1.5;
inline constexpr double COMMUNITY_PROFILE_MIN_SECONDS = 0.8;

inline constexpr const char* COMMUNITY_RUNTIME_PYTHON_ENV = "TINDREL_COMMUNITY_RUNTIME_PYTHON";
inline constexpr const char* COMMUNITY_MODEL_PATH_ENV = "TINDREL_COMMUNITY_MODEL_PATH";
inline constexpr const char* COMMUNITY_MODEL_REVISION_ENV = "TINDREL_COMMUNITY_MODEL_REVISION";
inline constexpr const char* COMMUNITY_EXTERNAL_REVISION = "external-unverified";

// The runtime is missing, invalid, cannot start or breaks its protocol.
class CommunityDiarizationUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// No line arrived from the worker within the limit.
class CommunityTimeoutError : public std::runtime_error {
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

// Where a runtime is: its interpreter, model snapshot and worker script, and the revision its
// results carry. One worker serves each distinct runtime.
struct CommunityRuntime {
    std::filesystem::path python;
    std::filesystem::path model_path;
    std::filesystem::path worker_script;
    std::string revision = COMMUNITY_REVISION;

    auto operator<=>(const CommunityRuntime&) const = default;
};

// The managed installation (verified), or the external runtime the variables name. Raises
// CommunityDiarizationUnavailable saying what is missing.
CommunityRuntime resolve_community_runtime();

// The diarization of a 16 kHz mono WAV file by the runtime's worker, started on first use and
// kept. Raises CommunityDiarizationUnavailable, CommunityTimeoutError or std::runtime_error.
CommunityDiarizationResult diarize_with_community(const std::filesystem::path& audio_path);

// Stops every worker (the program's exit does it too).
void close_community_workers();

// A worker reply as a result: segments kept when finite, non-empty and with 0 <= start < end,
// sorted by (start, end, speaker); embeddings kept when non-empty and finite. Raises
// std::runtime_error for regular segments without exclusive ones, or an embedding value that is
// not a number.
CommunityDiarizationResult community_result_from_reply(const nlohmann::json& reply,
                                                       const std::string& default_revision);

struct CommunityTurns {
    std::vector<core::SpeakerTurn> turns{};
    std::vector<core::SpeakerActivity> activities{};
};

// The voiceprint extractors of the profiles (the program's own by default).
struct CommunityProfileExtractors {
    VoiceprintExtractor voiceprint = extract_voiceprint;
    // extract_neural_voiceprints when empty.
    BatchVoiceprintExtractor neural{};
};

// One turn per exclusive segment and one activity per segment, laid on the timeline from
// `timeline_origin` (the wall-clock time of the file's second 0); `pcm_bytes` is the whole file's
// 16 kHz 16-bit mono audio.
CommunityTurns community_result_to_turns(const CommunityDiarizationResult& result,
                                         std::span<const std::uint8_t> pcm_bytes, double timeline_origin,
                                         const std::string& device_name,
                                         const CommunityProfileExtractors& extractors = {});

}  // namespace tindrel::speakers
