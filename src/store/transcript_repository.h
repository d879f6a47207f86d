#pragma once

// The application's one store object: dialogs, utterances, summary versions, speakers and
// voiceprints in one SQLite database, and the matching of recognised speech to stored speakers.
//
// Every public operation holds the store's (non-reentrant) lock for its locked section; a write's
// locked section is exactly one transaction. No public operation calls another one under the lock.
// Errors: std::invalid_argument for refused input ("Dialog does not exist: 7", empty texts),
// the kinds of store/errors.h, and std::runtime_error otherwise.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"
#include "store/errors.h"

namespace tindrel::store {

// One ranked speaker of a scored vector: (speaker id, score, is stable).
struct SpeakerScore {
    std::int64_t speaker_id = 0;
    double score = 0.0;
    bool is_stable = false;

    bool operator==(const SpeakerScore&) const = default;
};

// Cluster id -> stored speaker id (absent: no speaker).
using ClusterAssignments = std::map<std::int64_t, std::optional<std::int64_t>>;

class TranscriptRepository {
public:
    // Opens (creating the folder and file as needed) the database at `path`, by default
    // database_path(), and brings it up to date. A file that cannot be opened or brought up to
    // date raises DatabaseOpenError naming it, with the cause nested; one whose speakers were
    // written by a newer version raises NewerDatabaseError and is left unchanged.
    explicit TranscriptRepository(std::optional<std::filesystem::path> path = std::nullopt);
    ~TranscriptRepository();
    TranscriptRepository(const TranscriptRepository&) = delete;
    TranscriptRepository& operator=(const TranscriptRepository&) = delete;

    const std::filesystem::path& path() const;

    // The start-up sequence: schema, migrations of older databases, indexes and the duplicate
    // speaker repair, in one transaction. Idempotent.
    void initialize();
    void close();

    // Dialogs.
    core::DialogSummary create_dialog(std::string_view title);
    core::DialogSummary rename_dialog(std::int64_t dialog_id, std::string_view title);
    void delete_dialog(std::int64_t dialog_id);
    std::vector<core::DialogSummary> list_dialogs();
    // One dialog as the list shows it, or none when there is no dialog of that id.
    std::optional<core::DialogSummary> find_dialog(std::int64_t dialog_id);

    // Utterances. Texts that are not valid UTF-8 are stored repaired (U+FFFD for each ill-formed
    // part), here and in every other text the store keeps but paths and job ids. A vector holding
    // a value that is not finite is not stored, and a time that is not finite (or an end too far
    // from its start to give a length in milliseconds) is taken from the result's other times;
    // the rest of the result, and of its batch, is stored as usual.
    core::Utterance insert(const core::TranscriptionResult& result, std::int64_t dialog_id);
    std::vector<core::Utterance> list_utterances(std::int64_t dialog_id);
    core::Utterance update_utterance_text(std::int64_t utterance_id, std::string_view text,
                                          std::optional<std::int64_t> expected_revision = std::nullopt);

    // Summary versions.
    core::DialogSummaryResult insert_dialog_summary(
        std::int64_t dialog_id, std::string_view model_name, std::string_view model_label,
        std::string_view prompt_version, std::string_view summary_text, std::int64_t source_utterance_count,
        std::optional<double> created_at = std::nullopt, std::optional<double> completed_at = std::nullopt);
    std::vector<core::DialogSummaryResult> list_dialog_summaries(std::int64_t dialog_id);
    std::optional<core::DialogSummaryResult> get_latest_dialog_summary(std::int64_t dialog_id);
    core::DialogSummaryResult update_dialog_summary_text(
        std::int64_t summary_id, std::string_view summary_text,
        std::optional<std::int64_t> expected_revision = std::nullopt);

    // Speakers.
    std::int64_t create_speaker();
    std::int64_t resolve_canonical_speaker_id(std::int64_t speaker_id);
    void rename_speaker(std::int64_t speaker_id, std::string_view display_name);
    void merge_speakers(const std::vector<std::int64_t>& source_ids, std::int64_t target_id);
    void delete_speaker_label(std::int64_t speaker_id);
    std::vector<core::SpeakerSummary> list_speakers();
    void cleanup_orphan_default_speakers();

    // Matching.
    std::vector<std::vector<SpeakerScore>> score_voiceprints_against_speakers(
        const std::vector<core::Voiceprint>& vectors, std::optional<std::int64_t> dialog_id = std::nullopt);

    // Cluster plans and recorded media.
    core::SpeakerClusterPlan plan_speaker_clusters(const std::vector<core::TranscriptionResult>& results,
                                                   std::optional<std::int64_t> dialog_id = std::nullopt,
                                                   bool allow_short_neural_clusters = false);
    std::vector<core::Utterance> insert_media_results(const std::vector<core::TranscriptionResult>& results,
                                                      std::int64_t dialog_id,
                                                      bool allow_short_neural_clusters = true,
                                                      bool run_repairs = true);
    core::Utterance insert_assigned_result(const core::TranscriptionResult& result, std::int64_t dialog_id,
                                           std::optional<std::int64_t> speaker_id, bool run_repairs = true);
    // Activities are kept as passed (times unconverted, seconds as the caller lays them).
    std::int64_t record_media_diarization(
        std::int64_t dialog_id, std::string_view job_id, std::string_view media_path,
        std::string_view relative_path, double duration_seconds, std::string_view backend,
        const std::optional<std::string>& model_revision,
        const std::vector<core::SpeakerActivity>& activities,
        const std::optional<ClusterAssignments>& cluster_assignments = std::nullopt);
    void assign_recording_speaker(std::string_view job_id, std::int64_t local_cluster_id,
                                  std::optional<std::int64_t> speaker_id);

    // Repairs.
    int finalize_dialog_speakers(std::int64_t dialog_id);

private:
    // The connection, its lock and what the operations share (store/internal/store_state.h).
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tindrel::store
