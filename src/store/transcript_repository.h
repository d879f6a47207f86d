#pragma once

// The application's one store object: dialogs, utterances, summary versions, speakers and
// voiceprints in one SQLite database, and the matching of recognised speech to stored speakers.
//
// Every public operation holds the store's (non-reentrant) lock for its locked section; a write's
// locked section is exactly one transaction. Private steps whose names end in "_locked" run only
// under the lock and never take it, and no public operation calls another one under the lock.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"

namespace tindrel::store {

class Connection;

// An edit whose expected revision no longer matches the stored one.
class RevisionConflictError : public std::runtime_error {
public:
    RevisionConflictError(std::string resource, std::int64_t record_id, std::int64_t expected_revision,
                          std::optional<std::int64_t> actual_revision);

    std::string resource;  // "Utterance" or "Dialog summary"
    std::int64_t record_id;
    std::int64_t expected_revision;
    std::optional<std::int64_t> actual_revision;  // absent when the record no longer exists
};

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
    // database_path(), and brings it up to date. Errors propagate unchanged.
    explicit TranscriptRepository(std::optional<std::filesystem::path> path = std::nullopt);
    ~TranscriptRepository();
    TranscriptRepository(const TranscriptRepository&) = delete;
    TranscriptRepository& operator=(const TranscriptRepository&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // The start-up sequence: schema, migrations of older databases, indexes and the duplicate
    // speaker repair, in one transaction. Idempotent.
    void initialize();
    void close();

    // Dialogs.
    core::DialogSummary create_dialog(std::string_view title);
    core::DialogSummary rename_dialog(std::int64_t dialog_id, std::string_view title);
    void delete_dialog(std::int64_t dialog_id);
    std::vector<core::DialogSummary> list_dialogs();

    // Utterances.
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
    // Activities are kept as passed (times unconverted); see the note in the definition.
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

    // Internal records of the matching steps, public so the steps' helpers can name them.
    struct ProfileIndex {
        std::map<std::int64_t, core::SpeakerProfile> profiles;
        std::map<std::int64_t, std::vector<core::Voiceprint>> vectors;
    };
    struct RankedSpeaker {
        core::SpeakerProfile profile;
        double score = 0.0;
        int tier = 2;
    };
    struct SpeakerRow {
        std::int64_t id = 0;
        std::string display_name;
        std::optional<std::int64_t> canonical_speaker_id;
    };
    struct ContextUtterance {
        std::int64_t id = 0;
        double started_at = 0.0;
        double ended_at = 0.0;
        std::optional<std::int64_t> speaker_id;
        bool allow_context_speaker_assignment = true;
    };
    // What every profile index needs of the speaker table: canonical roots, names and utterance
    // counts per root.
    struct SpeakerDirectory {
        std::map<std::int64_t, std::int64_t> canonical;
        std::map<std::int64_t, std::string> display_names;
        std::map<std::int64_t, std::int64_t> utterance_counts;

        std::int64_t canonical_of(std::int64_t speaker_id) const;
    };
    struct RecordingClusterSpeaker {
        std::int64_t recording_id = 0;
        std::int64_t local_cluster_id = 0;
        std::int64_t speaker_id = 0;
    };

private:
    // Frame.
    std::unique_lock<std::mutex> take_lock();
    Connection& db();
    std::optional<std::string> _get_metadata_locked(std::string_view key);
    void _set_metadata_locked(std::string_view key, std::string_view value);
    void _ensure_column(const char* table, const char* column, const char* definition);
    void _reset_legacy_voiceprints_if_needed();
    void _copy_confirmed_voiceprints_to_utterance_voiceprints_locked();
    void _migrate_legacy_dialogs_if_needed();
    void _repair_duplicate_utterance_voiceprints_locked();
    void _require_dialog_locked(std::int64_t dialog_id);

    // Dialogs, utterances, summaries.
    core::DialogSummary _read_dialog_locked(std::int64_t dialog_id);
    core::Utterance _read_utterance_locked(std::int64_t utterance_id);
    core::DialogSummaryResult _read_dialog_summary_locked(std::int64_t summary_id);
    core::Utterance _insert_result_locked(const core::TranscriptionResult& result, std::int64_t dialog_id,
                                          std::optional<std::int64_t> speaker_id);
    void _insert_utterance_voiceprint_locked(std::int64_t utterance_id, const core::Voiceprint& vector,
                                             const char* tag, const char* version,
                                             const std::string& quality_json);

    // Speakers.
    std::int64_t _create_speaker_locked();
    std::int64_t _resolve_canonical_speaker_id_locked(std::int64_t speaker_id);
    std::vector<SpeakerRow> _read_speaker_rows_locked();
    static std::map<std::int64_t, std::int64_t> _canonical_speaker_ids_from_rows(
        const std::vector<SpeakerRow>& rows);
    void _cleanup_orphan_default_speakers_locked();
    void _insert_voiceprint_locked(std::int64_t speaker_id, const core::Voiceprint& vector,
                                   std::optional<std::int64_t> source_utterance_id, const char* tag,
                                   const char* version);
    void _insert_confirmed_voiceprint_from_utterance_locked(std::int64_t speaker_id,
                                                            std::int64_t utterance_id);

    // Profiles and matching.
    SpeakerDirectory _speaker_directory_locked();
    ProfileIndex _speaker_profile_index_locked(const SpeakerDirectory& directory, const char* tag,
                                               const char* version);
    ProfileIndex _speaker_profile_index_locked(const char* tag, const char* version);
    std::set<std::int64_t> _dialog_canonical_speaker_ids_locked(std::int64_t dialog_id);
    std::optional<std::int64_t> _assign_speaker_locked(const core::TranscriptionResult& result,
                                                       std::int64_t dialog_id);

    // Cluster plans.
    core::SpeakerClusterPlan _plan_media_speaker_clusters_locked(
        const std::vector<core::TranscriptionResult>& results, std::optional<std::int64_t> dialog_id,
        bool allow_short_neural_clusters);
    std::vector<std::optional<std::int64_t>> _assign_media_speakers_locked(
        const std::vector<core::TranscriptionResult>& results, std::int64_t dialog_id,
        bool allow_short_neural_clusters);
    void _run_result_repairs_locked(std::int64_t dialog_id);

    // Repairs.
    int _repair_speaker_duplicates_locked();
    // The clusters of recordings by the authoritative backend that have a speaker.
    std::vector<RecordingClusterSpeaker> _community_cluster_speakers_locked();
    bool _community_recording_separates_speakers_locked(const std::vector<RecordingClusterSpeaker>& clusters,
                                                        std::int64_t first_speaker_id,
                                                        std::int64_t second_speaker_id);
    std::vector<ContextUtterance> _dialog_remote_context_locked(std::int64_t dialog_id);
    int _assign_short_unknown_speakers_locked(std::int64_t dialog_id);
    int _assign_residual_unknown_speakers_locked(std::int64_t dialog_id);
    std::optional<std::int64_t> _contextual_speaker_for_unknown_locked(
        const ContextUtterance& utterance, const std::vector<ContextUtterance>& context);

    std::filesystem::path path_;
    std::unique_ptr<Connection> connection_;
    std::mutex lock_;
};

}  // namespace tindrel::store
