// The work of storing one more result must not grow with what its speaker already owns. Work is
// counted, not timed: every SQLite statement the store runs reports the virtual-machine steps it
// took, and storing the same result costs the same number of steps whether the speaker owns a
// handful of voiceprints or hundreds.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <functional>

#include "store/store_test_support.h"

namespace tindrel::store::testing {
namespace {

std::atomic<bool> counting{false};
std::atomic<long long> steps{0};

int count_statement_steps(unsigned type, void*, void* statement, void*) {
    if (type == SQLITE_TRACE_PROFILE && counting.load()) {
        steps += sqlite3_stmt_status(static_cast<sqlite3_stmt*>(statement), SQLITE_STMTSTATUS_VM_STEP, 0);
    }
    return 0;
}

int install_step_counter(sqlite3* db, char**, const sqlite3_api_routines*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_PROFILE, count_statement_steps, nullptr);
    return SQLITE_OK;
}

// Counts the steps of the statements of connections opened during its lifetime.
class StepCounter {
public:
    StepCounter() { sqlite3_auto_extension(reinterpret_cast<void (*)()>(install_step_counter)); }
    ~StepCounter() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(install_step_counter)); }
    StepCounter(const StepCounter&) = delete;
    StepCounter& operator=(const StepCounter&) = delete;

    long long steps_of(const std::function<void()>& work) {
        steps.store(0);
        counting.store(true);
        work();
        counting.store(false);
        return steps.load();
    }
};

core::TranscriptionResult learned_result(double at, std::size_t plane) {
    auto result = remote_result(at, at + 2.0);
    result.speaker_voiceprint = handmade(0.9, plane);
    result.clustering_voiceprint = neural(0.9, plane);
    result.local_cluster_id = 1;
    return result;
}

TEST(StoringCost, AResultWithASpeakerCostsTheSameHoweverManyVoiceprintsTheSpeakerOwns) {
    struct Case {
        const char* name;
        std::function<void(TranscriptRepository&, std::int64_t dialog, std::int64_t speaker,
                           const core::TranscriptionResult&)>
            store;
    };
    const std::vector<Case> cases = {
        {"insert_assigned_result",
         [](TranscriptRepository& repo, std::int64_t dialog, std::int64_t speaker,
            const core::TranscriptionResult& result) {
             repo.insert_assigned_result(result, dialog, speaker, false);
         }},
        {"insert_media_results with the speaker assigned",
         [](TranscriptRepository& repo, std::int64_t dialog, std::int64_t speaker,
            core::TranscriptionResult result) {
             result.assigned_speaker_id = speaker;
             repo.insert_media_results({result}, dialog, true, false);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StepCounter counter;
        StoreFixture store;
        const auto dialog = store.repo->create_dialog("импорт").id;
        const auto speaker = store.repo->create_speaker();
        int stored = 0;
        const auto store_one = [&] {
            ++stored;
            c.store(*store.repo, dialog, speaker, learned_result(stored * 3.0, 1 + stored % 60));
        };
        for (int i = 0; i < 3; ++i) store_one();
        const long long with_few = counter.steps_of(store_one);
        for (int i = 0; i < 300; ++i) store_one();
        const long long with_many = counter.steps_of(store_one);
        EXPECT_GT(with_few, 0);
        EXPECT_EQ(with_many, with_few);
        EXPECT_EQ(store.raw().value("SELECT COUNT(*) FROM speaker_voiceprint WHERE speaker_id = " +
                                    std::to_string(speaker)),
                  "610");  // every result taught the speaker both of its vectors
    }
}

}  // namespace
}  // namespace tindrel::store::testing
