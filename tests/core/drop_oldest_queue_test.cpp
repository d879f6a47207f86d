/*
 * Checks a bounded queue that makes room by discarding its oldest item, and whose readers wait
 * with a time limit. Pushes report whether something was dropped, and a running count keeps the
 * total. The threaded tests cover several producers at once, and a waiting reader released by an
 * item or by a wake.
 */
#include "core/drop_oldest_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tindrel::core {
namespace {

using namespace std::chrono_literals;

TEST(DropOldestQueue, AFullQueueDropsItsOldestItemAndKeepsTheNewestInOrder) {
    DropOldestQueue<int> queue(3);
    std::vector<bool> dropped;
    // Pushes 4 and 5 find the queue full and evict 1 and 2, so they return true.
    for (int i = 1; i <= 5; ++i) dropped.push_back(queue.push(i));
    EXPECT_EQ(dropped, (std::vector<bool>{false, false, false, true, true}));
    EXPECT_EQ(queue.size(), 3U);
    EXPECT_EQ(queue.dropped(), 2U);
    std::vector<int> taken;
    while (auto item = queue.pop_for(0ms)) taken.push_back(*item);
    EXPECT_EQ(taken, (std::vector<int>{3, 4, 5}));
    EXPECT_THROW(DropOldestQueue<int>(0), std::invalid_argument);
}

// Many producers flood a queue nobody empties: it never holds more than its capacity, and every
// item pushed is either still in it or counted as dropped.
TEST(DropOldestQueue, AFloodFromSeveralThreadsNeverExceedsTheCapacity) {
    DropOldestQueue<int> queue(64);
    std::atomic<std::size_t> largest{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
        producers.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) {
                queue.push(i);
                const std::size_t now = queue.size();
                std::size_t seen = largest.load();
                // Keeps the maximum without a lock. A failed exchange reloads seen, so the loop
                // ends once another thread has recorded a size at least as large.
                while (now > seen && !largest.compare_exchange_weak(seen, now)) {
                }
            }
        });
    }
    for (auto& producer : producers) producer.join();
    EXPECT_LE(largest.load(), 64U);
    EXPECT_EQ(queue.size(), 64U);
    // Of 20000 pushes 64 items remain, so 19936 must have been dropped.
    EXPECT_EQ(queue.dropped(), 4U * 5000U - 64U);
}

TEST(DropOldestQueue, AWaitEndsWithTheNextItemOrWhenWoken) {
    DropOldestQueue<int> queue(2);
    std::thread producer([&] {
        // The pause makes it likely that the reader is already waiting; if the push wins, the item
        // is simply there.
        std::this_thread::sleep_for(20ms);
        queue.push(7);
    });
    const auto item = queue.pop_for(20s);
    producer.join();
    ASSERT_TRUE(item);
    EXPECT_EQ(*item, 7);

    std::thread waker([&] {
        std::this_thread::sleep_for(20ms);
        queue.wake();
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(queue.pop_for(20s));
    waker.join();
    // A wait that ran its full 20 seconds would also return nothing, so the elapsed time tells the
    // two apart.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s) << "the wake did not end the wait";
    EXPECT_FALSE(queue.pop_for(0ms)) << "a wake is used up by the wait it ended";
}

}  // namespace
}  // namespace tindrel::core
