#pragma once

// The cloud service on the loopback interface for tests and benchmarks: cpp-httplib on
// 127.0.0.1, the REST API on one port and the presigned upload storage on another.
//   GET  /v1/me                                                     the account profile
//   POST /v1/dialogs                                                create a dialog (its id chosen by the
//   client) POST /v1/transcription/sessions                                 open a session POST
//   /v1/transcription/sessions/{id}/chunks:prepare             a chunk's upload URL and headers PUT
//   {upload}/upload/{chunk}?X-Signature=...                    storage: checks the signature and the
//   prescribed
//                                                                   headers, records any Authorization,
//                                                                   hashes the bytes
//   POST /v1/transcription/sessions/{id}/chunks/{chunk}:complete-upload   checks digest and size against the
//   upload POST /v1/transcription/sessions/{id}:finish, GET .../{id}, GET .../{id}/results, POST
//   .../{id}:cancel POST /v1/dialogs/{id}/summary-jobs                              a summary
// Every call can be made to fail, stall or redirect; every request is recorded.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tindrel::testing {

// One way a call misbehaves, for its next `count` requests (every request when negative).
struct FakeCloudFault {
    int status = 0;  // answer this status with `body` (a JSON text, or raw when not JSON)
    std::string body{};
    std::string content_type = "application/json";
    int count = 1;
    bool stall = false;                        // accept and never answer (until the fake stops)
    std::optional<std::string> redirect_to{};  // a 302 to this location
    // The call is carried out, then its answer replaced by this status and body (a lost answer).
    bool lost_answer = false;
};

struct FakeCloudRequest {
    std::string method{};
    std::string path{};
    std::optional<std::string> authorization{};
    std::optional<std::string> idempotency_key{};
    std::optional<std::string> content_type{};
    std::optional<std::string> user_agent{};
    std::string body{};
};

struct FakeUpload {
    std::string chunk_id{};
    std::string sha256{};
    std::int64_t size = 0;
    bool had_authorization = false;
    bool had_user_agent = false;
    bool signature_valid = false;
    bool headers_valid = false;
    std::string body{};  // kept only while keep_upload_bodies() is on
};

struct FakeChunk {
    std::string session_id{};
    std::string chunk_id{};
    std::int64_t sequence_no = 0;
    nlohmann::json metadata{};
    bool uploaded = false;
    bool completed = false;
};

// How a session ends after finish.
struct FakeSessionScript {
    int polls_before_terminal = 0;  // polls that still answer "processing"
    std::string final_state = "completed";
    bool never_terminal = false;
    nlohmann::json extra = nlohmann::json::object();  // merged into the terminal status
};

class FakeCloudApi {
public:
    FakeCloudApi();
    ~FakeCloudApi();
    FakeCloudApi(const FakeCloudApi&) = delete;
    FakeCloudApi& operator=(const FakeCloudApi&) = delete;

    // "http://127.0.0.1:{port}"
    std::string base_url() const;
    std::string upload_base_url() const;
    int upload_port() const;

    // Bearer tokens the API accepts (all requests need one once a validator is set).
    void set_token_validator(std::function<bool(const std::string& token)> valid);
    // Calls: "me", "create_dialog", "create_session", "prepare", "upload", "complete", "finish",
    // "poll", "results", "cancel", "summary".
    void set_fault(const std::string& call, FakeCloudFault fault);
    void clear_faults();
    void set_session_script(FakeSessionScript script);
    // The answer of the results call, made from the session's chunks (the default: one item per
    // completed chunk, text "chunk {n}").
    void set_results(std::function<nlohmann::json(const std::vector<FakeChunk>&)> make);
    // The answer of prepare, changed after it is made (a wrong id, odd headers).
    void set_prepare_answer(std::function<void(nlohmann::json& answer)> change);
    // The answer of create dialog (the default echoes the id).
    void set_dialog_answer(std::function<nlohmann::json(const nlohmann::json& request)> make);
    void set_summary_answer(nlohmann::json answer);
    void set_profile(nlohmann::json profile);
    // The secret of the upload signatures and the upload header's token (random by default), so
    // a benchmark can derive upload URLs itself; the signature of a chunk under a secret.
    void set_upload_secrets(const std::string& signing_secret, const std::string& upload_token);
    static std::string signature_for(const std::string& signing_secret, const std::string& chunk_id);
    // Keep the bytes of uploads (off by default, so hours of audio cost no memory).
    void keep_upload_bodies(bool keep);
    // Let a repeated prepare of a completed chunk answer CHUNK_UPLOAD_ALREADY_COMPLETED.
    void report_completed_chunks(bool report);

    std::vector<FakeCloudRequest> requests() const;
    int count(const std::string& call) const;
    std::vector<FakeUpload> uploads() const;
    std::vector<FakeChunk> chunks() const;
    std::vector<nlohmann::json> created_dialogs() const;
    // Secrets it handed out: upload signatures and upload header values.
    std::vector<std::string> secrets() const;
    // Completions whose digest or size did not match the uploaded bytes.
    int mismatches() const;
    // Chunks whose completion matched their upload.
    int completed_chunks() const;
    void clear_requests();
    // Ends every stalled request.
    void release_stalls();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tindrel::testing
