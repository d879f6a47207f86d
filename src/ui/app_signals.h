#pragma once

// The window's signal hub: one signal per kind of background completion. Capture threads, pool
// threads and the completions of recognition and analysis jobs hand their outcome to the window
// only by emitting one of these; connected with Qt's automatic type, the slot runs on the
// window's thread (queued when emitted elsewhere, at once when emitted there), in emission order.
// Payloads are plain values; the slot checks them against the window's current state. A cloud
// error crosses threads as a CloudFailure value, never as an exception object.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <QObject>

#include <nlohmann/json.hpp>

#include "audio/live_session.h"
#include "cloud/auth_records.h"
#include "core/records.h"
#include "recognition/runtime.h"
#include "summaries/summary_records.h"
#include "ui/processing/media_import_records.h"
#include "ui/window_records.h"

namespace tindrel::ui {

// What a recognition job gives: one result, or one per turn.
using TranscriptionOutput = std::variant<core::TranscriptionResult, std::vector<core::TranscriptionResult>>;
using SpeakerTurns = std::vector<core::SpeakerTurn>;
using TranscriptionResults = std::vector<core::TranscriptionResult>;
using OptionalText = std::optional<std::string>;
using OptionalDialogId = std::optional<std::int64_t>;
using OptionalResults = std::optional<TranscriptionResults>;
using OptionalFlag = std::optional<bool>;
// A summary job's report carries its job id; a model download's is bare. The empty form is a
// payload of neither kind, which the slot ignores.
using SummaryJobProgress = std::pair<std::string, summaries::SummaryProgress>;
using SummaryProgressPayload = std::variant<std::monostate, summaries::SummaryProgress, SummaryJobProgress>;
// A sign-in's outcome: the session, absent when a restore found none or a sign-out finished.
using OptionalAuthSession = std::optional<cloud::AuthSession>;
// The audio of a cloud recognition call: one live batch, or a sequence of turns.
using CloudAudio = std::variant<core::AudioBatch, std::vector<core::SpeakerTurn>>;
// An import turn's key; absent for live calls.
using OptionalTurnKey = std::optional<TurnKey>;

class AppSignals : public QObject {
    Q_OBJECT

public:
    explicit AppSignals(QObject* parent = nullptr);

Q_SIGNALS:
    // Live capture (capture threads).
    void batch_ready(const tindrel::audio::LiveBatchEnvelope& envelope);
    void activity_changed(const tindrel::core::ActivityUpdate& update);
    // English status lines of the capture backend (capture and device-watch threads).
    void status_changed(const std::string& message);
    // The capture-stop thread, once the backend's stop returned; error absent on success.
    void live_capture_stopped(const std::string& session_id, const tindrel::ui::OptionalText& error);

    // Recognition and live analysis (the services' result thread; some from the window).
    void transcription_ready(const tindrel::ui::TranscriptionOutput& output,
                             const tindrel::ui::OptionalDialogId& dialog_id, const std::string& job_id);
    void transcription_failed(const std::string& message);
    void processing_failed(const std::string& job_id, const std::string& message);
    void live_analysis_ready(const tindrel::ui::SpeakerTurns& turns,
                             const tindrel::ui::OptionalDialogId& dialog_id, const std::string& job_id);
    void live_attributed_ready(const std::string& job_id, const tindrel::ui::OptionalResults& results,
                               const tindrel::ui::OptionalText& error);

    // Media file analyses (the media import service's thread; a failed submission from the window).
    void media_analysis_ready(const tindrel::ui::MediaImportQueueItem& item,
                              const tindrel::core::MediaFileAnalysis& analysis);
    void media_import_failed(const tindrel::ui::MediaImportQueueItem& item, const std::string& message);

    // Import turns; `cancelled` is absent in the forms sent when a submission fails.
    void media_turn_ready(const tindrel::ui::TurnKey& key, std::int64_t generation,
                          const tindrel::ui::TranscriptionOutput& output);
    void media_turn_failed(const tindrel::ui::TurnKey& key, std::int64_t generation,
                           const std::string& message, bool memory_failure,
                           const tindrel::ui::OptionalFlag& cancelled);

    // Recognition model loading (result thread, installer thread).
    void model_load_ready(std::int64_t generation, const tindrel::ui::ModelKey& key,
                          const tindrel::recognition::WhisperRuntime& runtime);
    void model_load_failed(std::int64_t generation, const tindrel::ui::ModelKey& key,
                           const std::string& message);
    void model_load_progress(const tindrel::core::ModelLoadProgress& progress);
    void parakeet_install_ready(std::int64_t generation, const std::string& model,
                                const tindrel::recognition::WhisperRuntime& runtime,
                                const tindrel::ui::ModelKey& key, const std::string& model_path);

    // Summaries (summary thread, cloud pool; the model pull's end is emitted on the window thread).
    void summary_ready(const std::string& job_id, std::int64_t dialog_id, const std::string& model_name,
                       const std::string& model_label, const std::string& summary_text,
                       std::int64_t source_utterance_count, double created_at, double completed_at);
    void summary_failed(const std::string& job_id, const std::string& message);
    // A cloud job's failure: the classified cloud error and the marker true.
    void summary_failed(const std::string& job_id, const tindrel::ui::CloudFailure& error, bool cloud);
    void summary_progress(const tindrel::ui::SummaryProgressPayload& payload);
    void summary_model_ready(const std::string& model_label);
    void summary_model_failed(const std::string& message);

    // The cloud account (cloud pool). `prompt_switch` is true for an interactive sign-in.
    void auth_completed(const tindrel::ui::OptionalAuthSession& session, bool prompt_switch);
    void auth_failed(const tindrel::ui::CloudFailure& error, bool prompt_switch);
    // The profile answer of the sign-in generation and subject it was asked for.
    void cloud_profile_loaded(std::int64_t generation, const std::string& subject, const nlohmann::json& profile);
    void cloud_profile_failed(std::int64_t generation, const std::string& subject,
                              const tindrel::ui::CloudFailure& error);

    // Cloud recognition (cloud pool; a refused submission from the window). `context` is
    // "live_self", "live_attributed" or "media_turn"; `kind` the session kind passed on.
    void cloud_transcription_ready(const std::string& context, const tindrel::ui::TranscriptionOutput& output,
                                   std::int64_t dialog_id, const std::string& job_id,
                                   const tindrel::ui::OptionalTurnKey& key);
    void cloud_transcription_failed(const std::string& context, const tindrel::ui::CloudFailure& error,
                                    std::int64_t dialog_id, const std::string& job_id,
                                    const tindrel::ui::CloudAudio& audio, const std::string& kind,
                                    const tindrel::ui::OptionalTurnKey& key);
};

}  // namespace tindrel::ui
