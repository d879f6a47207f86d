/*
 * Carries one cloud transcription session from its first audio chunk to its results, with all
 * network traffic, clock readings and poll pauses going through the host. Each submit reserves a
 * sequence number, prepares the chunk, uploads its bytes and completes it, and only then records
 * the audio's local details under that number. finish() closes the session, polls until a terminal
 * state and joins the returned items to those records by sequence number. Submitting, finishing
 * and cancelling share one lock held across their requests, so a cancel from another thread waits
 * for a running upload or finish.
 */
#include "cloud/transcription_session.h"

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <type_traits>

#include "cloud/cloud_failure.h"
#include "cloud/cloud_values.h"
#include "cloud/cloud_wav.h"
#include "core/digest.h"
#include "core/text.h"
#include "core/uuid.h"
#include "core/wall_clock.h"

namespace tindrel::cloud {

namespace {

constexpr const char* CHUNK_UPLOAD_ALREADY_COMPLETED = "CHUNK_UPLOAD_ALREADY_COMPLETED";

// Trims and lower-cases the state, so " Completed " reads as "completed". A state that is not a
// string gives an empty text instead of an error.
std::string state_of(const nlohmann::json& status) {
    const nlohmann::json& state = member(status, "state");
    if (!state.is_string()) return {};
    return core::ascii_lower(core::strip_blanks(state.get_ref<const std::string&>()));
}

// The comparison is exact after state_of() has lower-cased the text, so the entries of
// TERMINAL_SESSION_STATES must be lower case to match.
bool is_terminal(const nlohmann::json& status) {
    const std::string state = state_of(status);
    return std::any_of(std::begin(TERMINAL_SESSION_STATES), std::end(TERMINAL_SESSION_STATES),
                       [&](const char* terminal) { return state == terminal; });
}

// An absent value becomes an explicit JSON null, so its key stays in the chunk metadata.
nlohmann::ordered_json optional_json(const std::optional<std::string>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json optional_json(const std::optional<std::int64_t>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// What `make` returns; any error but the session's own becomes one.
template <typename Make>
auto converted(const Make& make) {
    try {
        // The session's own errors pass through the first handler unchanged, which keeps their
        // kind and code. The order of the handlers matters: the general one would wrap them a
        // second time.
        return make();
    } catch (const CloudProcessingError&) {
        throw;
    } catch (const std::exception& error) {
        throw CloudProcessingError::from_exception(error);
    }
}

}  // namespace

// A version 5 UUID is a hash of name space and name, so the same session and number give the same
// id on every call. Number 3 hashes "tindrel:audio-chunk:3" within the session's UUID. A repeated
// submission thus addresses the chunk the service may already know; changing the prefix would
// break that.
std::string cloud_chunk_id(std::string_view session_id, std::int64_t sequence_no) {
    const auto name_space = core::parse_uuid(session_id);
    if (!name_space) throw invalid_response("Cloud response contains an invalid transcription session ID");
    return core::uuid_text(core::uuid_v5(*name_space, "tindrel:audio-chunk:" + std::to_string(sequence_no)));
}

CloudTranscriptionSession::CloudTranscriptionSession(std::shared_ptr<CloudSessionHost> host,
                                                     std::string_view session_id,
                                                     std::string_view cloud_dialog_id, std::string kind,
                                                     std::optional<double> poll_interval_seconds,
                                                     std::optional<double> poll_timeout_seconds)
    : host_(std::move(host)),
      session_id_(uuid_string_text(session_id, "transcription session ID")),
      cloud_dialog_id_(uuid_string_text(cloud_dialog_id, "cloud dialog ID")),
      kind_(std::move(kind)),
      poll_interval_seconds_(bounded_seconds(poll_interval_seconds, DEFAULT_POLL_INTERVAL_SECONDS, 0.0,
                                             MAX_POLL_INTERVAL_SECONDS)),
      poll_timeout_seconds_(bounded_seconds(poll_timeout_seconds, DEFAULT_POLL_TIMEOUT_SECONDS,
                                            MIN_POLL_TIMEOUT_SECONDS, MAX_POLL_TIMEOUT_SECONDS)) {}

// The suffix brings its own separator: "/results" names something below the session, ":finish" an
// action on it, and an empty suffix the session itself.
std::string CloudTranscriptionSession::path(std::string_view suffix) const {
    return "/v1/transcription/sessions/" + session_id_ + std::string(suffix);
}

// Returns the number and whether it was chosen here, which release_failed_sequence() needs to undo
// the reservation. The caller must hold the lock.
std::pair<std::int64_t, bool> CloudTranscriptionSession::reserve_sequence(
    std::optional<std::int64_t> requested) {
    std::int64_t number = 0;
    if (requested) {
        if (*requested < 0) throw std::invalid_argument("sequence_no must be a non-negative integer");
        number = *requested;
        if (used_sequences_.contains(number)) {
            throw CloudProcessingError(
                CloudFailureKind::invalid_request, "CHUNK_SEQUENCE_CONFLICT",
                "Sequence " + std::to_string(number) + " is already used in this cloud session");
        }
    } else {
        number = next_sequence_;
        while (used_sequences_.contains(number)) ++number;
    }
    used_sequences_.insert(number);
    // The counter moves past explicit numbers but never back here. With it at 2, an explicit 5
    // moves it to 6; an explicit 3 afterwards leaves it at 6. The skipped 2 and 4 are then used
    // only when asked for.
    next_sequence_ = std::max(next_sequence_, number + 1);
    return {number, !requested.has_value()};
}

// Frees the number so it can be requested again, and steps the counter back only for an automatic
// one. An automatic 2 that fails moves it from 3 to 2; after a failed explicit 5 it stays at 6, so
// the next automatic chunk does not take 5.
void CloudTranscriptionSession::release_failed_sequence(std::int64_t sequence_no, bool automatic) {
    used_sequences_.erase(sequence_no);
    // The next submission takes this number again, and so the same chunk id.
    if (automatic && next_sequence_ == sequence_no + 1) next_sequence_ = sequence_no;
}

CloudUploadedChunk CloudTranscriptionSession::submit(const UploadedAudio& audio, int sample_rate,
                                                     const std::function<CloudWav()>& make_wav,
                                                     std::optional<std::int64_t> sequence_no) {
    // Held through the whole upload, so chunks go up one at a time and no other reservation can
    // come between this one and its release.
    std::lock_guard lock(mutex_);
    if (closed_) {
        throw CloudProcessingError(CloudFailureKind::invalid_request, "SESSION_NOT_ACCEPTING_CHUNKS",
                                   "The cloud transcription session is already closed");
    }
    // Stays outside the try block: a sequence conflict must not reach the handler below, which
    // would release a number belonging to an earlier chunk.
    const auto [number, automatic] = reserve_sequence(sequence_no);
    CloudUploadedChunk chunk{.session_id = session_id_, .sequence_no = number};
    try {
        const CloudWav wav = converted(make_wav);  // a kept recording that cannot be read, say
        // The size is needed before the bytes are read, because the prepare request announces it.
        // The digest comes later and is sent with the completion.
        chunk.size_bytes = static_cast<std::int64_t>(wav.size());
        chunk.chunk_id = cloud_chunk_id(session_id_, number);
        // Covers both prepare and upload. Just the already-completed code is absorbed here; every
        // other error reaches the outer handler and frees the number.
        try {
            nlohmann::ordered_json metadata{
                {"id", chunk.chunk_id},
                {"sequence_no", number},
                {"source", std::string(core::to_text(audio.source))},
                {"device_name", optional_json(audio.device_name)},
                {"audio_started_at", epoch_iso(audio.started_at)},
                {"audio_ended_at", epoch_iso(audio.ended_at)},
                {"local_cluster_id", optional_json(audio.local_cluster_id)},
                {"codec", "wav"},
                {"content_type", "audio/wav"},
                {"sample_rate", sample_rate},
                {"channels", 1},
                {"expected_size_bytes", chunk.size_bytes},
            };
            // A short stretch of a kept recording is read while the service answers.
            const nlohmann::json answer =
                host_->request("POST", path("/chunks:prepare"), std::move(metadata), [&wav] { wav.read(); });
            constexpr const char* operation = "prepare audio chunk";
            response_object(answer, operation);
            const nlohmann::json& prepared = object_field(answer, "chunk", operation);
            // The completion request below uses the locally derived id. An answer for a different
            // chunk would send the bytes to one chunk and complete another.
            if (uuid_string(member(prepared, "id"), "audio chunk ID") != chunk.chunk_id) {
                throw invalid_response("The cloud returned an unexpected audio chunk ID");
            }
            const std::string upload_url = string_field(answer, "upload_url", operation);
            const auto headers = answer.find("headers");
            const HeaderList upload_headers =
                string_mapping(headers == answer.end() ? nullptr : &*headers, "upload headers");
            // A long stretch of a kept recording is still being read: its first bytes go up at once.
            // The digest is made while the storage takes in the last bytes.
            host_->upload(
                upload_url, wav.unfinished_bytes(), upload_headers, [&wav] { return wav.written(); },
                [&wav] { wav.sha256(); });
        } catch (const CloudProcessingError& error) {
            // The service already holds this chunk: completing it is all that is left.
            if (error.code() != CHUNK_UPLOAD_ALREADY_COMPLETED) throw;
        }
        // Taken only now: the digest is made while the bytes go up.
        chunk.sha256 = converted([&] { return wav.sha256(); });
        // Reached after a normal upload and also when the service already held the chunk. In the
        // second case the upload may never have started, and the digest is then first needed just
        // above.
        host_->request("POST", path("/chunks/" + chunk.chunk_id + ":complete-upload"),
                       nlohmann::ordered_json{{"sha256", chunk.sha256}, {"size_bytes", chunk.size_bytes}});
    } catch (...) {
        // Any failure up to and including the completion request frees the number. If the bytes
        // had already arrived, a retry under the same number derives the same chunk id, and the
        // service can answer that its upload is complete.
        release_failed_sequence(number, automatic);
        throw;
    }
    // Recorded only after the completion request succeeded, because finish() returns one result
    // for each entry and rejects items for other numbers.
    UploadedAudio kept = audio;
    kept.sequence_no = number;
    uploaded_[number] = std::move(kept);
    return chunk;
}

// Copies the details that the result will need and leaves the samples behind. The WAV is made
// inside submit(), after the closed check and the reservation, so a refused chunk costs no
// conversion. Capturing the audio by reference works because submit() calls the function before it
// returns.
template <typename Audio>
CloudUploadedChunk CloudTranscriptionSession::submit_any(const Audio& audio,
                                                         std::optional<std::int64_t> sequence_no) {
    UploadedAudio kept{.source = audio.source,
                       .started_at = audio.started_at,
                       .ended_at = audio.ended_at,
                       .device_name = audio.device_name,
                       .speaker_voiceprint = audio.speaker_voiceprint,
                       .local_cluster_id = audio.local_cluster_id};
    // The branch is discarded at compile time for other audio types, so AudioBatch need not have
    // this member.
    if constexpr (std::is_same_v<Audio, core::SpeakerTurn>)
        kept.clustering_voiceprint = audio.clustering_voiceprint;
    return submit(
        kept, audio.sample_rate, [&] { return wav_of(audio); }, sequence_no);
}

CloudUploadedChunk CloudTranscriptionSession::submit_audio(const core::AudioBatch& audio,
                                                           std::optional<std::int64_t> sequence_no) {
    return submit_any(audio, sequence_no);
}

CloudUploadedChunk CloudTranscriptionSession::submit_audio(const core::SpeakerTurn& audio,
                                                           std::optional<std::int64_t> sequence_no) {
    return submit_any(audio, sequence_no);
}

// Starts from the status passed in, so a session that is already terminal needs neither a pause
// nor a request.
nlohmann::json CloudTranscriptionSession::wait_until_terminal(nlohmann::json status,
                                                              std::optional<double> timeout_seconds) {
    const double timeout = bounded_seconds(timeout_seconds, poll_timeout_seconds_, MIN_POLL_TIMEOUT_SECONDS,
                                           MAX_POLL_TIMEOUT_SECONDS);
    const double deadline = host_->monotonic() + timeout;
    while (!is_terminal(status)) {
        // Checked before the pause, not after it, so the wait can overrun by one interval plus one
        // request. With a deadline at 60.0 and an interval of 2.0, a check at 59.9 passes, and a
        // terminal status fetched at about 61.9 still counts.
        if (host_->monotonic() >= deadline) {
            throw CloudProcessingError(CloudFailureKind::unavailable, "REMOTE_PROCESSING_TIMEOUT",
                                       "Cloud transcription did not finish in time", std::nullopt,
                                       {{"session_id", session_id_}}, true);
        }
        host_->sleep(poll_interval_seconds_);
        status = host_->request("GET", path(""), std::nullopt);
        response_object(status, "poll transcription session");
    }
    return status;
}

// Begins with the details recorded at upload and lets the service's item override some of them.
// Without an item, the result keeps the local source and times and gets no text.
core::TranscriptionResult CloudTranscriptionSession::transcription_result(const nlohmann::json* item,
                                                                          const UploadedAudio& audio) const {
    core::TranscriptionResult result{.source = audio.source,
                                     .started_at = audio.started_at,
                                     .ended_at = audio.ended_at,
                                     .recognized_at = core::wall_clock_seconds(),
                                     .device_name = audio.device_name,
                                     .speaker_voiceprint = audio.speaker_voiceprint,
                                     .clustering_voiceprint = audio.clustering_voiceprint,
                                     .local_cluster_id = audio.local_cluster_id};
    if (item == nullptr) return result;
    const nlohmann::json& source = member(*item, "source");
    if (!source.is_null()) {
        // The type and both spellings are checked first, since the conversion below reads the
        // value as a string. A null source keeps the local one, while any other value rejects the
        // answer.
        const bool known = source.is_string() && (source == "self" || source == "remote");
        if (!known) throw invalid_response("Cloud transcription returned an invalid source");
        result.source = core::source_from_text(source.get_ref<const std::string&>());
    }
    // The local times are handed over as the fallback values; for the recognition time that is the
    // moment this result was built.
    result.started_at = timestamp(member(*item, "started_at"), audio.started_at);
    result.ended_at = timestamp(member(*item, "ended_at"), audio.ended_at);
    result.recognized_at = timestamp(member(*item, "recognized_at"), result.recognized_at);
    result.language = optional_string(member(*item, "language"));
    result.language_probability = optional_probability(member(*item, "language_probability"));
    // A text sent as a bare JSON number is kept in its JSON spelling, so 42 becomes "42". Null and
    // other types leave the text unset.
    const nlohmann::json& text = member(*item, "text");
    if (text.is_string()) {
        result.text = text.get<std::string>();
    } else if (text.is_number()) {
        result.text = text.dump();
    }
    if (auto device = optional_string(member(*item, "device_name"))) result.device_name = std::move(device);
    // Voiceprints and cluster ids stay the ones computed here: the window matches speakers by them.
    return result;
}

std::vector<core::TranscriptionResult> CloudTranscriptionSession::finish(
    std::optional<double> timeout_seconds) {
    std::lock_guard lock(mutex_);
    // A repeated call returns the stored results without a request. After a failed call nothing is
    // stored, so calling again posts the finish request and polls anew.
    if (results_) return *results_;
    // Set before the request, so new chunks stay refused even when finishing fails.
    closed_ = true;
    nlohmann::json status = host_->request("POST", path(":finish"), std::nullopt);
    response_object(status, "finish transcription session");
    status = wait_until_terminal(std::move(status), timeout_seconds);

    const std::string state = state_of(status);
    // Tested before the failure count, so a cancelled session that also has failed chunks is
    // reported as cancelled.
    if (state == "cancelled") {
        throw CloudProcessingError(CloudFailureKind::cancelled, "SESSION_CANCELLED",
                                   "The cloud transcription session was cancelled", std::nullopt,
                                   {{"session_id", session_id_}});
    }
    const std::int64_t failed = nonnegative_int(member(status, "failed_chunks"), 0);
    // One failed chunk fails the whole session, even when its state is not "failed": no partial
    // results are returned, and the counts go into the error instead.
    if (state == "failed" || failed > 0) {
        throw CloudProcessingError(
            CloudFailureKind::unavailable, "REMOTE_TRANSCRIPTION_FAILED",
            "Cloud transcription could not process all audio chunks", std::nullopt,
            {{"session_id", session_id_},
             {"accepted_chunks", nonnegative_int(member(status, "accepted_chunks"),
                                                 static_cast<std::int64_t>(uploaded_.size()))},
             {"completed_chunks", nonnegative_int(member(status, "completed_chunks"), 0)},
             {"failed_chunks", failed},
             {"empty_chunks", nonnegative_int(member(status, "empty_chunks"), 0)}},
            true);
    }

    const nlohmann::json answer = host_->request("GET", path("/results"), std::nullopt);
    response_object(answer, "get transcription results");
    const nlohmann::json& items = member(answer, "items");
    if (!items.is_array()) throw invalid_response("Cloud transcription results do not contain an item list");
    // The pointers refer into `answer`, which must stay alive and unchanged until the results are
    // built.
    std::map<std::int64_t, const nlohmann::json*> by_sequence;
    for (const nlohmann::json& item : items) {
        if (!item.is_object()) throw invalid_response("A cloud transcription result is malformed");
        // The fallback of -1 makes a missing number fail the same check as a negative one. A
        // duplicate is rejected too, since it would silently replace the earlier item.
        const std::int64_t sequence = nonnegative_int(member(item, "sequence_no"), -1);
        if (sequence < 0 || by_sequence.contains(sequence)) {
            throw invalid_response("Cloud transcription result sequences are invalid");
        }
        if (!uploaded_.contains(sequence))
            throw invalid_response("Cloud transcription returned an unknown sequence");
        by_sequence[sequence] = &item;
    }
    std::vector<core::TranscriptionResult> results;
    results.reserve(uploaded_.size());
    // Runs over the uploads, not the items, so a chunk without an item still yields a result. With
    // uploads 0, 1 and 2 and items for 0 and 2, three results come back and number 1 has no text.
    // A session without uploads gives an empty list.
    for (const auto& [sequence, audio] : uploaded_) {
        const auto found = by_sequence.find(sequence);
        results.push_back(transcription_result(found == by_sequence.end() ? nullptr : found->second, audio));
    }
    // Stored last, once every item has passed its checks.
    results_ = results;
    return results;
}

// Does nothing once results are stored. Otherwise the session closes before the request, so it
// refuses chunks even if the service cannot be reached.
void CloudTranscriptionSession::cancel() {
    std::lock_guard lock(mutex_);
    if (results_) return;
    closed_ = true;
    host_->request("POST", path(":cancel"), std::nullopt);
}

// Lets no exception out, so it can be called while another error is being handled without
// replacing it. The session is closed to new chunks even when the cancel request fails.
void CloudTranscriptionSession::cancel_best_effort() noexcept {
    try {
        cancel();
    } catch (...) {
        // best effort: the caller is already reporting the failure that made it cancel
    }
}

}  // namespace tindrel::cloud
