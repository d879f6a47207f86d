// A process killed in the middle of a write leaves the database with the whole operation or none
// of it. The child process arms a statement hook (an SQLite auto-extension that traces every
// statement the store starts) and kills itself with SIGKILL before its N-th statement, for every N
// until the operation gets through.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>

#include "store/store_test_support.h"

namespace tindrel::store::testing {
namespace {

// Counts the statements that may still start. Only a forked child ever arms it, so the parent
// keeps -1 and every new child inherits a disarmed counter.
std::atomic<long> statements_before_kill{-1};  // -1: disarmed

// SQLite calls this as a traced statement begins, before it does its work. Armed with 2, the
// counter goes 2, 1, 0 while two statements start, and the third finds 0 and dies. SIGKILL cannot
// be caught, so no destructor or rollback gets a chance to tidy the file.
int kill_before_statement(unsigned, void*, void*, void*) {
    long left = statements_before_kill.load();
    if (left >= 0) {
        if (left == 0) raise(SIGKILL);
        statements_before_kill.store(left - 1);
    }
    return 0;
}

// Has the signature of an extension entry point, because SQLite calls it for each connection
// opened after it is registered. That is how it reaches the store's own connection, which the test
// never holds.
int install_statement_hook(sqlite3* db, char**, const sqlite3_api_routines*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, kill_before_statement, nullptr);
    return SQLITE_OK;
}

// What an operation changes, without the clock-dependent columns.
Rows content(const std::filesystem::path& path) {
    RawDb raw(path);
    Rows all;
    // The literal in the first column keeps rows of different tables apart once they share one
    // list. sqlite_sequence is compared too, so an interrupted insert may not even use up an id.
    const char* queries[] = {
        "SELECT 'schema', type, name, sql FROM sqlite_master ORDER BY name",
        "SELECT 'meta', key, value FROM app_metadata",
        "SELECT 'd', id, title FROM dialog ORDER BY id",
        "SELECT 'u', id, dialog_id, source, speaker_id, text FROM utterances ORDER BY id",
        "SELECT 's', id, display_name, canonical_speaker_id FROM speaker ORDER BY id",
        "SELECT 'uv', utterance_id, embedding_model, vector_json, quality_json FROM utterance_voiceprint "
        "ORDER BY id",
        "SELECT 'sv', speaker_id, embedding_model, vector_json, source_utterance_id FROM speaker_voiceprint "
        "ORDER BY id",
        "SELECT 'ds', id, dialog_id, summary_text FROM dialog_summary ORDER BY id",
        "SELECT 'mr', id, job_id, duration_seconds FROM media_recording ORDER BY id",
        "SELECT 'sa', recording_id, local_cluster_id, started_at, ended_at, is_exclusive FROM "
        "speaker_activity "
        "ORDER BY id",
        "SELECT 'rs', recording_id, local_cluster_id, speaker_id FROM recording_speaker ORDER BY 2, 3",
        "SELECT 'seq', name, seq FROM sqlite_sequence ORDER BY name",
    };
    for (const char* query : queries) {
        try {
            for (auto& row : raw.rows(query)) all.push_back(std::move(row));
        } catch (const std::runtime_error&) {
            // The marker stands in for the rows, so a table that a migration creates shows up as a
            // difference between before and after.
            all.push_back(std::string("missing: ") + query);  // an older file may lack the table
        }
    }
    return all;
}

// One write to interrupt: `prepare` builds the starting file; `run` performs the write on a file,
// calling `arm` right before the statements that may be interrupted.
struct CrashCase {
    const char* name;
    std::function<void(const std::filesystem::path&)> prepare;
    std::function<void(const std::filesystem::path&, const std::function<void()>& arm)> run;
};

// A case that opens the store on the file and interrupts one operation on it.
CrashCase on_open_store(const char* name, std::function<void(TranscriptRepository&)> operation);

// Six long phrases alternate between clusters 1 and 2, at 100-107, 108-115 and so on up to
// 140-147, followed by one short result without a cluster.
std::vector<core::TranscriptionResult> clustered_batch() {
    std::vector<core::TranscriptionResult> results;
    for (int i = 0; i < 6; ++i) {
        auto result = remote_result(100.0 + i * 8.0, 107.0 + i * 8.0, "фраза " + std::to_string(i));
        result.local_cluster_id = i % 2 + 1;
        // The second argument is different for each result: 1, 12, 3, 14, 5, 16 for i from 0 to 5.
        result.speaker_voiceprint = handmade(0.99, 1 + i % 2 * 10 + i);
        result.clustering_voiceprint = neural(0.99, 1 + i % 2 * 10 + i);
        results.push_back(result);
    }
    results.push_back(remote_result(150.0, 151.0, "коротко"));  // speakerless, for the repairs
    return results;
}

// Fills several tables, so that deleting the dialog has much to remove. The dialog is the first
// one in a new file, and the cases below rely on it having id 1.
void prepare_base(const std::filesystem::path& path) {
    TranscriptRepository repo(path);
    const auto dialog = repo.create_dialog("созвон");
    auto first = remote_result(1.0, 9.0, "начало");
    first.speaker_voiceprint = handmade(0.5, 30);
    first.clustering_voiceprint = neural(0.5, 30);
    repo.insert(first, dialog.id);
    repo.insert(self_result(10.0, 12.0), dialog.id);
    repo.insert_dialog_summary(dialog.id, "m", "M", "v", "итог", 2);
    // The test copies the main database file alone, so everything must have reached it by the time
    // this returns.
    repo.close();
}

// The operation is captured by value, because the returned case outlives this call.
CrashCase on_open_store(const char* name, std::function<void(TranscriptRepository&)> operation) {
    return {name, prepare_base,
            [operation](const std::filesystem::path& path, const std::function<void()>& arm) {
                TranscriptRepository repo(path);
                // Armed after the constructor, so the statements that open the store are not
                // counted. Those of close() are, since the counter is still running then.
                arm();
                operation(repo);
                repo.close();
            }};
}

// Each case runs once undisturbed to learn the expected end state, then once per N on a fresh
// copy. A killed run must show the state before, and the first run that gets through must show the
// state after.
TEST(CrashSafety, KilledWritesLeaveAllOrNothing) {
    const std::vector<CrashCase> cases = {
        on_open_store("insert_media_results",
                      [](TranscriptRepository& repo) { repo.insert_media_results(clustered_batch(), 1); }),
        on_open_store("delete_dialog", [](TranscriptRepository& repo) { repo.delete_dialog(1); }),
        on_open_store(
            "insert_media_results without repairs",
            [](TranscriptRepository& repo) { repo.insert_media_results(clustered_batch(), 1, true, false); }),
        // The start-up migration of an older database is one transaction as well.
        {"migration of an older database",
         [](const std::filesystem::path& path) { apply_fixture(path, "old_voiceprint_version.sql"); },
         [](const std::filesystem::path& path, const std::function<void()>& arm) {
             // Armed before the constructor here, since opening the store is the very operation to
             // interrupt.
             arm();
             TranscriptRepository repo(path);
         }},
        on_open_store("record_media_diarization",
                      [](TranscriptRepository& repo) {
                          std::vector<core::SpeakerActivity> activities;
                          for (int i = 0; i < 20; ++i)
                              activities.push_back({i * 1.0, i + 0.5, i % 3 + 1, i % 2 == 0, "legacy", "r"});
                          repo.record_media_diarization(
                              1, "job", "/m.wav", "m.wav", 20.0, "legacy", std::nullopt, activities,
                              ClusterAssignments{{1, std::nullopt}, {7, std::nullopt}});
                      }),
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tindrel::testing::TempDir dir;
        const auto base = dir / "base.sqlite3";
        c.prepare(base);
        // A leftover write-ahead log could hold committed pages that copy_file would leave behind,
        // and every copy would then start from incomplete data.
        ASSERT_FALSE(std::filesystem::exists(dir / "base.sqlite3-wal"));
        const Rows before = content(base);

        const auto reference = dir / "reference.sqlite3";
        std::filesystem::copy_file(base, reference);
        // Runs in the parent with an `arm` that does nothing and without the hook, so it always
        // goes to the end.
        c.run(reference, [] {});
        const Rows after = content(reference);
        // If the operation changed nothing, the two states would be equal and the comparisons
        // below could not tell all from none.
        ASSERT_NE(before, after);

        bool completed = false;
        int killed = 0;
        // The bound ends the loop if the operation never gets through; the check of `completed`
        // after the loop then fails.
        for (long n = 0; n < 5000 && !completed; ++n) {
            const auto path = dir / ("run-" + std::to_string(n) + ".sqlite3");
            std::filesystem::copy_file(base, path);
            // Forking confines the kill, the counter and the hook to the child, while the test
            // process lives on to inspect the file.
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                // Registered after the fork, so the parent's own connections are never traced.
                sqlite3_auto_extension(reinterpret_cast<void (*)()>(install_statement_hook));
                try {
                    c.run(path, [n] { statements_before_kill.store(n); });
                    statements_before_kill.store(-1);
                } catch (...) {
                    // _exit skips destructors and exit handlers, so the child does not clean up
                    // objects it shares with the parent, such as `dir`. Code 3 keeps an exception
                    // from passing as a completed run.
                    _exit(3);
                }
                _exit(0);
            }
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            if (WIFEXITED(status)) {
                ASSERT_EQ(WEXITSTATUS(status), 0);
                completed = true;
            } else {
                // Any other signal, such as one from a crash in the store, fails the test instead
                // of counting as a planned kill.
                ASSERT_TRUE(WIFSIGNALED(status));
                ASSERT_EQ(WTERMSIG(status), SIGKILL);
                ++killed;
            }
            {
                // First opening after the kill, when SQLite recovers from whatever journal was
                // left. The inner block closes this connection before the content is read through
                // another.
                RawDb raw(path);
                ASSERT_EQ(raw.value("PRAGMA integrity_check"), "ok");
                ASSERT_EQ(raw.rows("PRAGMA foreign_key_check"), Rows{});
            }
            const Rows now = content(path);
            if (completed) {
                EXPECT_EQ(now, after);
            } else {
                // This demands the old state at every kill, so the operation and close() may not
                // start a statement once the commit has taken effect: a kill there would find the
                // new state.
                ASSERT_EQ(now, before) << "killed before statement " << n;
            }
            // The store opens the file again as usual.
            EXPECT_NO_THROW(TranscriptRepository{path});
            // Removing a file that does not exist is no error, so it does not matter which of the
            // side files are left.
            std::filesystem::remove(path);
            std::filesystem::remove(dir / ("run-" + std::to_string(n) + ".sqlite3-wal"));
            std::filesystem::remove(dir / ("run-" + std::to_string(n) + ".sqlite3-shm"));
        }
        EXPECT_TRUE(completed);
        EXPECT_GT(killed, 5);  // the operation really ran several statements
    }
}

}  // namespace
}  // namespace tindrel::store::testing
