#pragma once

// One dialog's utterances to the six-heading Russian summary, over one summary backend: input
// records, the model prepared, context-safe chunks, grounded facts per chunk, deadlines from
// neighbouring lines, merging, rendering and the check of the text, with progress in fixed bands.
// The model never writes the summary: the text is rendered from facts the transcript bears out.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/records.h"
#include "settings/summary_catalog.h"
#include "summaries/context_budget.h"
#include "summaries/fact_validation.h"
#include "summaries/grounded_fact.h"
#include "summaries/input_records.h"
#include "summaries/summary_backend.h"
#include "summaries/summary_records.h"

namespace tindrel::summaries {

inline constexpr std::string_view SUMMARY_EMPTY_DIALOG_MESSAGE = "В диалоге нет текста для саммери.";
inline constexpr std::string_view SUMMARY_RECORD_TOO_LONG_MESSAGE =
    "Одну фразу невозможно поместить в контекст саммери.";
inline constexpr std::string_view SUMMARY_BAD_TOKEN_COUNT_MESSAGE = "Backend вернул неверное число токенов.";

class DialogSummaryService {
public:
    explicit DialogSummaryService(std::shared_ptr<SummaryBackend> backend);

    // The backend the service runs on; the window closes it to stop a job.
    const std::shared_ptr<SummaryBackend> backend;

    // The merged facts behind the latest summary; emptied when a job starts.
    const std::vector<GroundedSummaryFact>& last_grounded_facts() const { return last_grounded_facts_; }

    // Makes the model usable (a download or pull when needed).
    void ensure_model(const std::string& model_name, const SummaryProgressCallback& progress = {});

    // Clears a previous stop before a job is submitted.
    void begin_job();

    // The summary of the utterances (in dialog order). Throws std::runtime_error with the user's
    // text, or the backend's error unchanged; the backend is closed at the end of every job that
    // had any text to summarise.
    std::string prepare_summary(const std::vector<core::Utterance>& utterances, const std::string& model_name,
                                const SummaryProgressCallback& progress = {},
                                const GenerationOptions& options = GenerationOptions::object());

    // The steps of a job.
    settings::SummaryModelSpec _model_spec(const std::string& model_name);
    long long _count_prompt_tokens(const std::string& model_name, const std::string& prompt,
                                   int context_tokens = SUMMARY_CONTEXT_TOKENS);
    std::vector<SummaryChunk> _context_safe_record_chunks(const std::string& model_name,
                                                          const std::vector<SummaryInputRecord>& records,
                                                          const SummaryContextPolicy& policy);
    std::vector<GroundedSummaryFact> _extract_grounded_chunk_with_retry(
        const std::string& model_name, const SummaryChunk& chunk,
        const UtteranceTextMap& utterance_text_by_id, const UtteranceSpeakerMap& utterance_speaker_by_id,
        const SummaryProgressCallback& progress, const GenerationOptions& options,
        const SummaryContextPolicy& policy, const std::string& chunk_label);

    // Progress wrappers: the backend's reports mapped into a band of the job, or held at one
    // percent under the job's own stage; empty when `progress` is.
    static SummaryProgressCallback _scaled_progress(const SummaryProgressCallback& progress,
                                                    int start_percent, int end_percent);
    // `model_label` names the job's model in every report.
    static SummaryProgressCallback _fixed_stage_progress(const SummaryProgressCallback& progress,
                                                         const std::string& model_label,
                                                         const std::string& stage, int percent);

private:
    std::string run_job(const std::vector<SummaryInputRecord>& records, const std::string& model_name,
                        const std::string& label, const SummaryProgressCallback& progress,
                        const GenerationOptions& options);
    // Closes the backend; an error of the close is logged and never replaces the job's outcome.
    void close_backend() noexcept;

    std::vector<GroundedSummaryFact> last_grounded_facts_;
};

}  // namespace tindrel::summaries
