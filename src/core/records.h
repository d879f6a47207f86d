#pragma once

// Plain value records shared by capture, speaker analysis, recognition workers, the store and
// the window. Records are compared field by field; a changed record is a modified copy.
// Times are wall-clock seconds since the Unix epoch as doubles unless a field says otherwise.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/constants.h"

namespace tindrel::core {

// Mono signed 16-bit little-endian PCM.
using PcmBytes = std::vector<std::uint8_t>;
using Voiceprint = std::vector<double>;
// Facts about a voiceprint, as a JSON object that keeps its producer's key order. It is a map:
// records compare it by its entries, whatever the order of its keys.
using VoiceprintQuality = nlohmann::ordered_json;

enum class Source { self, remote };
enum class ProcessingKind { media_import, live_batch };
enum class ProcessingStage {
    extracting,
    speech_scan,
    voiceprint_windows,
    turn_cutting,
    transcribing,
    saving,
    done,
    failed,
};

std::string_view to_text(Source value);
std::string_view to_text(ProcessingKind value);
std::string_view to_text(ProcessingStage value);
// Each throws std::invalid_argument for a text outside the set.
Source source_from_text(std::string_view text);
ProcessingKind processing_kind_from_text(std::string_view text);
ProcessingStage processing_stage_from_text(std::string_view text);

// One speech segment cut from one capture device.
struct AudioBatch {
    Source source = Source::self;
    double started_at = 0.0;
    double ended_at = 0.0;
    int sample_rate = 0;
    PcmBytes pcm_bytes{};
    std::optional<std::string> device_name{};
    std::optional<Voiceprint> speaker_voiceprint{};
    std::optional<std::int64_t> local_cluster_id{};

    std::int64_t duration_ms() const;
    bool operator==(const AudioBatch&) const = default;
};

// One stretch of audio given to one local speaker cluster. When audio_path and both audio_*
// seconds are present the audio is that stretch of the file and pcm_bytes is not used.
struct SpeakerTurn {
    Source source = Source::self;
    double started_at = 0.0;
    double ended_at = 0.0;
    int sample_rate = 0;
    PcmBytes pcm_bytes{};
    std::optional<std::string> device_name{};
    std::optional<Voiceprint> speaker_voiceprint{};
    std::optional<Voiceprint> clustering_voiceprint{};
    std::optional<std::int64_t> local_cluster_id{};
    std::int64_t voiceprint_window_count = 0;
    std::optional<double> speech_duration{};
    std::optional<std::string> merge_reason{};
    bool is_confident_voiceprint = false;
    std::optional<std::string> audio_path{};
    std::optional<double> audio_start_seconds{};
    std::optional<double> audio_end_seconds{};
    std::optional<std::string> diarization_backend{};
    std::optional<std::string> diarization_model_revision{};

    std::int64_t duration_ms() const;
    bool operator==(const SpeakerTurn&) const = default;
};

// One interval in which a local speaker cluster of an imported recording speaks. The times are
// whatever clock the producer lays the recording on; the store keeps them as given (it documents
// them as seconds from the recording's start) and never converts them.
struct SpeakerActivity {
    double started_at = 0.0;
    double ended_at = 0.0;
    std::int64_t local_cluster_id = 0;
    bool is_exclusive = false;
    std::string backend{};
    std::string model_revision{};

    std::int64_t duration_ms() const;
    bool operator==(const SpeakerActivity&) const = default;
};

// Recognised text of one turn or batch.
struct TranscriptionResult {
    Source source = Source::self;
    double started_at = 0.0;
    double ended_at = 0.0;
    double recognized_at = 0.0;
    std::optional<std::string> language{};
    std::optional<double> language_probability{};
    std::string text{};
    std::optional<std::string> device_name{};
    std::optional<Voiceprint> speaker_voiceprint{};
    std::optional<Voiceprint> clustering_voiceprint{};
    std::optional<std::int64_t> local_cluster_id{};
    std::optional<std::int64_t> assigned_speaker_id{};
    std::optional<VoiceprintQuality> voiceprint_quality{};
    bool allow_context_speaker_assignment = true;

    std::int64_t duration_ms() const;
    // Field by field; the voiceprint quality as a map (key order aside). The fields are listed
    // by hand in records.cpp: a new field goes there too.
    bool operator==(const TranscriptionResult& other) const;
};

// One stored line of a dialog as the store reads it back.
struct Utterance {
    std::int64_t id = 0;
    Source source = Source::self;
    double started_at = 0.0;
    double ended_at = 0.0;
    double recognized_at = 0.0;
    std::optional<std::string> language{};
    std::optional<double> language_probability{};
    std::string text{};
    std::int64_t duration_ms = 0;
    std::optional<std::int64_t> dialog_id{};
    std::optional<std::string> device_name{};
    std::optional<std::int64_t> speaker_id{};
    std::optional<std::string> speaker_display_name{};
    std::int64_t revision = 1;
    std::optional<double> updated_at{};

    bool operator==(const Utterance&) const = default;
};

// One row of the dialog list (not a generated summary).
struct DialogSummary {
    std::int64_t id = 0;
    std::string title{};
    double created_at = 0.0;
    double updated_at = 0.0;
    std::int64_t utterance_count = 0;
    std::optional<double> last_utterance_at{};

    bool operator==(const DialogSummary&) const = default;
};

// One stored version of a generated summary.
struct DialogSummaryResult {
    std::int64_t id = 0;
    std::int64_t dialog_id = 0;
    std::string model_name{};
    std::string model_label{};
    std::string prompt_version{};
    std::string summary_text{};
    std::int64_t source_utterance_count = 0;
    double created_at = 0.0;
    double completed_at = 0.0;
    std::int64_t revision = 1;
    std::optional<double> updated_at{};

    bool operator==(const DialogSummaryResult&) const = default;
};

// One speaker as the store lists it.
struct SpeakerSummary {
    std::int64_t id = 0;
    std::string display_name{};
    std::optional<std::int64_t> canonical_speaker_id{};
    std::string canonical_display_name{};
    std::int64_t utterance_count = 0;
    std::int64_t voiceprint_count = 0;
    double created_at = 0.0;
    double updated_at = 0.0;

    bool operator==(const SpeakerSummary&) const = default;
};

// The voiceprint profile of one canonical speaker.
struct SpeakerProfile {
    std::int64_t speaker_id = 0;
    std::string display_name{};
    std::int64_t utterance_count = 0;
    std::int64_t voiceprint_count = 0;
    Voiceprint centroid{};
    bool is_default_name = false;

    bool is_stable() const;
    bool operator==(const SpeakerProfile&) const = default;
};

// The store's answer for the local clusters of one job; an absent speaker means no match.
struct SpeakerClusterPlan {
    std::map<std::int64_t, std::optional<std::int64_t>> assignments{};
    std::set<std::int64_t> provisional_cluster_ids{};

    bool operator==(const SpeakerClusterPlan&) const = default;
};

// Live voice activity of one capture device, made on every frame.
struct ActivityUpdate {
    Source source = Source::self;
    std::optional<std::string> device_name{};
    bool is_voice = false;
    double speech_probability = 0.0;
    double rms_level = 0.0;
    bool recording = false;
    std::int64_t silence_elapsed_ms = 0;
    std::int64_t silence_limit_ms = 0;
    double updated_at = 0.0;

    // The silence countdown of the level meter, 0 to 100.
    int progress_percent() const;
    bool operator==(const ActivityUpdate&) const = default;
};

// Progress of one processing job.
struct ProcessingProgress {
    std::string job_id{};
    ProcessingKind kind = ProcessingKind::media_import;
    ProcessingStage stage = ProcessingStage::extracting;
    std::int64_t completed_units = 0;
    std::optional<std::int64_t> total_units{};
    std::optional<std::int64_t> percent{};
    std::string label{};
    std::optional<std::string> detail{};
    double updated_at = 0.0;

    // 0 to 100; an explicit percent wins.
    int progress_percent() const;
    bool operator==(const ProcessingProgress&) const = default;
};

// Progress of downloading and loading one recognition model.
struct ModelLoadProgress {
    std::string model_size{};
    std::string stage{};
    std::optional<std::int64_t> downloaded_bytes{};
    std::optional<std::int64_t> total_bytes{};
    std::optional<std::string> detail{};
    double updated_at = 0.0;
    std::optional<double> speed_bps{};
    std::optional<double> eta_seconds{};
    std::optional<std::string> route{};
    std::optional<std::string> engine{};
    std::int64_t retry_count = 0;
    std::int64_t resumed_bytes = 0;

    // 0 to 100, or absent when the sizes are not known.
    std::optional<int> percent() const;
    bool operator==(const ModelLoadProgress&) const = default;
};

// Sent by a job before its turns so local clusters can be mapped to stored speakers.
struct SpeakerAssignmentPlan {
    std::string job_id{};
    std::int64_t dialog_id = 0;
    ProcessingKind kind = ProcessingKind::media_import;
    std::vector<TranscriptionResult> cluster_results{};
    std::vector<TranscriptionResult> unknown_results{};

    bool operator==(const SpeakerAssignmentPlan&) const = default;
};

// One transcribed turn of a job.
struct TranscribedTurnResult {
    std::string job_id{};
    std::int64_t dialog_id = 0;
    TranscriptionResult result{};
    std::optional<std::int64_t> file_index{};
    std::int64_t turn_index = 0;
    std::int64_t total_turns = 0;

    bool operator==(const TranscribedTurnResult&) const = default;
};

// One mono source of a media file to extract: an audio stream (by its container index, else by
// its position among the audio streams) and one of its channels, or all of them mixed down. The
// default plan is the first audio stream, mixed down.
struct AudioExtractionPlan {
    std::optional<std::int64_t> stream_index{};
    std::int64_t audio_ordinal = 0;
    // 0 the left channel, 1 the right one; absent: all channels mixed down.
    std::optional<std::int64_t> channel_index{};
    std::string label = "Audio 1";
    // "primary_downmix", "selected_stream", "independent_stereo" or "explicit_stream".
    std::string reason = "primary_downmix";

    bool operator==(const AudioExtractionPlan&) const = default;
};

// What the analysis of one imported media file gives back: its speaker turns as references into
// the kept temporary WAV file (no PCM), so the record stays small however long the file is.
struct MediaFileAnalysis {
    std::string media_path{};
    // As shown to the user: relative to the imported folder, forward slashes.
    std::string relative_path{};
    // Frames of the extracted audio / 16,000; 0.0 for a failed analysis.
    double duration_seconds = 0.0;
    std::vector<SpeakerTurn> turns{};
    std::vector<std::string> warnings{};
    std::optional<std::string> job_id{};
    // Kept only when there are turns; its owner removes it when the file is done with.
    std::optional<std::string> temporary_audio_path{};
    std::vector<SpeakerActivity> speaker_activities{};
    // "legacy", "pyannote-community-1", or "failed" for a failed analysis.
    std::string diarization_backend = "legacy";
    std::optional<std::string> diarization_model_revision{};

    bool operator==(const MediaFileAnalysis&) const = default;
};

// A recognition model and where it runs: the model id as the settings keep it, the device ("cpu"
// or "cuda"), the compute type and the CUDA device index. It tells one loaded model from another,
// and every recognition job is given one.
struct RecognitionModel {
    std::string model_size = std::string(DEFAULT_MODEL_SIZE);
    std::string device = std::string(DEFAULT_DEVICE);
    std::string compute_type = std::string(DEFAULT_COMPUTE_TYPE);
    int device_index = 0;

    bool operator==(const RecognitionModel&) const = default;
};

// Where one turn job's turn belongs: the kind and label of its events, the file's number within
// an import (from 1) and the turn's place among the file's turns.
struct TurnJobPlace {
    ProcessingKind kind = ProcessingKind::media_import;
    std::string label{};
    std::optional<std::int64_t> file_index{};
    std::int64_t turn_index = 1;
    std::int64_t total_turns = 1;

    bool operator==(const TurnJobPlace&) const = default;
};

// What a recognition job is given besides its audio, as it crosses to the worker that runs it:
// the model, the job's ids, the model path, whether its service can cancel it, the decoding
// threads it may use (absent: the engine's own choice), and the arguments of the jobs that take
// them (each job reads its own; the others keep their defaults).
struct RecognitionJobArguments {
    RecognitionModel model{};
    std::optional<std::string> job_id{};
    std::optional<std::int64_t> dialog_id{};
    std::optional<std::string> model_path{};
    bool cancellable = false;
    std::optional<int> decode_threads{};
    // The live attributed, attributed media and chunk jobs.
    std::string label{};
    std::optional<double> duration_seconds{};
    // The chunk job's windows.
    double core_seconds = 28.0;
    double context_seconds = 1.0;
    // The turn job.
    std::optional<TurnJobPlace> place{};
    // The preload job.
    std::string download_route = "auto";
    std::string download_profile = "maximum";

    bool operator==(const RecognitionJobArguments&) const = default;
};

// The facts about the voiceprint behind a speaker turn's results, which travel with them as
// their voiceprint quality map (to_json: every key in this order, null where absent) and which
// the store reads back from results and stored rows. Reading is lenient, since rows written by
// older versions lack keys or hold other kinds of values: a whole number may come as a fraction
// (cut toward zero), a text or a boolean; a number as a text; the flags as any value, counted by
// its truth; "is_confident_voiceprint" only as a JSON boolean. What does not read is absent (or
// the default).
struct SpeakerTurnQuality {
    std::int64_t duration_ms = 0;
    std::optional<std::int64_t> local_cluster_id{};
    bool has_voiceprint = false;
    std::int64_t voiceprint_window_count = 0;
    std::optional<double> speech_duration{};
    std::optional<std::string> merge_reason{};
    // Absent when the map has no boolean entry: the voiceprint then counts as confirmed.
    std::optional<bool> is_confident_voiceprint{};
    std::optional<std::string> diarization_backend{};
    std::optional<std::string> diarization_model_revision{};
    bool authoritative_local_cluster = false;

    bool operator==(const SpeakerTurnQuality&) const = default;
};

}  // namespace tindrel::core
