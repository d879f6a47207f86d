#pragma once

// The recognition jobs that the transcription service runs in its worker processes, and the
// events with which every job reports. Jobs take plain values and return plain records; they
// never touch the window or the store. A job that fails throws; cancellation is a
// core::CancelledError.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/records.h"

namespace tindrel::recognition {

// What a job puts on the service's event queue.
using RecognitionEvent = std::variant<core::ProcessingProgress, core::SpeakerAssignmentPlan,
                                      core::TranscribedTurnResult, core::ModelLoadProgress>;
// Puts one event; a sink that throws is ignored by the jobs.
using EventSink = std::function<void(const RecognitionEvent&)>;
// True once the job is cancelled; a check that throws counts as not cancelled.
using CancellationCheck = std::function<bool()>;

// The values every job is given besides its audio.
struct RecognitionJobContext {
    core::RecognitionModel model{};
    std::optional<std::string> job_id{};
    std::optional<std::int64_t> dialog_id{};
    EventSink events{};
    std::optional<std::filesystem::path> model_path{};
    CancellationCheck cancelled{};
    // The decoding threads the job may use: its service's share of the cores. Absent: the
    // engine's own choice.
    std::optional<int> decode_threads{};
};

// A "self" batch gives one result, a "remote" batch one per speaker turn.
using BatchTranscription = std::variant<core::TranscriptionResult, std::vector<core::TranscriptionResult>>;

BatchTranscription transcribe_batch(const core::AudioBatch& batch, const RecognitionJobContext& context);

// Cuts a "remote" live batch into speaker turns without recognising them.
std::vector<core::SpeakerTurn> analyze_batch_job(const core::AudioBatch& batch, const RecognitionJobContext& context);

using TurnJobPlace = core::TurnJobPlace;

// One imported media turn.
core::TranscriptionResult transcribe_turn_job(const core::SpeakerTurn& turn, const TurnJobPlace& place,
                                              const RecognitionJobContext& context);

// Recognised once as a whole and attributed to the turns (all reference one audio file).
std::vector<core::TranscriptionResult> transcribe_attributed_media_job(
    const std::vector<core::SpeakerTurn>& turns, const std::string& label,
    std::optional<double> duration_seconds, const RecognitionJobContext& context);

std::vector<core::TranscriptionResult> transcribe_attributed_chunks_job(
    const std::vector<core::SpeakerTurn>& turns, const std::string& label,
    std::optional<double> duration_seconds, double core_seconds, double context_seconds,
    const RecognitionJobContext& context);

std::vector<core::TranscriptionResult> transcribe_live_attributed_job(
    const core::AudioBatch& batch, const std::vector<core::SpeakerTurn>& turns, const std::string& label,
    const RecognitionJobContext& context);

// One text-less result per remote turn with a cluster and a voiceprint (or a pyannote turn), the
// input of the store's speaker plan.
std::vector<core::TranscriptionResult> turns_to_assignment_results(const std::vector<core::SpeakerTurn>& turns);

}  // namespace tindrel::recognition
