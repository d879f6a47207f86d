#pragma once

// Helpers shared by the store's own source files; not part of its interface.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/numbers.h"
#include "core/records.h"
#include "store/sqlite.h"
#include "store/transcript_repository.h"

namespace tindrel::store::detail {

// Wall-clock seconds since the epoch.
double now();

// "Собеседник_" followed by the id; a speaker is default-named when its name equals exactly this.
std::string default_speaker_name(std::int64_t speaker_id);
bool is_default_speaker_name(std::int64_t speaker_id, std::string_view name);

// The next edit time of a record last written at `stored`: strictly later even when the clock
// goes back.
double next_updated_at(double stored);


// Stripped title; throws std::invalid_argument "Dialog title cannot be empty." when nothing is left.
std::string normalize_title(std::string_view title);

// Stripped, checked editable text (the empty, NUL and length checks with the field's name).
std::string normalize_editable_text(std::string_view text, std::string_view field_name, long long max_length);

void check_expected_revision(const std::optional<std::int64_t>& expected_revision);

// One kind of guarded text edit: its resource name and its fixed statements.
struct TextEdit {
    const char* resource;         // "Utterance" or "Dialog summary"
    const char* select_current;   // dialog_id, revision, updated_at of the row with id ?
    const char* update_text;      // sets text ?, updated_at ? where id ? and revision ?
    const char* select_revision;  // revision of the row with id ?
};
extern const TextEdit UTTERANCE_TEXT_EDIT;
extern const TextEdit DIALOG_SUMMARY_TEXT_EDIT;

// Inside the caller's write: checks the row exists ("{resource} does not exist: {id}") and that
// its revision is the expected one (when given), then stores the text with the next revision and
// edit time and raises the owning dialog's time to it. Throws RevisionConflictError on a conflict.
void edit_text_locked(Connection& db, const TextEdit& edit, std::int64_t record_id, const std::string& text,
                      std::optional<std::int64_t> expected_revision);

core::Utterance utterance_from_row(const Statement& row);
core::DialogSummaryResult dialog_summary_from_row(const Statement& row);

// The SELECT list and joins that build an Utterance, resolving its speaker one link deep.
extern const char* const UTTERANCE_SELECT;

// Matching arithmetic.
core::Voiceprint centroid(const std::vector<core::Voiceprint>& vectors);
std::map<std::int64_t, double> speaker_scores_from_vectors(
    const core::Voiceprint& query,
    const std::map<std::int64_t, std::vector<core::Voiceprint>>& vectors_by_speaker);
std::vector<TranscriptRepository::RankedSpeaker> rank_speaker_scores_from_index(
    const core::Voiceprint& query, const TranscriptRepository::ProfileIndex& index,
    const std::set<std::int64_t>& dialog_speakers);
// The speaker a query vector matches under the threshold and margin, against `index` (one kind
// of vectors) with the dialog's speakers `dialog_speakers`; absent when none does.
std::optional<std::int64_t> match_existing_speaker(const core::Voiceprint& query, double threshold,
                                                   double margin, const TranscriptRepository::ProfileIndex& index,
                                                   const std::set<std::int64_t>& dialog_speakers);

bool has_values(const std::optional<core::Voiceprint>& vector);

}  // namespace tindrel::store::detail
