#pragma once

// The window's entry to cloud work: it makes sure a local dialog has its cloud dialog, opens
// transcription sessions, transcribes one piece of audio in one call, and asks the cloud for a
// summary of a whole dialog. Synchronous; shared by the four threads of the window's cloud pool.
// Every error of the API client leaves as a classified CloudProcessingError; after close() every
// call, and every request of a session still running, fails with CLOUD_SERVICE_CLOSED.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/cloud_api_client.h"
#include "cloud/dialog_mapping_store.h"
#include "cloud/transcription_session.h"
#include "core/records.h"

namespace tindrel::cloud {

inline constexpr double DEFAULT_SUMMARY_TIMEOUT_SECONDS = 180.0;
inline constexpr double MAX_SUMMARY_TIMEOUT_SECONDS = 900.0;

struct CloudSummary {
    std::string text{};
    std::string model{};
    std::string model_label{};
    std::string prompt_version{};
    std::int64_t source_utterance_count = 0;
    std::optional<std::string> id{};
    std::optional<std::string> dialog_id{};
    std::optional<double> completed_at{};

    bool operator==(const CloudSummary&) const = default;
};

struct CloudProcessingOptions {
    std::shared_ptr<CloudDialogMappingStore> mapping_store{};  // the data directory's file by default
    std::string account_key = "default";
    std::optional<double> poll_interval_seconds{};    // 0-60 s, default 1
    std::optional<double> poll_timeout_seconds{};     // 0.001-3600 s, default 300
    std::optional<double> summary_timeout_seconds{};  // 0.001-900 s, default the API client's configuration
    // For polling; the system's by default (a sleep that close() cuts short).
    std::function<void(double seconds)> sleep{};
    std::function<double()> monotonic{};
};

// The transcript a cloud summary reads: one block per non-blank utterance in time order,
// "[{start} | {speaker}]", a line feed and the text, blocks apart by an empty line.
struct FullTranscript {
    std::string text{};
    std::int64_t block_count = 0;
};
FullTranscript build_full_transcript(const std::vector<core::Utterance>& utterances);

// "live" for "live" and "live_batch", "media_file" for "media_file" and "media_import" (trimmed,
// any case); std::invalid_argument "Unsupported cloud transcription kind: '{kind}'" otherwise.
std::string session_kind(std::string_view kind);

class CloudProcessingService {
public:
    explicit CloudProcessingService(std::shared_ptr<CloudApiClient> api, CloudProcessingOptions options = {});
    ~CloudProcessingService();
    CloudProcessingService(const CloudProcessingService&) = delete;
    CloudProcessingService& operator=(const CloudProcessingService&) = delete;

    // The signed-in user's subject scopes the dialog map; std::invalid_argument
    // "account_key cannot be empty" for a blank one.
    std::string account_key() const;
    void set_account_key(std::string_view key);

    // The cloud dialog's id; created (once, also across threads) when not yet confirmed.
    std::string ensure_cloud_dialog(std::int64_t local_dialog_id, std::string_view dialog_title,
                                    std::optional<double> started_at = std::nullopt);
    std::unique_ptr<CloudTranscriptionSession> start_transcription(
        std::int64_t local_dialog_id, std::string_view dialog_title, std::string_view kind = "live",
        std::optional<std::string> language = std::nullopt, std::optional<double> started_at = std::nullopt);
    // One session for one piece of audio; a failed one is cancelled before the failure leaves.
    core::TranscriptionResult transcribe_audio(std::int64_t local_dialog_id, std::string_view dialog_title,
                                               const core::AudioBatch& audio, std::string_view kind = "live",
                                               std::optional<std::int64_t> sequence_no = std::nullopt,
                                               std::optional<std::string> language = std::nullopt);
    core::TranscriptionResult transcribe_audio(std::int64_t local_dialog_id, std::string_view dialog_title,
                                               const core::SpeakerTurn& audio, std::string_view kind = "live",
                                               std::optional<std::int64_t> sequence_no = std::nullopt,
                                               std::optional<std::string> language = std::nullopt);
    // The cloud's summary of the whole dialog; EMPTY_TRANSCRIPT before any request when it has no
    // text. A repeated request of the same account, dialog and payload carries the same
    // Idempotency-Key.
    CloudSummary summarize(std::int64_t local_dialog_id, std::string_view dialog_title,
                           const std::vector<core::Utterance>& utterances,
                           std::optional<std::string> language = std::nullopt,
                           std::optional<std::string> model_label = std::nullopt,
                           std::optional<std::string> prompt_version = std::nullopt);
    // Once: marks the service closed and closes the API client (aborting its requests in flight).
    void close();

private:
    struct Host;

    void refuse_if_closed() const;
    std::string ensure_cloud_dialog_of(const std::string& account, std::int64_t local_dialog_id,
                                       std::string_view dialog_title, std::optional<double> started_at);
    nlohmann::json request(std::string_view method, std::string_view path,
                           const std::optional<nlohmann::ordered_json>& body, const HeaderList& headers = {},
                           std::optional<double> timeout_seconds = std::nullopt);
    template <typename Audio>
    core::TranscriptionResult transcribe(std::int64_t local_dialog_id, std::string_view dialog_title,
                                         const Audio& audio, std::string_view kind,
                                         std::optional<std::int64_t> sequence_no,
                                         std::optional<std::string> language);

    std::shared_ptr<Host> host_;
    std::shared_ptr<CloudDialogMappingStore> mapping_store_;
    double poll_interval_seconds_;
    double poll_timeout_seconds_;
    double summary_timeout_seconds_;
    mutable std::mutex account_mutex_;
    std::string account_key_;
    std::recursive_mutex dialog_mutex_;  // across reserve, create and confirm of a cloud dialog
};

}  // namespace tindrel::cloud
