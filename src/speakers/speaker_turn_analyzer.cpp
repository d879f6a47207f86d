#include "speakers/speaker_turn_analyzer.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <utility>

#include "speakers/internal/online_clusters.h"
#include "speakers/internal/region_pieces.h"
#include "speakers/internal/stretch_voices.h"
#include "speakers/internal/turn_boundaries.h"
#include "speakers/internal/turn_joining.h"
#include "speakers/internal/turn_regrouping.h"
#include "speakers/internal/voice_pitch.h"
#include "speakers/internal/voice_windows.h"
#include "speakers/internal/window_relabelling.h"
#include "speakers/neural_voiceprint.h"
#include "speakers/voiceprint.h"

namespace tindrel::speakers {

namespace {

using internal::AnalysedTurn;
using internal::WindowSpan;

constexpr int SAMPLE_WIDTH_BYTES = 2;

double buffer_seconds(std::size_t byte_count, int sample_rate) {
    return sample_rate > 0 ? static_cast<double>(byte_count) / 2.0 / sample_rate : 0.0;
}

// An empty vector counts as none.
std::optional<core::Voiceprint> present(std::optional<core::Voiceprint> vector) {
    if (vector && vector->empty()) vector.reset();
    return vector;
}

std::optional<core::Voiceprint> extract(const VoiceprintExtractor& extractor,
                                        std::span<const std::uint8_t> pcm, int sample_rate) {
    if (!extractor) return std::nullopt;
    return present(extractor(pcm, sample_rate, SAMPLE_WIDTH_BYTES));
}

// The region as far as it lies within the buffer; empty (start == end) when nothing of it does or
// its times are not numbers.
SpeechRegion within_buffer(const SpeechRegion& region, double buffer_duration) {
    const double start = region.start > 0.0 ? std::min(region.start, buffer_duration) : 0.0;
    const double end = region.end > start ? std::min(region.end, buffer_duration) : start;
    return {start, end};
}

void emit_progress(const SpeakerTurnProgress& progress, core::ProcessingStage stage, std::int64_t completed,
                   std::optional<std::int64_t> total,
                   const std::optional<std::string>& detail = std::nullopt) {
    if (progress) progress(std::string(core::to_text(stage)), completed, total, detail);
}

bool single_voice(const std::vector<VoiceWindow*>& windows) {
    return std::all_of(windows.begin(), windows.end(), [&](const VoiceWindow* window) {
        return window->cluster_id == windows.front()->cluster_id;
    });
}

bool all_hand_made(const std::vector<VoiceWindow>& windows) {
    return std::all_of(windows.begin(), windows.end(), [](const VoiceWindow& window) {
        return window.vector.size() == internal::HAND_MADE_VOICEPRINT_SIZE;
    });
}

// One analyze call over remote audio: the online clusters are shared by all its regions.
class RemoteAnalysis {
public:
    RemoteAnalysis(const SpeakerTurnAnalyzerOptions& options, bool neural_mode,
                   std::span<const std::uint8_t> pcm, int sample_rate, double started_at,
                   const std::optional<std::string>& device_name, const SpeakerTurnProgress& progress)
        : options_(options),
          neural_mode_(neural_mode),
          pcm_(pcm),
          sample_rate_(sample_rate),
          started_at_(started_at),
          device_name_(device_name),
          progress_(progress),
          buffer_duration_(buffer_seconds(pcm.size(), sample_rate)),
          window_plan_{.window_seconds = options.window_seconds,
                       .step_seconds = options.step_seconds,
                       .min_window_seconds = options.min_turn_seconds} {}

    std::vector<core::SpeakerTurn> turns() {
        emit_progress(progress_, core::ProcessingStage::speech_scan, 0, 1);
        std::vector<SpeechRegion> regions =
            options_.speech_region_finder(pcm_, sample_rate_, SAMPLE_WIDTH_BYTES);
        emit_progress(progress_, core::ProcessingStage::speech_scan, 1, 1,
                      std::to_string(regions.size()) + " speech regions");
        for (SpeechRegion& region : regions) region = within_buffer(region, buffer_duration_);

        for (const SpeechRegion& region : regions) {
            planned_windows_ += static_cast<std::int64_t>(
                internal::voice_window_count(region.start, region.end, window_plan_));
        }
        emit_progress(progress_, core::ProcessingStage::voiceprint_windows, 0, planned_windows_);

        // All windows are embedded before any turn is cut, so those of the hand-made voiceprint
        // (the fall-back of every window when no speaker model is at hand) can be clustered again
        // all at once: the online pass puts a voice's first windows with whichever voice came
        // before, and a short pause leaves both voices in one region.
        std::vector<RegionVoice> voices;
        voices.reserve(regions.size());
        for (const SpeechRegion& region : regions) voices.push_back(region_voice(region));
        std::vector<VoiceWindow*> windows;
        for (RegionVoice& voice : voices) {
            for (VoiceWindow& window : voice.windows) windows.push_back(&window);
        }
        windows_relabelled_ = internal::relabel_hand_made_windows(windows);
        if (windows_relabelled_ && single_voice(windows)) read_again_within_pieces(regions, voices, windows);
        // A voice may still hold two apart in pitch that the cosine grouped together, and two voices
        // alike in pitch may be one.
        if (windows_relabelled_) internal::part_and_join_voices_by_pitch(windows);
        if (windows_relabelled_) {
            // A stray pitch read goes with the voice its share of pitched frames says, but the
            // voices' pitch (for the moves of stretches below, and the turns' windows for the
            // grouping of turns) is read without it: it would spread the voice it went to over
            // the other's pitch, and the two would no longer read apart.
            const std::vector<bool> moved = internal::move_stray_pitch_reads(windows);
            for (std::size_t k = 0; k < windows.size(); ++k) {
                if (moved[k]) {
                    stray_reads_.insert(windows[k]);
                } else {
                    voices_[windows[k]->cluster_id].add(windows[k]->vector);
                }
            }
        }
        std::vector<AnalysedTurn> analysed;
        for (std::size_t i = 0; i < regions.size(); ++i) {
            for (AnalysedTurn& turn : analyze_region(regions[i], std::move(voices[i]))) {
                analysed.push_back(std::move(turn));
            }
        }
        analysed = internal::recluster_turns(std::move(analysed), options_.recluster_threshold);
        analysed = internal::merge_short_turns(std::move(analysed), pcm_, options_.voiceprint_extractor);

        // Each turn's bytes are cut once, here.
        std::vector<core::SpeakerTurn> turns;
        turns.reserve(analysed.size());
        for (AnalysedTurn& turn : analysed) {
            if (options_.keep_turn_audio) turn.turn.pcm_bytes = turn.audio.bytes(pcm_);
            turns.push_back(std::move(turn.turn));
        }
        const auto count = static_cast<std::int64_t>(turns.size());
        emit_progress(progress_, core::ProcessingStage::turn_cutting, count, std::max<std::int64_t>(1, count),
                      std::to_string(count) + " turns");
        return turns;
    }

private:
    // What a region's voice is read from: its windows, or, for a region too short for one, the
    // vector of the window-length stretch around its middle and that vector's online cluster.
    struct RegionVoice {
        std::vector<VoiceWindow> windows;
        // The planned windows that fell back to the hand-made voiceprint.
        std::vector<WindowSpan> hand_made_plan;
        // Whether the windows were read again within the region's pieces (between its inner
        // pauses), and then, per window, whether part of it was silenced.
        bool within_pieces = false;
        std::vector<WindowSpan> pieces;
        std::vector<bool> partial;
        // The windows as first read.
        std::vector<VoiceWindow> whole_windows;
        std::optional<core::Voiceprint> whole;
        std::optional<std::int64_t> cluster;
    };

    RegionVoice region_voice(const SpeechRegion& region) {
        RegionVoice voice;
        if (!(region.end > region.start)) return voice;
        voice.windows = embedded_windows(region, voice.hand_made_plan);
        if (voice.windows.empty()) {
            voice.whole = expanded_region_voiceprint(region);
            if (voice.whole) voice.cluster = clusters_.assign(*voice.whole, options_.cluster_threshold);
        }
        return voice;
    }

    std::vector<AnalysedTurn> analyze_region(const SpeechRegion& region, RegionVoice voice) {
        if (!(region.end > region.start)) return {};
        const std::vector<VoiceWindow>& windows = voice.windows;
        if (windows.empty()) {
            internal::WindowSum whole;
            if (voice.whole) whole.add(*voice.whole);
            const std::int64_t window_count = voice.whole ? 1 : 0;
            std::vector<AnalysedTurn> turns;
            turns.push_back(make_turn(region.start, region.end, voice.cluster, std::move(voice.whole),
                                      window_count, std::move(whole)));
            return turns;
        }

        // Windows read within pieces begin where their voice does and hear one voice each: one of
        // them is enough to cut.
        const bool within_pieces = voice.within_pieces;
        const internal::TurnBoundarySettings boundary_settings{
            .change_debounce_windows = within_pieces ? 1 : options_.change_debounce_windows,
            .change_confirm_seconds =
                within_pieces ? options_.min_turn_seconds : options_.change_confirm_seconds,
            .boundary_offset_seconds =
                neural_mode_ && !within_pieces
                    ? std::max(0.0, (options_.window_seconds - options_.step_seconds) / 2.0)
                    : 0.0,
            // Hand-made windows of continuous speech often get no vector (too few of their frames
            // pass the voiceprint's activity gate), so the second window of a voice that speaks
            // last in a region may never come: the one there is, long enough, cuts.
            .pending_change_cuts_at_region_end = all_hand_made(windows),
            .lone_window_keeps_change = all_hand_made(windows),
        };
        std::vector<internal::TurnBoundary> boundaries =
            internal::turn_boundaries(windows, region.start, region.end, boundary_settings);
        std::vector<internal::VoicedPart> voiced_parts;
        if (windows_relabelled_ && !voice.hand_made_plan.empty()) {
            // The pieces are found once per region: a region read again within them has them already.
            if (voice.pieces.empty()) {
                voice.pieces = internal::region_pieces(pcm_, sample_rate_, region.start, region.end);
            }
            // What the windows could not cut for want of a second window: a lone window of its own
            // voice, and pieces that sound like another voice than their turn's, heard one by one
            // once the changes have moved to their pauses.
            internal::give_lone_windows_their_turns(boundaries, windows, voices_);
            snap_cuts(boundaries, voice.pieces);
            voiced_parts =
                internal::give_parts_their_voices(boundaries, voice.pieces, pcm_, sample_rate_, voices_);
        }
        std::vector<AnalysedTurn> turns;
        for (const internal::TurnBoundary& boundary : boundaries) {
            if (!(boundary.end > boundary.start)) continue;
            std::optional<core::Voiceprint> centroid;
            std::int64_t window_count = 0;
            internal::WindowSum turn_windows;
            for (const VoiceWindow& window : windows) {
                if (window.cluster_id != boundary.cluster_id || !(window.started_at < boundary.end) ||
                    !(window.ended_at > boundary.start)) {
                    continue;
                }
                centroid = centroid ? average_vectors(*centroid, window_count, window.vector) : window.vector;
                ++window_count;
                if (!stray_reads_.contains(&window)) turn_windows.add(window.vector);
            }
            // A stretch that went to a voice by its parts alone is read from the parts.
            const bool without_windows = window_count == 0;
            for (const internal::VoicedPart& part : voiced_parts) {
                if (!without_windows || part.voice != boundary.cluster_id || !(part.span.start < boundary.end) ||
                    !(part.span.end > boundary.start)) {
                    continue;
                }
                centroid = centroid ? average_vectors(*centroid, window_count, part.vector) : part.vector;
                ++window_count;
                turn_windows.add(part.vector);
            }
            turns.push_back(make_turn(boundary.start, boundary.end, boundary.cluster_id, std::move(centroid),
                                      window_count, std::move(turn_windows)));
            if (windows_relabelled_) turns.back().window_voice = boundary.cluster_id;
            turns.back().only_stray_windows = window_count > 0 && turns.back().windows.count == 0;
        }
        return turns;
    }

    // The region's windows that got a vector, each given to an online cluster.
    std::vector<VoiceWindow> embedded_windows(const SpeechRegion& region,
                                              std::vector<WindowSpan>& hand_made_plan) {
        const std::vector<WindowSpan> plan = internal::voice_windows(region.start, region.end, window_plan_);
        // The windows overlap (three to a second of speech): they are read in the buffer, not copied.
        std::vector<std::span<const std::uint8_t>> audio;
        audio.reserve(plan.size());
        for (const WindowSpan& span : plan) audio.push_back(pcm_slice_view(pcm_, sample_rate_, span.start, span.end));

        std::vector<std::optional<core::Voiceprint>> neural;
        if (neural_mode_ && !plan.empty()) {
            neural = options_.neural_voiceprint_extractor(audio, sample_rate_, SAMPLE_WIDTH_BYTES);
        }

        std::vector<VoiceWindow> windows;
        for (std::size_t i = 0; i < plan.size(); ++i) {
            std::optional<core::Voiceprint> vector;
            if (neural_mode_) {
                if (i < neural.size()) vector = present(std::move(neural[i]));
            } else {
                vector = extract(clustering_extractor(), audio[i], sample_rate_);
            }
            ++embedded_windows_;
            emit_progress(progress_, core::ProcessingStage::voiceprint_windows, embedded_windows_,
                          planned_windows_);

            double threshold = options_.cluster_threshold;
            if (!vector && neural_mode_) {
                vector = extract(options_.voiceprint_extractor, audio[i], sample_rate_);
                threshold = LEGACY_SPEAKER_CLUSTER_THRESHOLD;
                hand_made_plan.push_back(plan[i]);
            }
            if (!vector) continue;
            const std::int64_t cluster = clusters_.assign(*vector, threshold);
            windows.push_back({plan[i].start, plan[i].end, std::move(*vector), cluster});
        }
        return windows;
    }

    // Two voices taking quick turns with short pauses between them leave both in one speech
    // region, where nearly every window hears both, and all windows read as one voice. When they
    // do, the hand-made windows of every region with inner pauses are read again, each hearing
    // only the piece it lies in most (fitted_window, the rest silenced), and grouped again; voices
    // that differ only in how much of their windows was heard are joined. Voices read from fewer
    // than PITCH_LEAST_WINDOWS windows tell too little to split the recording on (a cough between
    // two sentences of one voice is a piece of its own): then the windows stay as they were.
    void read_again_within_pieces(const std::vector<SpeechRegion>& regions, std::vector<RegionVoice>& voices,
                                  std::vector<VoiceWindow*>& windows) {
        bool read_again = false;
        for (std::size_t i = 0; i < regions.size(); ++i)
            read_again = read_within_pieces(regions[i], voices[i]) || read_again;
        if (!read_again) return;
        windows.clear();
        std::vector<bool> partial;
        for (RegionVoice& voice : voices) {
            for (VoiceWindow& window : voice.windows) windows.push_back(&window);
            if (voice.within_pieces) {
                partial.insert(partial.end(), voice.partial.begin(), voice.partial.end());
            } else {
                partial.insert(partial.end(), voice.windows.size(), false);
            }
        }
        internal::relabel_hand_made_windows(windows);
        internal::join_voices_alike_within_kinds(windows, partial);
        std::map<std::int64_t, std::int64_t> windows_of_voice;
        for (const VoiceWindow* window : windows) ++windows_of_voice[window->cluster_id];
        const bool enough =
            std::all_of(windows_of_voice.begin(), windows_of_voice.end(),
                        [](const auto& voice) { return voice.second >= internal::PITCH_LEAST_WINDOWS; });
        if (enough) return;
        windows.clear();
        for (RegionVoice& voice : voices) {
            if (voice.within_pieces) {
                voice.windows = std::move(voice.whole_windows);
                voice.within_pieces = false;
            }
            // The one voice they were read as.
            for (VoiceWindow& window : voice.windows) {
                window.cluster_id = 1;
                windows.push_back(&window);
            }
        }
    }

    // Whether the region has inner pauses and its windows were read again within its pieces. A
    // window that overlaps one piece keeps its vector; windows moved onto one stretch are one.
    bool read_within_pieces(const SpeechRegion& region, RegionVoice& voice) {
        if (voice.hand_made_plan.empty()) return false;
        voice.pieces = internal::region_pieces(pcm_, sample_rate_, region.start, region.end);
        if (voice.pieces.size() <= 1) return false;
        std::vector<VoiceWindow> windows;
        std::size_t whole = 0;
        std::optional<WindowSpan> last;
        for (const WindowSpan& planned : voice.hand_made_plan) {
            const WindowSpan span = internal::fitted_window(planned, voice.pieces);
            if (last == span) continue;
            last = span;
            std::optional<core::Voiceprint> vector;
            if (span == planned) {
                while (whole < voice.windows.size() && voice.windows[whole].started_at < planned.start)
                    ++whole;
                if (whole < voice.windows.size() && voice.windows[whole].started_at == planned.start &&
                    voice.windows[whole].ended_at == planned.end) {
                    vector = voice.windows[whole].vector;
                }
            } else {
                vector = internal::padded_voiceprint(pcm_slice_view(pcm_, sample_rate_, span.start, span.end),
                                                     sample_rate_, 0.0,
                                                     (planned.end - planned.start) - (span.end - span.start));
            }
            if (!vector) continue;
            windows.push_back({span.start, span.end, std::move(*vector), 0});
            voice.partial.push_back(span != planned);
        }
        voice.whole_windows = std::move(voice.windows);
        voice.windows = std::move(windows);
        voice.within_pieces = true;
        return true;
    }

    // Each change of voice moved to the pause that best parts the two voices (snapped_cut).
    void snap_cuts(std::vector<internal::TurnBoundary>& boundaries,
                   const std::vector<WindowSpan>& pieces) const {
        if (pieces.size() <= 1) return;
        for (std::size_t k = 0; k + 1 < boundaries.size(); ++k) {
            internal::TurnBoundary& before = boundaries[k];
            internal::TurnBoundary& after = boundaries[k + 1];
            if (before.cluster_id == after.cluster_id || !(before.end > before.start) ||
                !(after.end > after.start)) {
                continue;
            }
            const auto before_voice = voices_.find(before.cluster_id);
            const auto after_voice = voices_.find(after.cluster_id);
            if (before_voice == voices_.end() || after_voice == voices_.end()) continue;
            before.end = after.start =
                internal::snapped_cut(pcm_, sample_rate_, pieces,
                                      {.cut = after.start, .earliest = before.start, .latest = after.end},
                                      before_voice->second, after_voice->second);
        }
    }

    // The vector of the window-length stretch around the region's middle, kept inside the buffer;
    // none when the buffer is too short for a turn.
    std::optional<core::Voiceprint> expanded_region_voiceprint(const SpeechRegion& region) {
        const double length = std::max(options_.window_seconds, options_.min_turn_seconds);
        const double middle = (region.start + region.end) / 2.0;
        double start = std::max(0.0, middle - length / 2.0);
        const double end = std::min(buffer_duration_, start + length);
        start = std::max(0.0, end - length);
        if (end - start < options_.min_turn_seconds) return std::nullopt;
        const std::span<const std::uint8_t> audio = pcm_slice_view(pcm_, sample_rate_, start, end);
        if (!neural_mode_) return extract(clustering_extractor(), audio, sample_rate_);
        return neural_or_fallback_voiceprint(audio);
    }

    std::optional<core::Voiceprint> neural_or_fallback_voiceprint(std::span<const std::uint8_t> audio) {
        std::vector<std::optional<core::Voiceprint>> neural =
            options_.neural_voiceprint_extractor({audio}, sample_rate_, SAMPLE_WIDTH_BYTES);
        if (!neural.empty()) {
            if (std::optional<core::Voiceprint> vector = present(std::move(neural.front()))) return vector;
        }
        return extract(options_.voiceprint_extractor, audio, sample_rate_);
    }

    // Outside default neural mode the window and region vectors come from the clustering
    // extractor, or from the hand-made one when none is given.
    const VoiceprintExtractor& clustering_extractor() const {
        return options_.clustering_voiceprint_extractor ? options_.clustering_voiceprint_extractor
                                                        : options_.voiceprint_extractor;
    }

    AnalysedTurn make_turn(double start, double end, std::optional<std::int64_t> cluster,
                           std::optional<core::Voiceprint> clustering_vector, std::int64_t window_count,
                           internal::WindowSum windows) {
        const double speech_duration = std::max(0.0, end - start);
        const std::span<const std::uint8_t> audio = pcm_slice_view(pcm_, sample_rate_, start, end);
        std::optional<core::Voiceprint> hand_made =
            extract(options_.voiceprint_extractor, audio, sample_rate_);
        const bool confident =
            is_confident_voiceprint(speech_duration, hand_made ? hand_made : clustering_vector, window_count);
        return {.turn =
                    {
                        .source = core::Source::remote,
                        .started_at = started_at_ + start,
                        .ended_at = started_at_ + end,
                        .sample_rate = sample_rate_,
                        .device_name = device_name_,
                        .speaker_voiceprint = std::move(hand_made),
                        .clustering_voiceprint = std::move(clustering_vector),
                        .local_cluster_id = cluster,
                        .voiceprint_window_count = window_count,
                        .speech_duration = speech_duration,
                        .is_confident_voiceprint = confident,
                    },
                .audio = internal::TurnAudio(pcm_, audio),
                .windows = std::move(windows)};
    }

    const SpeakerTurnAnalyzerOptions& options_;
    const bool neural_mode_;
    const std::span<const std::uint8_t> pcm_;
    const int sample_rate_;
    const double started_at_;
    const std::optional<std::string>& device_name_;
    const SpeakerTurnProgress& progress_;
    const double buffer_duration_;
    const internal::WindowPlanSettings window_plan_;
    internal::OnlineClusters clusters_;
    // The windows' clusters are the voices of relabel_hand_made_windows, not the online ones.
    bool windows_relabelled_ = false;
    // The windows of each of those voices.
    std::map<std::int64_t, internal::WindowSum> voices_;
    // The windows whose median pitch was a stray read, moved by their share of pitched frames
    // (where they lie in their regions' window lists, which are moved, never copied).
    std::set<const VoiceWindow*> stray_reads_;
    std::int64_t planned_windows_ = 0;
    std::int64_t embedded_windows_ = 0;
};

}  // namespace

SpeakerTurnAnalyzer::SpeakerTurnAnalyzer(SpeakerTurnAnalyzerOptions options) : options_(std::move(options)) {
    default_neural_mode_ = !options_.clustering_voiceprint_extractor &&
                           internal::is_hand_made_extractor(options_.voiceprint_extractor);
    if (!options_.speech_region_finder) {
        options_.speech_region_finder = [](std::span<const std::uint8_t> pcm, int sample_rate,
                                           int sample_width) {
            return find_speech_regions(pcm, sample_rate, sample_width);
        };
    }
    if (!options_.neural_voiceprint_extractor) {
        options_.neural_voiceprint_extractor = [](const std::vector<std::span<const std::uint8_t>>& windows,
                                                  int sample_rate, int sample_width) {
            return extract_neural_voiceprints(windows, sample_rate, sample_width);
        };
    }
    options_.change_debounce_windows = std::max(1, options_.change_debounce_windows);
}

std::vector<core::SpeakerTurn> SpeakerTurnAnalyzer::analyze(std::span<const std::uint8_t> pcm,
                                                            int sample_rate, core::Source source,
                                                            double started_at,
                                                            const std::optional<std::string>& device_name,
                                                            const SpeakerTurnProgress& progress) const {
    if (pcm.empty()) return {};
    if (source != core::Source::remote) {
        emit_progress(progress, core::ProcessingStage::turn_cutting, 1, 1, "self");
        const double duration = buffer_seconds(pcm.size(), sample_rate);
        std::vector<core::SpeakerTurn> turns;
        turns.push_back({
            .source = source,
            .started_at = started_at,
            .ended_at = started_at + duration,
            .sample_rate = sample_rate,
            .pcm_bytes = options_.keep_turn_audio ? core::PcmBytes(pcm.begin(), pcm.end()) : core::PcmBytes(),
            .device_name = device_name,
            .speech_duration = duration,
        });
        return turns;
    }
    return RemoteAnalysis(options_, default_neural_mode_, pcm, sample_rate, started_at, device_name, progress)
        .turns();
}

}  // namespace tindrel::speakers
