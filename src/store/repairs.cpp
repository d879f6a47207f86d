// The end-of-import finalisation of a dialog's speakers.

#include "store/internal/records_from_rows.h"
#include "store/internal/speaker_directory.h"
#include "store/internal/speaker_repairs.h"
#include "store/internal/store_state.h"
#include "store/internal/text_rules.h"

namespace tindrel::store {

int TranscriptRepository::finalize_dialog_speakers(std::int64_t dialog_id) {
    return state_->write([&](internal::Connection& db) {
        internal::require_dialog_locked(db, dialog_id);
        // This total is also the return value; the orphan cleanup below adds nothing to it.
        const int total = internal::SpeakerRepairs(db).run_result_repairs_locked(dialog_id);
        internal::SpeakerDirectory(db).cleanup_orphan_default_speakers_locked();
        // A total of 0 leaves the dialog's time as it was, even when the cleanup removed speakers.
        // Both writes share one transaction with the repairs.
        if (total > 0) db.run("UPDATE dialog SET updated_at = ? WHERE id = ?", internal::now(), dialog_id);
        return total;
    });
}

}  // namespace tindrel::store
