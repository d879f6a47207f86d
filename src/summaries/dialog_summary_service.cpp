/*
 * Turns a dialog into a summary by having the backend extract facts from chunks of records, then
 * checking, merging and rendering those facts. prepare_summary owns the job: it clears the stored
 * facts, turns down an empty dialog, and closes the backend however run_job ends. run_job prepares
 * the model, cuts the records into chunks that fit the context, and extracts them one after
 * another in dialog order, so the collected facts follow that order too. The backend and
 * last_grounded_facts_ are the state shared between calls, and begin_job has to come before a job
 * if an earlier stop is to be cleared.
 */
#include "summaries/dialog_summary_service.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/logging.h"
#include "core/text.h"
#include "summaries/fact_merging.h"
#include "summaries/grounded_extraction.h"
#include "summaries/output_checks.h"
#include "summaries/summary_rendering.h"

namespace tindrel::summaries {

namespace {

// The bands follow one another so that the percent does not run backwards: 3 to 10 while the model
// is prepared, 10 to 85 for extraction, then 92 and 96. The service's own reports end at 96;
// nothing here announces 100.
constexpr int PREPARE_PERCENT = 3;
constexpr int MODEL_READY_PERCENT = 10;
constexpr int EXTRACTION_START_PERCENT = 10;
constexpr int EXTRACTION_BAND_PERCENT = 75;
constexpr int CHECKED_PERCENT = 92;
constexpr int RENDERED_PERCENT = 96;
constexpr int MAX_RELAYED_PERCENT = 99;
constexpr long long MIN_CHUNK_TARGET_CHARS = 3000;
constexpr long long RECORD_WEIGHT_EXTRA_CHARS = 64;

void report(const SummaryProgressCallback& progress, SummaryProgress value) {
    if (progress) progress(value);
}

std::string phrases(std::size_t count) {
    return std::to_string(count) + " фраз";
}

// 10 + floor(fraction × 75), the fraction computed before it is multiplied.
int extraction_percent(double done, std::size_t total) {
    // With four chunks, the middle of the first is 0.5 / 4 × 75 = 9.375, floored to 9, which gives
    // 19. The total must not be zero; run_job calls this only inside its loop over chunks, where
    // there is at least one.
    return EXTRACTION_START_PERCENT +
           static_cast<int>(std::floor(done / static_cast<double>(total) * EXTRACTION_BAND_PERCENT));
}

// Counts code points, not bytes, so a Cyrillic letter weighs one. A 100-letter text by a speaker
// with a 5-letter name weighs 100 + 5 + 64 = 169; the fixed part makes many short records fill a
// chunk sooner than their text alone would.
long long record_weight(const SummaryInputRecord& record) {
    return static_cast<long long>(core::code_point_count(record.text) +
                                  core::code_point_count(record.speaker)) +
           RECORD_WEIGHT_EXTRA_CHARS;
}

// The outcome of one extraction attempt: the chunk's facts, or why the answer was refused.
struct Attempt {
    std::vector<GroundedSummaryFact> facts{};
    // Empty means the attempt was accepted, even when the fact list is empty too: a chunk may hold
    // nothing worth recording.
    std::optional<std::string> failure{};
};

}  // namespace

DialogSummaryService::DialogSummaryService(std::shared_ptr<SummaryBackend> backend_)
    : backend(std::move(backend_)) {
    // Tests the member, because the parameter has already been moved from. The other methods use
    // the backend without a null check and rely on this one.
    if (!backend) throw std::invalid_argument("a dialog summary service needs a backend");
}

void DialogSummaryService::ensure_model(const std::string& model_name,
                                        const SummaryProgressCallback& progress) {
    backend->ensure_model(model_name, progress);
}

// prepare_summary does not do this itself, so a stop requested between begin_job and the start of
// the job is not wiped out by that start.
void DialogSummaryService::begin_job() {
    backend->reset_cancellation();
}

settings::SummaryModelSpec DialogSummaryService::_model_spec(const std::string& model_name) {
    // The backend's own description of a model takes precedence; the settings catalog answers only
    // when the backend does not offer the operation.
    if (backend->offers(SummaryBackendOperation::summary_model_spec))
        return backend->summary_model_spec(model_name);
    return settings::summary_model_by_name(model_name);
}

long long DialogSummaryService::_count_prompt_tokens(const std::string& model_name, const std::string& prompt,
                                                     int context_tokens) {
    // The count that knows the context size is preferred where the backend offers it. A negative
    // count is turned into an error here, since it would otherwise pass each "fits the limit"
    // comparison.
    const long long count =
        backend->offers(SummaryBackendOperation::count_prompt_tokens_with_context)
            ? backend->count_prompt_tokens_with_context(model_name, prompt, context_tokens)
            : backend->count_prompt_tokens(model_name, prompt);
    if (count < 0) throw std::runtime_error(std::string(SUMMARY_BAD_TOKEN_COUNT_MESSAGE));
    return count;
}

std::vector<SummaryChunk> DialogSummaryService::_context_safe_record_chunks(
    const std::string& model_name, const std::vector<SummaryInputRecord>& records,
    const SummaryContextPolicy& policy) {
    const settings::SummaryModelSpec spec = _model_spec(model_name);
    const long long limit = policy.max_prompt_tokens("extract");
    // The reserve is taken off the token limit before it is converted to characters, and max(1,
    // ...) keeps the product positive when the reserve exceeds the limit.
    const auto estimate = static_cast<long long>(
        std::floor(static_cast<double>(std::max<long long>(1, limit - SUMMARY_PROMPT_RESERVE_TOKENS)) *
                   SUMMARY_CHARS_PER_TOKEN_SAFETY));
    // The outer max is applied last, so 3000 characters wins even over a smaller model budget or
    // estimate. That is only a starting size: the token count below still halves a chunk that
    // turns out too large.
    const long long target =
        std::max(MIN_CHUNK_TARGET_CHARS, std::min<long long>(spec.input_budget_chars, estimate));

    // Characters first, so that as a rule one count per chunk confirms it.
    std::vector<SummaryChunk> estimated;
    SummaryChunk current;
    long long weight = 0;
    for (const SummaryInputRecord& record : records) {
        const long long record_chars = record_weight(record);
        // The test for an empty chunk lets a record heavier than the target stand alone instead of
        // producing an empty chunk before it. With a target of 3000 and weights 1400, 1500 and
        // 200, the first two make 2900 and the third would make 3100, so it opens a new chunk.
        if (!current.empty() && weight + record_chars > target) {
            estimated.push_back(std::move(current));
            // A moved-from chunk has no guaranteed content, so it is cleared before it is filled
            // again.
            current.clear();
            weight = 0;
        }
        current.push_back(record);
        weight += record_chars;
    }
    if (!current.empty()) estimated.push_back(std::move(current));

    // Then the real prompts' tokens: a chunk that does not fit is halved, a record cut in two.
    std::vector<SummaryChunk> pending(std::make_move_iterator(estimated.rbegin()),
                                      std::make_move_iterator(estimated.rend()));
    std::vector<SummaryChunk> accepted;
    while (!pending.empty()) {
        SummaryChunk chunk = std::move(pending.back());
        pending.pop_back();
        if (_count_prompt_tokens(model_name, build_grounded_extract_prompt(chunk), policy.context_tokens) <=
            limit) {
            accepted.push_back(std::move(chunk));
            continue;
        }
        if (chunk.size() >= 2) {
            const auto middle = chunk.begin() + static_cast<std::ptrdiff_t>(chunk.size() / 2);
            // The later half goes in first so that the earlier half is taken next. Five records
            // split at 5 / 2 = 2, giving records 0-1 and then 2-4; each half is counted again and
            // may be split further.
            pending.emplace_back(middle, chunk.end());
            pending.emplace_back(chunk.begin(), middle);
            continue;
        }
        // Only a chunk of one record gets here. No right part means the record cannot be cut any
        // further, and since it still does not fit, the job fails.
        auto [left, right] = _split_summary_input_record(chunk.front());
        if (!right) throw std::runtime_error(std::string(SUMMARY_RECORD_TOO_LONG_MESSAGE));
        pending.push_back({std::move(*right)});
        pending.push_back({std::move(left)});
    }
    return accepted;
}

std::vector<GroundedSummaryFact> DialogSummaryService::_extract_grounded_chunk_with_retry(
    const std::string& model_name, const SummaryChunk& chunk, const UtteranceTextMap& utterance_text_by_id,
    const UtteranceSpeakerMap& utterance_speaker_by_id, const SummaryProgressCallback& progress,
    const GenerationOptions& options, const SummaryContextPolicy& policy, const std::string& chunk_label) {
    // Built once and used for both attempts, so the retry differs from the first call only in its
    // prompt. The halves below start again from the caller's options.
    const GenerationOptions extract_options = _grounded_extract_options(options, policy);
    // One generation and its checks, in order: cut off, unreadable, unsupported. A refused answer
    // comes back as a reason that can be put into the retry prompt; an exception from the backend
    // is not caught here, so it ends the job without a retry.
    const auto attempt = [&](const std::string& prompt) {
        const SummaryGenerationResult answer =
            _as_generation_result(backend->generate(model_name, prompt, progress, extract_options),
                                  std::nullopt, model_name, std::string(SUMMARY_EXTRACT_STAGE));
        // Looked at before parsing, so an answer that was cut short is refused for that reason
        // even if its text happens to parse.
        if (_finish_reason_indicates_truncation(answer.finish_reason)) {
            return Attempt{.failure = std::string(SUMMARY_FAILURE_CUT_OFF)};
        }
        const auto raw_facts = _parse_grounded_fact_payload(answer.text);
        if (!raw_facts) return Attempt{.failure = std::string(SUMMARY_FAILURE_BAD_JSON)};
        auto facts = validated_grounded_facts(*raw_facts, utterance_text_by_id, utterance_speaker_by_id);
        // Refuses the answer only when it claimed facts and none survived validation. Two
        // survivors out of five are accepted as two facts, an empty list is a valid answer, and
        // claims that were all small talk count as no facts.
        if (!raw_facts->empty() && facts.empty() &&
            !_raw_grounded_facts_are_smalltalk(*raw_facts, utterance_text_by_id)) {
            return Attempt{.failure = std::string(SUMMARY_FAILURE_UNSUPPORTED)};
        }
        return Attempt{.facts = std::move(facts)};
    };

    // At most two generations are made per chunk before it is halved. A chunk of four records can
    // break into seven chunks in all (4, 2, 2, 1, 1, 1, 1), so it costs 14 generations at worst.
    Attempt first = attempt(build_grounded_extract_prompt(chunk));
    if (!first.failure) return std::move(first.facts);
    std::string reason = *first.failure;
    core::get_logger()->info("summary chunk {} first attempt refused: {}", chunk_label, reason);
    const std::string retry_prompt = build_grounded_retry_prompt(chunk, reason);
    // Chunking measured only the first prompt, so the retry prompt needs its own count. If it does
    // not fit, the second attempt is skipped and the first reason is kept for the final error.
    if (_count_prompt_tokens(model_name, retry_prompt, policy.context_tokens) <=
        policy.max_prompt_tokens("extract")) {
        Attempt second = attempt(retry_prompt);
        if (!second.failure) return std::move(second.facts);
        reason = *second.failure;
        core::get_logger()->info("summary chunk {} second attempt refused: {}", chunk_label, reason);
    } else {
        core::get_logger()->info("summary chunk {} has no room for a second attempt", chunk_label);
    }
    // Smaller pieces are tried once the whole chunk has failed. Labels grow with the depth: chunk
    // "2/5" becomes "2/5.1" and "2/5.2", then "2/5.1.1", so a log line shows which piece was
    // refused.
    if (chunk.size() > 1) {
        const auto middle = chunk.begin() + static_cast<std::ptrdiff_t>(chunk.size() / 2);
        auto facts = _extract_grounded_chunk_with_retry(model_name, SummaryChunk(chunk.begin(), middle),
                                                        utterance_text_by_id, utterance_speaker_by_id,
                                                        progress, options, policy, chunk_label + ".1");
        auto later = _extract_grounded_chunk_with_retry(model_name, SummaryChunk(middle, chunk.end()),
                                                        utterance_text_by_id, utterance_speaker_by_id,
                                                        progress, options, policy, chunk_label + ".2");
        // The earlier half is extracted and placed first, which keeps the facts in dialog order.
        // If either half throws, the facts of the other are lost with it.
        facts.insert(facts.end(), std::make_move_iterator(later.begin()),
                     std::make_move_iterator(later.end()));
        return facts;
    }
    // A single record that was refused cannot be halved, so its failure fails the whole job rather
    // than leaving a silent gap in the summary.
    throw std::runtime_error("Не удалось извлечь проверяемые факты (часть " + chunk_label + ": " + reason +
                             ").");
}

SummaryProgressCallback DialogSummaryService::_scaled_progress(const SummaryProgressCallback& progress,
                                                               int start_percent, int end_percent) {
    if (!progress) return {};
    // Captures copies, so the wrapper stays usable after the caller's arguments are gone. In the
    // band 3 to 10, a backend report of 50 becomes 3 + floor(3.5) = 6; a report without a percent
    // stays at 3.
    return [progress, start_percent, end_percent](const SummaryProgress& value) {
        long long percent = start_percent;
        if (value.percent) {
            percent =
                start_percent + static_cast<long long>(std::floor(value.progress_percent() / 100.0 *
                                                                  std::max(0, end_percent - start_percent)));
        }
        SummaryProgress relayed = value;
        // Keeps the relayed value inside the band. Taking the min and max of the ends keeps the
        // clamp valid even if the end lies below the start, in which case the width above is zero.
        relayed.percent = std::clamp<long long>(percent, std::min(start_percent, end_percent),
                                                std::max(start_percent, end_percent));
        progress(relayed);
    };
}

SummaryProgressCallback DialogSummaryService::_fixed_stage_progress(const SummaryProgressCallback& progress,
                                                                    const std::string& model_label,
                                                                    const std::string& stage, int percent) {
    if (!progress) return {};
    const int fixed = std::clamp(percent, 0, MAX_RELAYED_PERCENT);
    // Replaces the backend's stage, label and percent but passes its unit counts through. The
    // backend's own stage name is moved into the detail when it sent none, so it still reaches the
    // user.
    return [progress, model_label, stage, fixed](const SummaryProgress& value) {
        progress(
            SummaryProgress{.stage = stage,
                            .completed_units = value.completed_units,
                            .total_units = value.total_units,
                            .percent = fixed,
                            .label = model_label,
                            .detail = value.detail ? value.detail : std::optional<std::string>(value.stage)});
    };
}

std::string DialogSummaryService::prepare_summary(const std::vector<core::Utterance>& utterances,
                                                  const std::string& model_name,
                                                  const SummaryProgressCallback& progress,
                                                  const GenerationOptions& options) {
    // Cleared before anything can throw, so a failed job does not leave the previous dialog's
    // facts readable as its own.
    last_grounded_facts_.clear();
    const std::string label = _model_spec(model_name).label;
    const std::vector<SummaryInputRecord> records = _input_records_for_summary(utterances);
    // Thrown outside the try block, so an empty dialog ends without closing the backend, which has
    // not been asked to load or generate anything for it.
    if (records.empty()) throw std::runtime_error(std::string(SUMMARY_EMPTY_DIALOG_MESSAGE));
    std::string text;
    try {
        // Inside the try block because the progress callback may throw as well, and the backend
        // must then still be closed.
        report(progress, {.stage = "подготовка",
                          .completed_units = 0,
                          .total_units = static_cast<long long>(records.size()),
                          .percent = PREPARE_PERCENT,
                          .label = label,
                          .detail = phrases(records.size())});
        text = run_job(records, model_name, label, progress, options);
    } catch (...) {
        // Closing comes first, then the bare throw passes on the original exception with its type.
        // close_backend lets nothing escape, so it cannot replace that exception.
        close_backend();
        throw;
    }
    close_backend();
    return text;
}

void DialogSummaryService::close_backend() noexcept {
    try {
        backend->close();
    } catch (const std::exception& error) {
        // Both handlers are needed: the function is noexcept, so an exception of a type outside
        // std::exception would end the process without the second one.
        core::log_quietly(spdlog::level::warn, std::string("summary backend close failed: ") + error.what());
    } catch (...) {
        core::log_quietly(spdlog::level::warn, "summary backend close failed");
    }
}

std::string DialogSummaryService::run_job(const std::vector<SummaryInputRecord>& records,
                                          const std::string& model_name, const std::string& label,
                                          const SummaryProgressCallback& progress,
                                          const GenerationOptions& options) {
    // Comes before chunking, because chunking already asks the backend for token counts. The
    // backend's own 0 to 100 is squeezed into 3 to 10.
    backend->ensure_model(model_name, _scaled_progress(progress, PREPARE_PERCENT, MODEL_READY_PERCENT));
    const SummaryContextPolicy policy = _summary_context_policy_from_options(options);
    const std::vector<SummaryChunk> chunks = _context_safe_record_chunks(model_name, records, policy);

    UtteranceTextMap texts;
    UtteranceSpeakerMap speakers;
    texts.reserve(records.size());
    speakers.reserve(records.size());
    // Filled from the whole records, not from the chunks, so validation and the deadline step look
    // up an utterance's full text even where chunking cut it. If an id repeats, emplace keeps the
    // first entry.
    for (const SummaryInputRecord& record : records) {
        texts.emplace(record.utterance_id, record.text);
        speakers.emplace(record.utterance_id, record.speaker);
    }

    std::vector<GroundedSummaryFact> facts;
    const std::size_t total = chunks.size();
    // Counts from 1 for the "1/4" labels. With four chunks, the first reports 10 at its start,
    // holds 19 while the backend works and ends at 28, which is where the second begins; the last
    // ends at 85.
    for (std::size_t index = 1; index <= total; ++index) {
        const SummaryChunk& chunk = chunks[index - 1];
        const std::string part = std::to_string(index) + "/" + std::to_string(total);
        const std::string stage = "извлечение фактов " + part;
        report(progress, {.stage = stage,
                          .completed_units = static_cast<long long>(index - 1),
                          .total_units = static_cast<long long>(total),
                          .percent = extraction_percent(static_cast<double>(index - 1), total),
                          .label = label,
                          .detail = phrases(chunk.size())});
        auto chunk_facts = _extract_grounded_chunk_with_retry(
            model_name, chunk, texts, speakers,
            _fixed_stage_progress(progress, label, stage,
                                  extraction_percent(static_cast<double>(index) - 0.5, total)),
            options, policy, part);
        facts.insert(facts.end(), std::make_move_iterator(chunk_facts.begin()),
                     std::make_move_iterator(chunk_facts.end()));
        report(progress, {.stage = stage,
                          .completed_units = static_cast<long long>(index),
                          .total_units = static_cast<long long>(total),
                          .percent = extraction_percent(static_cast<double>(index), total),
                          .label = label,
                          .detail = "готово " + part});
    }

    // Deadlines are added before merging, while the facts are still separate and in dialog order.
    // The result is stored before the text is checked, so the facts stay readable even if the
    // check below rejects the summary.
    last_grounded_facts_ =
        merge_grounded_facts(_enrich_task_deadlines_from_adjacent_context(std::move(facts), texts));
    report(progress, {.stage = "проверка доказательств",
                      .completed_units = 1,
                      .total_units = 1,
                      .percent = CHECKED_PERCENT,
                      .label = label,
                      .detail = "принято фактов: " + std::to_string(last_grounded_facts_.size())});
    std::string text = render_grounded_summary(last_grounded_facts_);
    report(progress, {.stage = "оформление",
                      .completed_units = 1,
                      .total_units = 1,
                      .percent = RENDERED_PERCENT,
                      .label = label});
    core::get_logger()->info("summary ready records={} chunks={} facts={}", records.size(), total,
                             last_grounded_facts_.size());
    // The text is rendered from whole facts: an ending that looks cut off is a fact's own wording
    // ("Сервис иногда падает..."), so only the length, loop and heading tests apply.
    if (const auto reason =
            summary_validation_error(text, {.require_sections = true, .cut_off_ending = false})) {
        throw std::runtime_error("LLM вернула некорректное саммери (" + *reason + ").");
    }
    return text;
}

}  // namespace tindrel::summaries
