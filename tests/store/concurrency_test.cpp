// The store serialises calls from several threads on its one connection.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "store/store_test_support.h"

namespace tindrel::store::testing {
namespace {

// Runs four threads that insert and list through one shared repository, then checks that nothing
// threw, that all 200 utterances arrived and that the database is intact.
TEST(Concurrency, CallsFromSeveralThreadsAreSerialised) {
    StoreFixture store;
    const auto dialog = store.repo->create_dialog("d").id;
    constexpr int threads = 4;
    constexpr int per_thread = 50;
    std::vector<std::thread> workers;
    std::atomic<int> failures{0};
    for (int t = 0; t < threads; ++t) {
        // `t` is captured by copy because the loop changes it while workers run; the rest outlives
        // them until the joins.
        workers.emplace_back([&, t] {
            // An exception leaving a thread would end the whole test program, so it is counted
            // instead.
            try {
                for (int i = 0; i < per_thread; ++i) {
                    auto result = remote_result(t * 1000.0 + i, t * 1000.0 + i + 0.5);
                    result.speaker_voiceprint = handmade(0.9, 1 + t);
                    store.repo->insert(result, dialog);
                    store.repo->list_dialogs();
                    store.repo->list_speakers();
                }
            } catch (...) {
                ++failures;
            }
        });
    }
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(store.repo->list_utterances(dialog).size(), static_cast<std::size_t>(threads * per_thread));
    EXPECT_EQ(store.raw().value("PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace tindrel::store::testing
