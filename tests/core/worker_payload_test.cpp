/*
 * Checks the byte buffers that carry job payloads, at sizes around the one where they move into a
 * memory mapping and under reuse by several threads. Each test fills a buffer with a pattern that
 * depends on a seed and reads it back, so lost bytes or bytes of another buffer show up as a
 * mismatch.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/worker/payload.h"

namespace tindrel::core::worker {
namespace {

constexpr std::size_t MAPPED = payload_memory::MAPPED_FROM_BYTES;

// Position and seed both enter each byte: seed 5 gives 5, 136, then 267 % 251 = 16.
void fill(Payload& bytes, unsigned seed) {
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((i * 131 + seed) % 251);
}

// The count is separate from the size so that a grown buffer can be checked on its old part alone.
bool holds(const Payload& bytes, unsigned seed, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (bytes[i] != static_cast<std::uint8_t>((i * 131 + seed) % 251)) return false;
    return true;
}

TEST(WorkerPayload, BuffersOnBothSidesOfTheMappedSizeKeepTheirBytes) {
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, MAPPED - 1, MAPPED, MAPPED + 1, 37 * MAPPED / 4}) {
        for (int round = 0; round < 3; ++round) {  // later rounds may get a buffer released before
            Payload bytes(size);
            fill(bytes, static_cast<unsigned>(size + round));
            const Payload copy = bytes;
            EXPECT_TRUE(same_bytes(copy, bytes)) << size;
            // Growing keeps what was there, whether the buffer moves into a mapping or not.
            bytes.resize(size * 2 + 1);
            EXPECT_TRUE(holds(bytes, static_cast<unsigned>(size + round), size)) << size;
            bytes.shrink_to_fit();
            EXPECT_TRUE(same_bytes(make_payload(copy), copy)) << size;
        }
    }
}

TEST(WorkerPayload, BuffersReleasedAndTakenAgainFromManyThreadsNeverOverlap) {
    constexpr int THREADS = 6;
    std::vector<int> failures(THREADS, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&failures, t] {
            for (int i = 0; i < 20; ++i) {
                Payload bytes(2 * MAPPED);  // all of one size: each may be the kept one
                fill(bytes, static_cast<unsigned>(t * 100 + i));
                // Gives the other threads a chance to write while this buffer is still held.
                std::this_thread::yield();
                // Each thread touches only its own slot, so the counters need no lock.
                if (!holds(bytes, static_cast<unsigned>(t * 100 + i), bytes.size())) ++failures[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < THREADS; ++t) EXPECT_EQ(failures[t], 0) << t;
}

}  // namespace
}  // namespace tindrel::core::worker
