/*
 * Plays a cloud transcription service on two loopback HTTP servers, one for the API and one for
 * storage, each listening on its own thread. Handlers pass through admit, which records the
 * request, checks the token and applies any planned fault before the normal answer is made. A
 * chunk is prepared with a signed storage address, uploaded and hashed there, then completed by
 * comparing digest and size; finish and poll report the session's state, and results lists the
 * completed chunks. One mutex guards the state shared by the handlers and the test's setters and
 * getters, and callbacks set by a test run while it is held.
 */
#include "support/fake_cloud_api.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/logging.h"

namespace tindrel::testing {

namespace {

// Writes the high half of a byte first, in lower case, so 0xAF becomes "af". Digests and
// signatures are compared as plain strings, so the other side has to use lower case as well.
std::string hex(const unsigned char* bytes, std::size_t length) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < length; ++i) {
        out.push_back(HEX[bytes[i] >> 4]);
        out.push_back(HEX[bytes[i] & 0x0f]);
    }
    return out;
}

// The argument counts bytes, not characters: 12 gives a string of 24.
std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    RAND_bytes(raw.data(), static_cast<int>(bytes));
    return hex(raw.data(), raw.size());
}

// Sixteen bytes give 32 digits, cut into groups of 8, 4, 4, 4 and 12. Index 12 is the first digit
// of the third group, where a UUID carries its version, here 4.
std::string random_uuid() {
    std::string digits = random_hex(16);
    digits[12] = '4';
    return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" +
           digits.substr(16, 4) + "-" + digits.substr(20);
}

// Leaves the target unset when the header is absent, so a test can tell a missing header from an
// empty one; the returned string is empty in both cases.
std::string optional_header(const httplib::Request& request, const char* name,
                            std::optional<std::string>& out) {
    if (request.has_header(name)) out = request.get_header_value(name);
    return out.value_or("");
}

// A lost answer of the call being handled on this thread, applied once its handler has run.
thread_local std::optional<FakeCloudFault> pending_answer;

// Runs as the post-routing handler on the thread that handled the request, which is how it finds
// the answer that admit left in the thread-local slot. The handler has changed the state by then;
// only what the client sees is swapped.
void replace_lost_answer(const httplib::Request&, httplib::Response& response) {
    if (!pending_answer) return;
    response.status = pending_answer->status;
    response.set_content(pending_answer->body, pending_answer->content_type);
    // The length of the answer that was replaced has already been set by now.
    response.headers.erase("Content-Length");
    response.set_header("Content-Length", std::to_string(pending_answer->body.size()));
    // The server's worker threads serve many requests, so an answer left here would replace that
    // of an unrelated later call.
    pending_answer.reset();
}

}  // namespace

// Both servers work on this one object, so a prepare on the API side and an upload on the storage
// side see the same chunks and secrets.
struct FakeCloudApi::Impl {
    httplib::Server api;
    httplib::Server storage;
    std::thread api_thread;
    std::thread storage_thread;
    int api_port = 0;
    int storage_port = 0;
    std::string signing_secret = random_hex(16);
    std::string upload_token = "upload-" + random_hex(12);

    mutable std::mutex mutex;
    std::condition_variable stall_released;
    bool stopping = false;
    // Counts the releases. A stalled call remembers the number it started with and waits for a
    // different one, so a release ends the stalls of that moment and leaves later ones waiting.
    int stall_generation = 0;

    std::function<bool(const std::string&)> token_valid;
    std::map<std::string, FakeCloudFault> faults;
    FakeSessionScript script;
    std::function<nlohmann::json(const std::vector<FakeChunk>&)> make_results;
    std::function<void(nlohmann::json&)> change_prepare;
    std::function<nlohmann::json(const nlohmann::json&)> make_dialog_answer;
    nlohmann::json summary_answer = {{"text", "## Итоги\nГотово."}, {"model", "cloud-model"}};
    nlohmann::json profile = {{"claims", {{"preferred_username", "tester"}}},
                              {"usage", {{"tokens_remaining", 1000}}}};
    bool keep_bodies = false;
    bool report_completed = false;

    std::vector<FakeCloudRequest> requests;
    std::map<std::string, int> counts;
    std::vector<FakeUpload> uploads;
    std::map<std::string, FakeChunk> chunks;  // by chunk id
    std::map<std::string, int> polls;         // by session id
    std::vector<nlohmann::json> dialogs;
    std::vector<std::string> secrets;
    int mismatches = 0;

    // Reads the secret, which set_upload_secrets can replace, so the caller must hold the mutex.
    std::string signature_of(const std::string& chunk_id) const {
        return FakeCloudApi::signature_for(signing_secret, chunk_id);
    }

    // The lock is held. False when the call was answered by a fault (or a stall that ended).
    bool admit(const std::string& call, const httplib::Request& request, httplib::Response& response,
               std::unique_lock<std::mutex>& lock) {
        pending_answer.reset();
        FakeCloudRequest seen{.method = request.method, .path = request.path, .body = request.body};
        optional_header(request, "Authorization", seen.authorization);
        optional_header(request, "Idempotency-Key", seen.idempotency_key);
        optional_header(request, "Content-Type", seen.content_type);
        optional_header(request, "User-Agent", seen.user_agent);
        // Recorded and counted before the token and fault checks, so refused, stalled and
        // redirected calls show up in requests() and count() too.
        requests.push_back(seen);
        ++counts[call];
        if (token_valid && call != "upload") {  // the storage trusts its signature, never a bearer token
            const std::string authorization = seen.authorization.value_or("");
            // The prefix "Bearer " is seven characters long, so substr(7) is the bare token. The
            // validator runs under the mutex, which is not recursive: calling back into this
            // object from it would deadlock.
            if (!authorization.starts_with("Bearer ") || !token_valid(authorization.substr(7))) {
                response.status = 401;
                response.set_content(R"({"code":"TOKEN_EXPIRED","message":"The access token has expired"})",
                                     "application/json");
                return false;
            }
        }
        // Looked up after the token check, so a call refused with 401 does not use up one of a
        // fault's planned occurrences.
        const auto found = faults.find(call);
        if (found == faults.end()) return true;
        // A copy, because the next line may erase the entry, and a stall gives up the lock while
        // other threads may change the map.
        FakeCloudFault fault = found->second;
        // A positive count is the number of calls still to be hit: 2 goes to 1, then to 0, and the
        // entry is removed. A count of zero or less is not touched, so that fault stays until it
        // is replaced or cleared.
        if (found->second.count > 0 && --found->second.count == 0) faults.erase(found);
        // Returns true so that the handler does its work and changes the state; the client then
        // gets the fault's answer instead. This is the case where the server has acted but the
        // caller does not learn of it.
        if (fault.lost_answer) {
            pending_answer = fault;
            return true;
        }
        if (fault.stall) {
            const int generation = stall_generation;
            // Waiting releases the mutex, so other calls and the test's own setters go on during a
            // stall. The predicate also covers spurious wake-ups, and the stopping flag lets the
            // destructor end the wait.
            stall_released.wait(lock, [&] { return stopping || stall_generation != generation; });
            response.status = 503;
            return false;
        }
        if (fault.redirect_to) {
            response.status = 302;
            response.set_header("Location", *fault.redirect_to);
            return false;
        }
        response.status = fault.status;
        response.set_content(fault.body, fault.content_type);
        return false;
    }

    static void answer(httplib::Response& response, int status, const nlohmann::json& body) {
        response.status = status;
        response.set_content(body.dump(), "application/json");
    }

    // The map is ordered by chunk id, which says nothing about the order of the audio, so the
    // copies are sorted by sequence number.
    std::vector<FakeChunk> chunks_of(const std::string& session) const {
        std::vector<FakeChunk> found;
        for (const auto& [id, chunk] : chunks)
            if (chunk.session_id == session) found.push_back(chunk);
        std::sort(found.begin(), found.end(),
                  [](const FakeChunk& a, const FakeChunk& b) { return a.sequence_no < b.sequence_no; });
        return found;
    }

    // With three chunks prepared and two completed, a running session reports 2 accepted and 0
    // completed, a terminal one 2 and 2. The script's extra fields are merged last and only in the
    // terminal state, so they can override any field set here.
    nlohmann::json status_of(const std::string& session, bool terminal) const {
        nlohmann::json status = {{"id", session}, {"state", terminal ? script.final_state : "processing"}};
        int completed = 0;
        for (const FakeChunk& chunk : chunks_of(session)) completed += chunk.completed ? 1 : 0;
        status["accepted_chunks"] = completed;
        status["completed_chunks"] = terminal ? completed : 0;
        if (terminal) status.update(script.extra);
        return status;
    }

    // The id pattern admits neither a colon nor a slash and has to match the whole path, so the
    // plain session route cannot catch the paths ending in :finish, :cancel or /results.
    void routes() {
        api.set_post_routing_handler(replace_lost_answer);
        storage.set_post_routing_handler(replace_lost_answer);
        api.Get("/v1/me", [this](const httplib::Request& request, httplib::Response& response) {
            std::unique_lock lock(mutex);
            if (admit("me", request, response, lock)) answer(response, 200, profile);
        });
        api.Post("/v1/dialogs", [this](const httplib::Request& request, httplib::Response& response) {
            std::unique_lock lock(mutex);
            if (!admit("create_dialog", request, response, lock)) return;
            const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
            dialogs.push_back(body);
            answer(
                response, 201,
                make_dialog_answer ? make_dialog_answer(body) : nlohmann::json{{"id", body.value("id", "")}});
        });
        api.Post("/v1/transcription/sessions",
                 [this](const httplib::Request& request, httplib::Response& response) {
                     std::unique_lock lock(mutex);
                     if (!admit("create_session", request, response, lock)) return;
                     answer(response, 201, {{"id", random_uuid()}, {"state", "open"}});
                 });
        api.Post(R"(/v1/transcription/sessions/([0-9a-f-]+)/chunks:prepare)", [this](const httplib::Request&
                                                                                         request,
                                                                                     httplib::Response&
                                                                                         response) {
            std::unique_lock lock(mutex);
            if (!admit("prepare", request, response, lock)) return;
            const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
            const std::string chunk_id = body.value("id", "");
            // The conflict is reported only when a test has asked for it. Otherwise preparing a
            // known chunk again starts its record over.
            if (report_completed && chunks.contains(chunk_id) && chunks[chunk_id].completed) {
                return answer(response, 409,
                              {{"code", "CHUNK_UPLOAD_ALREADY_COMPLETED"}, {"message", "done"}});
            }
            chunks[chunk_id] = FakeChunk{request.matches[1], chunk_id, body.value("sequence_no", -1), body};
            const std::string signature = signature_of(chunk_id);
            // Stored at each prepare, so secrets() holds the token once per prepared chunk,
            // repeats included.
            secrets.push_back(signature);
            secrets.push_back(upload_token);
            nlohmann::json prepared = {
                {"chunk", {{"id", chunk_id}, {"sequence_no", body.value("sequence_no", -1)}}},
                {"upload_url", "http://127.0.0.1:" + std::to_string(storage_port) + "/upload/" + chunk_id +
                                   "?X-Expires=600&X-Signature=" + signature},
                {"headers", {{"Content-Type", "audio/wav"}, {"X-Upload-Token", upload_token}}}};
            // Applied to the finished answer, so a test can alter any part of it, the address and
            // headers included, while the stored chunk and secrets keep the original values.
            if (change_prepare) change_prepare(prepared);
            answer(response, 200, prepared);
        });
        api.Post(R"(/v1/transcription/sessions/([0-9a-f-]+)/chunks/([0-9a-f-]+):complete-upload)",
                 [this](const httplib::Request& request, httplib::Response& response) {
                     std::unique_lock lock(mutex);
                     if (!admit("complete", request, response, lock)) return;
                     const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
                     const std::string chunk_id = request.matches[2];
                     const FakeUpload* upload = nullptr;
                     // Runs to the end without a break, so the latest upload of a chunk is the one
                     // compared when it was sent more than once.
                     for (const FakeUpload& candidate : uploads)
                         if (candidate.chunk_id == chunk_id) upload = &candidate;
                     // A missing digest or size falls back to "" or -1, which no recorded upload
                     // can match. The default is cast to 64 bits because its type decides how the
                     // size is read.
                     if (upload == nullptr || body.value("sha256", "") != upload->sha256 ||
                         body.value("size_bytes", static_cast<std::int64_t>(-1)) != upload->size) {
                         ++mismatches;
                         return answer(response, 409,
                                       {{"code", "CHUNK_CHECKSUM_MISMATCH"}, {"message", "digest differs"}});
                     }
                     chunks[chunk_id].completed = true;
                     answer(response, 200, {{"id", chunk_id}, {"state", "uploaded"}});
                 });
        api.Post(R"(/v1/transcription/sessions/([0-9a-f-]+):finish)",
                 [this](const httplib::Request& request, httplib::Response& response) {
                     std::unique_lock lock(mutex);
                     if (!admit("finish", request, response, lock)) return;
                     const std::string session = request.matches[1];
                     // Polls are counted from the latest finish, so finishing again starts the
                     // wait over. The answer to finish is itself terminal only when the script
                     // asks for zero polls.
                     polls[session] = 0;
                     answer(response, 200,
                            status_of(session, !script.never_terminal && script.polls_before_terminal == 0));
                 });
        api.Post(R"(/v1/transcription/sessions/([0-9a-f-]+):cancel)",
                 [this](const httplib::Request& request, httplib::Response& response) {
                     std::unique_lock lock(mutex);
                     if (admit("cancel", request, response, lock))
                         answer(response, 200, {{"state", "cancelled"}});
                 });
        api.Get(R"(/v1/transcription/sessions/([0-9a-f-]+)/results)",
                [this](const httplib::Request& request, httplib::Response& response) {
                    std::unique_lock lock(mutex);
                    if (!admit("results", request, response, lock)) return;
                    // A results callback gets every chunk of the session, completed or not; the
                    // built-in answer skips those that are not completed.
                    const std::vector<FakeChunk> found = chunks_of(request.matches[1]);
                    if (make_results) return answer(response, 200, make_results(found));
                    nlohmann::json items = nlohmann::json::array();
                    for (const FakeChunk& chunk : found) {
                        if (!chunk.completed) continue;
                        items.push_back({{"sequence_no", chunk.sequence_no},
                                         {"text", "chunk " + std::to_string(chunk.sequence_no)},
                                         {"language", "ru"},
                                         {"language_probability", 0.93},
                                         {"source", chunk.metadata.value("source", "self")},
                                         {"started_at", chunk.metadata.value("audio_started_at", "")},
                                         {"ended_at", chunk.metadata.value("audio_ended_at", "")}});
                    }
                    answer(response, 200, {{"items", items}});
                });
        api.Get(R"(/v1/transcription/sessions/([0-9a-f-]+))", [this](const httplib::Request& request,
                                                                     httplib::Response& response) {
            std::unique_lock lock(mutex);
            if (!admit("poll", request, response, lock)) return;
            const std::string session = request.matches[1];
            // The current poll is included: with polls_before_terminal at 2, the first poll
            // answers "processing" and the second the final state.
            const int seen = ++polls[session];
            answer(response, 200,
                   status_of(session, !script.never_terminal && seen >= script.polls_before_terminal));
        });
        api.Post(R"(/v1/dialogs/([0-9a-f-]+)/summary-jobs)",
                 [this](const httplib::Request& request, httplib::Response& response) {
                     std::unique_lock lock(mutex);
                     if (admit("summary", request, response, lock)) answer(response, 200, summary_answer);
                 });

        // The content reader hands the body over in pieces, so a long recording is hashed as it
        // arrives and kept in memory only when a test has asked for bodies.
        storage.Put(R"(/upload/([0-9a-f-]+))", [this](const httplib::Request& request,
                                                      httplib::Response& response,
                                                      const httplib::ContentReader& reader) {
            FakeUpload upload{.chunk_id = request.matches[1]};
            EVP_MD_CTX* digest = EVP_MD_CTX_new();
            EVP_DigestInit_ex(digest, EVP_sha256(), nullptr);
            std::string kept;
            bool keep = false;
            {
                std::unique_lock lock(mutex);
                // Read once under the lock, because the body below arrives without it and the
                // setting may change meanwhile.
                keep = keep_bodies;
                // The braces end the lock before the body is read, so a slow upload does not block
                // the API calls. A call answered by a fault leaves here with its body unread, and
                // the digest context has to be freed by hand.
                if (!admit("upload", request, response, lock)) {
                    EVP_MD_CTX_free(digest);
                    return;
                }
            }
            reader([&](const char* data, std::size_t length) {
                EVP_DigestUpdate(digest, data, length);
                upload.size += static_cast<std::int64_t>(length);
                if (keep) kept.append(data, length);
                return true;
            });
            unsigned char bytes[EVP_MAX_MD_SIZE];
            unsigned int length = 0;
            EVP_DigestFinal_ex(digest, bytes, &length);
            EVP_MD_CTX_free(digest);
            upload.sha256 = hex(bytes, length);
            upload.body = std::move(kept);
            upload.had_authorization = request.has_header("Authorization");
            upload.had_user_agent = request.has_header("User-Agent");
            // Taken again because the signing secret, the upload token and the chunk records are
            // shared with the API handlers.
            std::unique_lock lock(mutex);
            upload.signature_valid =
                request.get_param_value("X-Signature") == signature_of(upload.chunk_id) &&
                request.get_param_value("X-Expires") == "600";
            upload.headers_valid = request.get_header_value("Content-Type") == "audio/wav" &&
                                   request.get_header_value("X-Upload-Token") == upload_token;
            // An Authorization header alone is enough for a refusal, even with a valid signature:
            // the account's token must not be sent to the storage.
            const bool accepted = upload.signature_valid && upload.headers_valid && !upload.had_authorization;
            // The check keeps the index operator from creating an empty record for a chunk that
            // was not prepared.
            if (accepted && chunks.contains(upload.chunk_id)) chunks[upload.chunk_id].uploaded = true;
            // Stored before the verdict is sent, so uploads() also lists the refused ones with the
            // flags that explain the refusal.
            uploads.push_back(std::move(upload));
            if (!accepted)
                return answer(response, 403, {{"code", "SIGNATURE_DOES_NOT_MATCH"}, {"message", "refused"}});
            response.status = 200;
        });
    }
};

// The order matters: routes first, then both ports, then the threads. The storage port goes into
// the prepared addresses, so it has to be known before any request is served.
FakeCloudApi::FakeCloudApi() : impl_(std::make_unique<Impl>()) {
    impl_->routes();
    // An hour of audio in one chunk is about 115 MB; cpp-httplib refuses bodies above 100 MB.
    impl_->storage.set_payload_max_length(std::numeric_limits<std::size_t>::max());
    impl_->api_port = impl_->api.bind_to_any_port("127.0.0.1");
    impl_->storage_port = impl_->storage.bind_to_any_port("127.0.0.1");
    // Thrown before either thread exists, so no running thread is left behind when construction
    // fails.
    if (impl_->api_port <= 0 || impl_->storage_port <= 0)
        throw std::runtime_error("fake cloud: cannot listen");
    impl_->api_thread =
        std::thread(core::logged_thread("fake-cloud-api", [this] { impl_->api.listen_after_bind(); }));
    impl_->storage_thread = std::thread(
        core::logged_thread("fake-cloud-storage", [this] { impl_->storage.listen_after_bind(); }));
    // Returns only once both servers are listening, so a test can send its first request straight
    // after construction.
    impl_->api.wait_until_ready();
    impl_->storage.wait_until_ready();
}

// Stalled handlers must be woken before the servers are stopped: joining waits for running
// handlers, and one still waiting in admit would keep the join from ending.
FakeCloudApi::~FakeCloudApi() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->stall_released.notify_all();
    impl_->api.stop();
    impl_->storage.stop();
    if (impl_->api_thread.joinable()) impl_->api_thread.join();
    if (impl_->storage_thread.joinable()) impl_->storage_thread.join();
}

std::string FakeCloudApi::base_url() const {
    return "http://127.0.0.1:" + std::to_string(impl_->api_port);
}
std::string FakeCloudApi::upload_base_url() const {
    return "http://127.0.0.1:" + std::to_string(impl_->storage_port);
}
int FakeCloudApi::upload_port() const {
    return impl_->storage_port;
}

// An empty function turns the check off, and requests are then admitted with or without a token.
void FakeCloudApi::set_token_validator(std::function<bool(const std::string&)> valid) {
    std::lock_guard lock(impl_->mutex);
    impl_->token_valid = std::move(valid);
}

// Keyed by the names that handlers pass to admit, such as "prepare" or "upload". Setting a fault
// for the same call again replaces the old one together with its remaining count.
void FakeCloudApi::set_fault(const std::string& call, FakeCloudFault fault) {
    std::lock_guard lock(impl_->mutex);
    impl_->faults[call] = std::move(fault);
}

// Affects later calls only. A call already stalled goes on waiting until release_stalls or the
// destructor.
void FakeCloudApi::clear_faults() {
    std::lock_guard lock(impl_->mutex);
    impl_->faults.clear();
}

void FakeCloudApi::set_session_script(FakeSessionScript script) {
    std::lock_guard lock(impl_->mutex);
    impl_->script = std::move(script);
}

// The function runs inside the handler with the mutex held, so it has to work from the chunks it
// is given and must not call this object.
void FakeCloudApi::set_results(std::function<nlohmann::json(const std::vector<FakeChunk>&)> make) {
    std::lock_guard lock(impl_->mutex);
    impl_->make_results = std::move(make);
}

void FakeCloudApi::set_prepare_answer(std::function<void(nlohmann::json&)> change) {
    std::lock_guard lock(impl_->mutex);
    impl_->change_prepare = std::move(change);
}

void FakeCloudApi::set_dialog_answer(std::function<nlohmann::json(const nlohmann::json&)> make) {
    std::lock_guard lock(impl_->mutex);
    impl_->make_dialog_answer = std::move(make);
}

void FakeCloudApi::set_summary_answer(nlohmann::json answer) {
    std::lock_guard lock(impl_->mutex);
    impl_->summary_answer = std::move(answer);
}

void FakeCloudApi::set_profile(nlohmann::json profile) {
    std::lock_guard lock(impl_->mutex);
    impl_->profile = std::move(profile);
}

// Uploads are checked against the values current at that moment, so an address handed out before
// the change is refused afterwards unless the values are the same.
void FakeCloudApi::set_upload_secrets(const std::string& signing_secret, const std::string& upload_token) {
    std::lock_guard lock(impl_->mutex);
    impl_->signing_secret = signing_secret;
    impl_->upload_token = upload_token;
}

// HMAC-SHA256 over the chunk id alone, as 64 hex digits. It is static and touches no shared state,
// so a test can compute the expected signature from a secret it has set.
std::string FakeCloudApi::signature_for(const std::string& signing_secret, const std::string& chunk_id) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), signing_secret.data(), static_cast<int>(signing_secret.size()),
         reinterpret_cast<const unsigned char*>(chunk_id.data()), chunk_id.size(), mac, &length);
    return hex(mac, length);
}

// Each upload reads this when it starts, so a change does not affect one already under way.
void FakeCloudApi::keep_upload_bodies(bool keep) {
    std::lock_guard lock(impl_->mutex);
    impl_->keep_bodies = keep;
}

void FakeCloudApi::report_completed_chunks(bool report) {
    std::lock_guard lock(impl_->mutex);
    impl_->report_completed = report;
}

// Returns a copy made under the lock, as do the other list getters, so the caller can walk it
// while the servers go on adding requests.
std::vector<FakeCloudRequest> FakeCloudApi::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

// Uses find because the index operator would insert an entry and is not available on a const map;
// a call not seen so far counts as 0.
int FakeCloudApi::count(const std::string& call) const {
    std::lock_guard lock(impl_->mutex);
    const auto found = impl_->counts.find(call);
    return found == impl_->counts.end() ? 0 : found->second;
}

std::vector<FakeUpload> FakeCloudApi::uploads() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->uploads;
}

// Ordered by chunk id and covering all sessions, so a test that cares about the order of the audio
// has to sort by sequence number.
std::vector<FakeChunk> FakeCloudApi::chunks() const {
    std::lock_guard lock(impl_->mutex);
    std::vector<FakeChunk> all;
    for (const auto& [id, chunk] : impl_->chunks) all.push_back(chunk);
    return all;
}

std::vector<nlohmann::json> FakeCloudApi::created_dialogs() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->dialogs;
}

std::vector<std::string> FakeCloudApi::secrets() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->secrets;
}

int FakeCloudApi::mismatches() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->mismatches;
}

// Counts the chunks marked completed right now, over all sessions, not the successful complete
// calls: completing the same chunk twice still counts once.
int FakeCloudApi::completed_chunks() const {
    std::lock_guard lock(impl_->mutex);
    int completed = 0;
    for (const auto& [id, chunk] : impl_->chunks) completed += chunk.completed ? 1 : 0;
    return completed;
}

// Resets only the request log and the call counts. Uploads, chunks, dialogs, secrets and the
// mismatch count stay, so a test can count the calls of a second phase against state built in the
// first.
void FakeCloudApi::clear_requests() {
    std::lock_guard lock(impl_->mutex);
    impl_->requests.clear();
    impl_->counts.clear();
}

// The number is raised under the mutex so that a handler between checking its condition and going
// to sleep cannot miss the change. Faults stay in place, so a later call can stall again.
void FakeCloudApi::release_stalls() {
    {
        std::lock_guard lock(impl_->mutex);
        ++impl_->stall_generation;
    }
    impl_->stall_released.notify_all();
}

}  // namespace tindrel::testing
