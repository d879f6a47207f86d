#pragma once

// One cloud transcription session: audio chunks go up one at a time (each prepared with its
// metadata, PUT as a WAV file to a presigned URL of the service's storage, and completed with its
// checksum), then the session is finished, polled until the service has processed every chunk,
// and one result per chunk comes back, mapped onto the audio that was sent. All chunks of a
// session share one series of sequence numbers, whatever their source or device, and a chunk's
// id depends only on the session and its number, so a repeated preparation names the same chunk.
//
// The session lock is held across each whole submission, finish and cancel, network included:
// one session does one thing at a time. Different sessions run in parallel.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/cloud_api_client.h"
#include "cloud/cloud_wav.h"
#include "core/records.h"

namespace tindrel::cloud {

inline constexpr double DEFAULT_POLL_INTERVAL_SECONDS = 1.0;
inline constexpr double MAX_POLL_INTERVAL_SECONDS = 60.0;
inline constexpr double DEFAULT_POLL_TIMEOUT_SECONDS = 300.0;
inline constexpr double MIN_POLL_TIMEOUT_SECONDS = 0.001;
inline constexpr double MAX_POLL_TIMEOUT_SECONDS = 3600.0;
inline constexpr const char* TERMINAL_SESSION_STATES[] = {"completed", "failed", "cancelled"};

// What a session needs of its service. Both calls fail only with CloudProcessingError, and with
// CLOUD_SERVICE_CLOSED once the service is closed.
class CloudSessionHost {
public:
    virtual ~CloudSessionHost() = default;
    // `sent`: work to do once the request has gone out, while the answer is awaited.
    virtual nlohmann::json request(std::string_view method, std::string_view path,
                                   const std::optional<nlohmann::ordered_json>& body,
                                   const std::function<void()>& sent) = 0;
    nlohmann::json request(std::string_view method, std::string_view path,
                           const std::optional<nlohmann::ordered_json>& body) {
        return request(method, path, body, {});
    }
    // `written`: how many leading bytes of `data` are written so far (they may still be coming);
    // `sent`: work to do once all of them have gone out, while the storage's answer is awaited.
    virtual void upload(std::string_view url, std::string_view data, const HeaderList& headers,
                        const std::function<std::size_t()>& written, const std::function<void()>& sent) = 0;
    virtual void sleep(double seconds) = 0;
    virtual double monotonic() = 0;
};

// One uploaded chunk.
struct CloudUploadedChunk {
    std::string session_id{};
    std::string chunk_id{};
    std::int64_t sequence_no = 0;
    std::string sha256{};
    std::int64_t size_bytes = 0;

    bool operator==(const CloudUploadedChunk&) const = default;
};

// The chunk id: the version-5 UUID of "tindrel:audio-chunk:{sequence}" in the session's UUID.
std::string cloud_chunk_id(std::string_view session_id, std::int64_t sequence_no);

class CloudTranscriptionSession {
public:
    // The ids must be UUIDs (INVALID_CLOUD_RESPONSE otherwise); poll interval 0-60 s and time-out
    // 0.001-3600 s, else their defaults.
    CloudTranscriptionSession(std::shared_ptr<CloudSessionHost> host, std::string_view session_id,
                              std::string_view cloud_dialog_id, std::string kind,
                              std::optional<double> poll_interval_seconds = std::nullopt,
                              std::optional<double> poll_timeout_seconds = std::nullopt);
    CloudTranscriptionSession(const CloudTranscriptionSession&) = delete;
    CloudTranscriptionSession& operator=(const CloudTranscriptionSession&) = delete;

    const std::string& session_id() const { return session_id_; }
    const std::string& cloud_dialog_id() const { return cloud_dialog_id_; }
    const std::string& kind() const { return kind_; }

    // Uploads one batch or turn under the next free sequence number, or the one asked for
    // (std::invalid_argument "sequence_no must be a non-negative integer" below 0). A failed
    // submission releases its number (an automatic one is used again by the next submission) and
    // leaves the session usable.
    CloudUploadedChunk submit_audio(const core::AudioBatch& audio,
                                    std::optional<std::int64_t> sequence_no = std::nullopt);
    CloudUploadedChunk submit_audio(const core::SpeakerTurn& audio,
                                    std::optional<std::int64_t> sequence_no = std::nullopt);

    // Closes the session for chunks, waits for the service and returns one result per uploaded
    // chunk in sequence order. After a success the same list again, without a request.
    std::vector<core::TranscriptionResult> finish(std::optional<double> timeout_seconds = std::nullopt);

    // Closes the session and asks the service to cancel it (nothing after a successful finish).
    void cancel();
    void cancel_best_effort() noexcept;

private:
    // What a result needs of the audio it belongs to (never its samples).
    struct UploadedAudio {
        std::int64_t sequence_no = 0;
        core::Source source = core::Source::self;
        double started_at = 0.0;
        double ended_at = 0.0;
        std::optional<std::string> device_name{};
        std::optional<core::Voiceprint> speaker_voiceprint{};
        std::optional<core::Voiceprint> clustering_voiceprint{};
        std::optional<std::int64_t> local_cluster_id{};
    };

    template <typename Audio>
    CloudUploadedChunk submit_any(const Audio& audio, std::optional<std::int64_t> sequence_no);
    CloudUploadedChunk submit(const UploadedAudio& audio, int sample_rate,
                              const std::function<CloudWav()>& make_wav,
                              std::optional<std::int64_t> sequence_no);
    std::pair<std::int64_t, bool> reserve_sequence(std::optional<std::int64_t> requested);
    void release_failed_sequence(std::int64_t sequence_no, bool automatic);
    nlohmann::json wait_until_terminal(nlohmann::json status, std::optional<double> timeout_seconds);
    core::TranscriptionResult transcription_result(const nlohmann::json* item,
                                                   const UploadedAudio& audio) const;
    std::string path(std::string_view suffix) const;

    std::shared_ptr<CloudSessionHost> host_;
    std::string session_id_;
    std::string cloud_dialog_id_;
    std::string kind_;
    double poll_interval_seconds_;
    double poll_timeout_seconds_;

    std::recursive_mutex mutex_;
    std::int64_t next_sequence_ = 0;
    std::set<std::int64_t> used_sequences_;
    std::map<std::int64_t, UploadedAudio> uploaded_;
    bool closed_ = false;
    std::optional<std::vector<core::TranscriptionResult>> results_;
};

}  // namespace tindrel::cloud
