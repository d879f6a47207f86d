/*
 * Ties a local dialog to a cloud dialog and runs transcription sessions and summary requests under
 * it. Both paths first go through ensure_cloud_dialog_of, which reserves an id in the mapping
 * store, creates the dialog in the cloud and confirms the mapping. Requests then pass through
 * Host::guarded, which refuses work after closing and turns exceptions into CloudProcessingError.
 * The Host is shared with the sessions, so one close() reaches them too. Three separate locks
 * guard the closed flag, the account key and the creation of dialogs.
 */
#include "cloud/cloud_processing_service.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "cloud/cloud_failure.h"
#include "cloud/cloud_values.h"
#include "core/digest.h"
#include "core/monotonic_clock.h"
#include "core/text.h"
#include "core/uuid.h"
#include "core/wall_clock.h"

namespace tindrel::cloud {

namespace {

// The kind invalid_request makes this error not retryable and gives it no fallback action.
CloudProcessingError service_closed() {
    return CloudProcessingError(CloudFailureKind::invalid_request, "CLOUD_SERVICE_CLOSED",
                                "The cloud processing service is closed");
}

// Treats an absent value and a blank one alike, and returns a trimmed copy that does not depend on
// the argument's lifetime.
std::optional<std::string> nonblank(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    const std::string_view trimmed = core::strip_blanks(*value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

}  // namespace

// What the service and its sessions share: the API client, the closed flag (the state lock) and
// the polling seams. Sessions keep it alive while they run.
struct CloudProcessingService::Host final : CloudSessionHost {
    std::shared_ptr<CloudApiClient> api;
    std::function<void(double)> custom_sleep;
    std::function<double()> custom_monotonic;
    std::mutex mutex;
    std::condition_variable woken;
    bool closed = false;

    // Takes the mutex itself, so it must not be called while the caller holds it: std::mutex is
    // not recursive.
    bool is_closed() {
        std::lock_guard lock(mutex);
        return closed;
    }

    template <typename Call>
    auto guarded(Call&& call) {
        if (is_closed()) throw service_closed();
        try {
            return call();
        } catch (...) {
            // A request that close() aborted reports the closing, not the abort.
            if (is_closed()) throw service_closed();
            throw CloudProcessingError::from_exception(std::current_exception());
        }
    }

    nlohmann::json call(std::string_view method, std::string_view path,
                        const std::optional<nlohmann::ordered_json>& body, const HeaderList& headers,
                        std::optional<double> timeout_seconds, const std::function<void()>& sent = {}) {
        return guarded([&] {
            return api->request(method, path,
                                CloudRequestOptions{.json = body,
                                                    .headers = headers,
                                                    .timeout_seconds = timeout_seconds,
                                                    .on_sent = sent});
        });
    }

    // The entry for sessions: it adds no headers and passes no timeout of its own, unlike a
    // summary request, which goes to call() with both.
    nlohmann::json request(std::string_view method, std::string_view path,
                           const std::optional<nlohmann::ordered_json>& body,
                           const std::function<void()>& sent) override {
        return call(method, path, body, {}, std::nullopt, sent);
    }

    void upload(std::string_view url, std::string_view data, const HeaderList& headers,
                const std::function<std::size_t()>& written, const std::function<void()>& sent) override {
        guarded([&] {
            api->upload(url, data, headers, written, sent);
            return 0;
        });
    }

    // With the built-in wait, close() ends the pause at once and the function returns normally;
    // the next guarded request then reports the closing. A custom sleep is not woken by close().
    // Negative durations count as zero.
    void sleep(double seconds) override {
        if (custom_sleep) {
            custom_sleep(seconds);
            return;
        }
        std::unique_lock lock(mutex);
        woken.wait_for(lock, std::chrono::duration<double>(std::max(0.0, seconds)),
                       [this] { return closed; });
    }

    double monotonic() override { return custom_monotonic ? custom_monotonic() : core::monotonic_seconds(); }

    // The order matters. The flag is set first, so a request aborted by api->close() already finds
    // it set in guarded() and reports the closing. The lock is released before api->close(),
    // because failing requests need the same mutex for that check. The result is true for the
    // first call and false for later ones, which do not touch the API client again.
    bool close() {
        {
            std::lock_guard lock(mutex);
            if (closed) return false;
            closed = true;
        }
        woken.notify_all();
        api->close();
        return true;
    }
};

// For example, " Live_Batch " becomes "live". The error message quotes the kind as it was given,
// before trimming and lower-casing.
std::string session_kind(std::string_view kind) {
    const std::string name = core::ascii_lower(core::strip_blanks(kind));
    if (name == "live" || name == "live_batch") return "live";
    if (name == "media_file" || name == "media_import") return "media_file";
    throw std::invalid_argument("Unsupported cloud transcription kind: '" + std::string(kind) + "'");
}

// Sorts pointers, so the caller's vector keeps its order and no utterance is copied. The text
// feeds the fingerprint in summarize(), so a change to the order, the speaker names or the
// separators also changes the idempotency keys of dialogs already summarised.
FullTranscript build_full_transcript(const std::vector<core::Utterance>& utterances) {
    std::vector<const core::Utterance*> ordered;
    for (const core::Utterance& utterance : utterances) ordered.push_back(&utterance);
    // Equal start times are decided by the end time and then by the id; a tie in all three keeps
    // the input order.
    std::stable_sort(ordered.begin(), ordered.end(), [](const core::Utterance* a, const core::Utterance* b) {
        if (a->started_at != b->started_at) return a->started_at < b->started_at;
        if (a->ended_at != b->ended_at) return a->ended_at < b->ended_at;
        return a->id < b->id;
    });
    FullTranscript transcript;
    for (const core::Utterance* utterance : ordered) {
        // A skipped utterance is not counted either: five utterances, two of them blank, give
        // three blocks.
        if (core::strip_blanks(utterance->text).empty()) continue;
        // Any source other than remote gets this fixed name, even if the utterance carries a
        // display name. A remote speaker whose name is missing or blank gets the generic one
        // below.
        std::string speaker = "Я";
        if (utterance->source == core::Source::remote) {
            const std::string_view name = utterance->speaker_display_name
                                              ? core::strip_blanks(*utterance->speaker_display_name)
                                              : std::string_view();
            speaker = name.empty() ? "Собеседник" : std::string(name);
        }
        if (!transcript.text.empty()) transcript.text += "\n\n";
        // The text goes in untrimmed; blanks are stripped only for the test above.
        transcript.text += "[" + epoch_iso(utterance->started_at) + " | " + speaker + "]\n" + utterance->text;
        ++transcript.block_count;
    }
    return transcript;
}

// Limits on the intervals are applied here once, so sessions receive values already passed through
// bounded_seconds. A missing API client or a blank account key throws std::invalid_argument and no
// service comes into being.
CloudProcessingService::CloudProcessingService(std::shared_ptr<CloudApiClient> api,
                                               CloudProcessingOptions options)
    : host_(std::make_shared<Host>()),
      mapping_store_(options.mapping_store ? std::move(options.mapping_store)
                                           : std::make_shared<CloudDialogMappingStore>()),
      poll_interval_seconds_(bounded_seconds(options.poll_interval_seconds, DEFAULT_POLL_INTERVAL_SECONDS,
                                             0.0, MAX_POLL_INTERVAL_SECONDS)),
      poll_timeout_seconds_(bounded_seconds(options.poll_timeout_seconds, DEFAULT_POLL_TIMEOUT_SECONDS,
                                            MIN_POLL_TIMEOUT_SECONDS, MAX_POLL_TIMEOUT_SECONDS)) {
    // Must come before the next statement, which reads the client's configuration.
    if (!api) throw std::invalid_argument("The cloud processing service needs an API client");
    // An explicit option wins over the client's configuration. This has to run before api is moved
    // into the Host below, since the pointer is empty afterwards.
    summary_timeout_seconds_ = bounded_seconds(
        options.summary_timeout_seconds ? options.summary_timeout_seconds
                                        : std::optional<double>(api->config().summary_timeout_seconds),
        DEFAULT_SUMMARY_TIMEOUT_SECONDS, MIN_POLL_TIMEOUT_SECONDS, MAX_SUMMARY_TIMEOUT_SECONDS);
    host_->api = std::move(api);
    host_->custom_sleep = std::move(options.sleep);
    host_->custom_monotonic = std::move(options.monotonic);
    set_account_key(options.account_key);
}

// Does not call close(): a session that outlives the service still holds the Host and can go on
// with its requests.
CloudProcessingService::~CloudProcessingService() = default;

// Returns a copy made under the lock, so a later set_account_key() on another thread does not
// alter what the caller holds.
std::string CloudProcessingService::account_key() const {
    std::lock_guard lock(account_mutex_);
    return account_key_;
}

// Trims and checks before taking the lock, so a refused key leaves the previous one in place.
void CloudProcessingService::set_account_key(std::string_view key) {
    const std::string_view trimmed = core::strip_blanks(key);
    if (trimmed.empty()) throw std::invalid_argument("account_key cannot be empty");
    std::lock_guard lock(account_mutex_);
    account_key_ = std::string(trimmed);
}

void CloudProcessingService::refuse_if_closed() const {
    if (host_->is_closed()) throw service_closed();
}

nlohmann::json CloudProcessingService::request(std::string_view method, std::string_view path,
                                               const std::optional<nlohmann::ordered_json>& body,
                                               const HeaderList& headers,
                                               std::optional<double> timeout_seconds) {
    return host_->call(method, path, body, headers, timeout_seconds);
}

std::string CloudProcessingService::ensure_cloud_dialog(std::int64_t id, std::string_view title,
                                                        std::optional<double> started_at) {
    return ensure_cloud_dialog_of(account_key(), id, title, started_at);
}

// Takes the account as an argument so that a caller can use one key for several steps, even if
// set_account_key() runs in between. If creation fails, the mapping stays reserved but
// unconfirmed, and the next call tries again.
std::string CloudProcessingService::ensure_cloud_dialog_of(const std::string& account, std::int64_t id,
                                                           std::string_view title,
                                                           std::optional<double> started_at) {
    // Needed although guarded() checks too: a dialog already confirmed returns below without any
    // request and would otherwise still succeed after close().
    refuse_if_closed();
    local_dialog_id(id);
    const std::string started = datetime_iso(started_at);
    // Held across the network request on purpose. A second thread asking for the same dialog waits
    // here, then finds the mapping confirmed and returns its id without another POST. Threads
    // working on other dialogs wait as well.
    std::lock_guard lock(dialog_mutex_);
    const CloudDialogMapping mapping = mapping_store_->reserve(account, id, title, started);
    if (mapping.confirmed) return mapping.cloud_dialog_id;
    // A reservation never confirmed is created again with the same id, title and time.
    const nlohmann::json answer = request(
        "POST", "/v1/dialogs",
        nlohmann::ordered_json{
            {"id", mapping.cloud_dialog_id}, {"title", mapping.title}, {"started_at", mapping.started_at}});
    response_object(answer, "create cloud dialog");
    // Checked before confirm(), so an answer with a different id never marks the mapping as
    // confirmed.
    if (uuid_string(member(answer, "id"), "cloud dialog ID") != mapping.cloud_dialog_id) {
        throw invalid_response("The cloud returned an unexpected dialog ID");
    }
    mapping_store_->confirm(account, id, mapping.cloud_dialog_id);
    return mapping.cloud_dialog_id;
}

std::unique_ptr<CloudTranscriptionSession> CloudProcessingService::start_transcription(
    std::int64_t id, std::string_view title, std::string_view kind, std::optional<std::string> language,
    std::optional<double> started_at) {
    refuse_if_closed();
    // Resolved before the dialog is ensured, so an unsupported kind throws without creating
    // anything in the cloud.
    const std::string sent_kind = session_kind(kind);
    const std::string cloud_dialog_id = ensure_cloud_dialog(id, title, started_at);
    nlohmann::ordered_json body{
        {"dialog_id", cloud_dialog_id}, {"kind", sent_kind}, {"task_type", "transcription"}};
    if (language) body["language"] = std::string(core::strip_blanks(*language));
    const nlohmann::json answer = request("POST", "/v1/transcription/sessions", body);
    response_object(answer, "create transcription session");
    const std::string session_id = uuid_string(member(answer, "id"), "transcription session ID");
    // Passing host_ gives the session the same API client, closed flag and polling clock as the
    // service.
    return std::make_unique<CloudTranscriptionSession>(host_, session_id, cloud_dialog_id, sent_kind,
                                                       poll_interval_seconds_, poll_timeout_seconds_);
}

// Serves both public overloads; an audio type needs a started_at and a matching submit_audio().
// The start of the audio also serves as the start time of the dialog if that has to be created.
template <typename Audio>
core::TranscriptionResult CloudProcessingService::transcribe(std::int64_t id, std::string_view title,
                                                             const Audio& audio, std::string_view kind,
                                                             std::optional<std::int64_t> sequence_no,
                                                             std::optional<std::string> language) {
    // Stands outside the try block: if the start fails, there is no session object to cancel.
    const auto session = start_transcription(id, title, kind, std::move(language), audio.started_at);
    std::vector<core::TranscriptionResult> results;
    try {
        session->submit_audio(audio, sequence_no);
        results = session->finish();
    } catch (...) {
        session->cancel_best_effort();
        // Rethrows the error from submit_audio() or finish(), so the caller learns the cause and
        // not merely that the session was cancelled.
        throw;
    }
    // Zero results are refused as well, which keeps front() below from reading an empty vector.
    if (results.size() != 1) throw invalid_response("A single audio chunk returned multiple results");
    return results.front();
}

core::TranscriptionResult CloudProcessingService::transcribe_audio(std::int64_t id, std::string_view title,
                                                                   const core::AudioBatch& audio,
                                                                   std::string_view kind,
                                                                   std::optional<std::int64_t> sequence_no,
                                                                   std::optional<std::string> language) {
    return transcribe(id, title, audio, kind, sequence_no, std::move(language));
}

core::TranscriptionResult CloudProcessingService::transcribe_audio(std::int64_t id, std::string_view title,
                                                                   const core::SpeakerTurn& audio,
                                                                   std::string_view kind,
                                                                   std::optional<std::int64_t> sequence_no,
                                                                   std::optional<std::string> language) {
    return transcribe(id, title, audio, kind, sequence_no, std::move(language));
}

// Works in three steps: build the transcript, ensure the cloud dialog, then post the job with a
// key derived from the content. The title goes to the dialog alone and is not part of the key, so
// renaming a dialog does not change the key of its summary.
CloudSummary CloudProcessingService::summarize(std::int64_t id, std::string_view title,
                                               const std::vector<core::Utterance>& utterances,
                                               std::optional<std::string> language,
                                               std::optional<std::string> model_label,
                                               std::optional<std::string> prompt_version) {
    refuse_if_closed();
    const FullTranscript transcript = build_full_transcript(utterances);
    // Every block has a header line, so the text is empty exactly when no utterance had text of
    // its own.
    if (core::strip_blanks(transcript.text).empty()) {
        throw CloudProcessingError(CloudFailureKind::invalid_request, "EMPTY_TRANSCRIPT",
                                   "A non-empty transcript is required for cloud summary");
    }
    // Takes the earliest finite start, counting blank utterances too. With starts of 30, 12 and
    // NaN the result is 12; if none is finite, the dialog is ensured without a start time.
    double earliest = std::numeric_limits<double>::infinity();
    for (const core::Utterance& utterance : utterances)
        if (std::isfinite(utterance.started_at)) earliest = std::min(earliest, utterance.started_at);
    const std::optional<double> started_at =
        std::isfinite(earliest) ? std::optional<double>(earliest) : std::nullopt;
    const std::string account = account_key();  // the dialog and the key are of one account
    const std::string cloud_dialog_id = ensure_cloud_dialog_of(account, id, title, started_at);

    // nlohmann::json keeps its keys sorted, and the fingerprint relies on that. Blank options are
    // left out, so a blank language and an absent one lead to the same key.
    nlohmann::json payload{{"transcript", transcript.text},
                           {"source_utterance_count", transcript.block_count}};
    if (const auto value = nonblank(language)) payload["language"] = *value;
    if (const auto value = nonblank(model_label)) payload["model_label"] = *value;
    if (const auto value = nonblank(prompt_version)) payload["prompt_version"] = *value;
    // Compact, keys sorted, non-ASCII kept: the same account, dialog and payload give the same key.
    const std::string fingerprint =
        core::sha256_hex(payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    // A version 5 UUID is computed from its name, with no random part, so repeating a call after a
    // failure sends the same key. Adding the account and the dialog keeps equal transcripts of
    // different dialogs apart.
    const std::string idempotency_key = core::uuid_text(core::uuid_v5(
        core::UUID_NAMESPACE_URL, "tindrel:summary:" + account + ":" + cloud_dialog_id + ":" + fingerprint));
    // Copies the payload into the ordered type that request() takes. Values are either strings or
    // the integer count; a payload field of another type would need a branch of its own.
    nlohmann::ordered_json body;
    for (const auto& [key, value] : payload.items()) {
        if (value.is_string()) {
            body[key] = value.get_ref<const std::string&>();
        } else {
            body[key] = value.get<std::int64_t>();
        }
    }

    const nlohmann::json answer = request("POST", "/v1/dialogs/" + cloud_dialog_id + "/summary-jobs", body,
                                          {{"Idempotency-Key", idempotency_key}}, summary_timeout_seconds_);
    constexpr const char* operation = "create cloud summary";
    response_object(answer, operation);
    CloudSummary summary{.text = string_field(answer, "text", operation)};
    // The answer comes first, then the caller's trimmed value where there is one, then a fixed
    // word. With no label in the answer and " Fast " requested, model_label is "Fast"; with
    // neither, it is "Cloud".
    summary.model = optional_string(member(answer, "model")).value_or("cloud");
    summary.model_label =
        optional_string(member(answer, "model_label")).value_or(nonblank(model_label).value_or("Cloud"));
    summary.prompt_version = optional_string(member(answer, "prompt_version"))
                                 .value_or(nonblank(prompt_version).value_or("cloud"));
    summary.source_utterance_count =
        nonnegative_int(member(answer, "source_utterance_count"), transcript.block_count);
    // An empty string counts as no id and is caught here, before optional_uuid_string() sees it;
    // any other value is left to that function.
    const auto optional_id = [&](const char* key, const char* label) -> std::optional<std::string> {
        const nlohmann::json& value = member(answer, key);
        if (value.is_string() && value.get_ref<const std::string&>().empty()) return std::nullopt;
        return optional_uuid_string(value, label);
    };
    summary.id = optional_id("id", "summary ID");
    summary.dialog_id = optional_id("dialog_id", "summary dialog ID");
    summary.completed_at = optional_timestamp(member(answer, "completed_at"));
    return summary;
}

// Repeated calls do nothing further, since the Host acts on the first one alone.
void CloudProcessingService::close() {
    host_->close();
}

}  // namespace tindrel::cloud
