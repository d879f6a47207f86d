#pragma once

// Cuts one stretch of remote audio (a live batch or a whole imported recording) into speaker
// turns: speech regions are searched, 1.5 s windows slid over each, every window embedded and
// clustered online into local speakers, turns cut where the cluster changes for long enough, the
// turns' vectors re-clustered over the whole stretch, and finally neighbouring turns of one
// cluster and short turns without a vector merged. A local cluster id names one voice within one
// call only.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/records.h"
#include "speakers/speech_regions.h"
#include "speakers/turn_utilities.h"
#include "speakers/vector_clustering.h"

namespace tindrel::speakers {

// One analysis window: seconds from the start of the analysed buffer, its vector and the online
// cluster it joined.
struct VoiceWindow {
    double started_at = 0.0;
    double ended_at = 0.0;
    core::Voiceprint vector{};
    std::int64_t cluster_id = 0;
    bool operator==(const VoiceWindow&) const = default;
};

// Stage text, completed units, total units or absent, detail text or absent.
using SpeakerTurnProgress = std::function<void(const std::string& stage, std::int64_t completed,
                                               std::optional<std::int64_t> total,
                                               const std::optional<std::string>& detail)>;

// Embeds a list of windows at once, one entry per window (extract_neural_voiceprints by default).
using BatchVoiceprintExtractor = std::function<std::vector<std::optional<core::Voiceprint>>(
    const std::vector<std::span<const std::uint8_t>>& windows, int sample_rate, int sample_width_bytes)>;

struct SpeakerTurnAnalyzerOptions {
    // The hand-made voiceprint of every turn. While it is extract_voiceprint itself and no
    // clustering extractor is given, the analyzer clusters with neural vectors and falls back to
    // this one per window ("default neural mode").
    VoiceprintExtractor voiceprint_extractor = extract_voiceprint;
    // Computes the window vectors and the single region vectors when given.
    VoiceprintExtractor clustering_voiceprint_extractor{};
    // find_speech_regions when empty.
    SpeechRegionFinder speech_region_finder{};
    // The neural extractor of default neural mode; empty means extract_neural_voiceprints.
    BatchVoiceprintExtractor neural_voiceprint_extractor{};
    double window_seconds = SPEAKER_WINDOW_SECONDS;
    double step_seconds = SPEAKER_WINDOW_STEP_SECONDS;
    double cluster_threshold = SPEAKER_CLUSTER_THRESHOLD;
    double recluster_threshold = SPEAKER_RECLUSTER_THRESHOLD;
    int change_debounce_windows = SPEAKER_CHANGE_DEBOUNCE_WINDOWS;
    double min_turn_seconds = MIN_SPEAKER_TURN_SECONDS;
    double change_confirm_seconds = SPEAKER_CHANGE_CONFIRM_SECONDS;
    // Each turn comes back with its own copy of its PCM. A caller that refers to the analysed
    // audio instead (media import points its turns into the audio file) asks for none and spares
    // that copy.
    bool keep_turn_audio = true;
};

class SpeakerTurnAnalyzer {
public:
    explicit SpeakerTurnAnalyzer(SpeakerTurnAnalyzerOptions options = {});

    // The turns of 16-bit mono PCM in time order; their times are started_at plus their offsets.
    // A "self" buffer is one turn without voiceprints; remote audio without speech gives none.
    // The analysis reads the PCM where it lies and copies each turn's bytes out of it once, at the
    // end (none without keep_turn_audio), so it holds little more than the PCM and its turns.
    // Errors of the region finder's last fallback and of the progress callback reach the caller.
    std::vector<core::SpeakerTurn> analyze(std::span<const std::uint8_t> pcm, int sample_rate,
                                           core::Source source, double started_at,
                                           const std::optional<std::string>& device_name = std::nullopt,
                                           const SpeakerTurnProgress& progress = {}) const;

    bool default_neural_mode() const { return default_neural_mode_; }

private:
    SpeakerTurnAnalyzerOptions options_;
    bool default_neural_mode_ = false;
};

}  // namespace tindrel::speakers
