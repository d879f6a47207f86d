#include "core/worker/payload.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

namespace tindrel::core::worker::payload_memory {

namespace {

constexpr std::size_t HUGE_PAGE_BYTES = std::size_t{2} << 20;

// The largest mapped buffer released lately is kept for the next one of its size: a payload of tens
// of megabytes that arrives again and again (an echo, a service's next batch) then finds its
// pages in place instead of faulting in fresh, zeroed ones. The kept pages are marked free, so
// the system takes them back under memory pressure.
constexpr std::size_t KEPT_AT_MOST_BYTES = std::size_t{256} << 20;

std::size_t mapped_length(std::size_t bytes) {
    return (bytes + HUGE_PAGE_BYTES - 1) / HUGE_PAGE_BYTES * HUGE_PAGE_BYTES;
}

struct KeptMapping {
    std::mutex mutex;
    void* data = nullptr;
    std::size_t length = 0;
};

KeptMapping& kept() {
    static KeptMapping mapping;
    return mapping;
}

// The kept mapping when it is exactly `length` long.
void* take_kept(std::size_t length) {
    KeptMapping& mapping = kept();
    std::lock_guard lock(mapping.mutex);
    if (mapping.data == nullptr || mapping.length != length) return nullptr;
    return std::exchange(mapping.data, nullptr);
}

// Keeps the mapping for reuse unless a larger one is kept (the smaller of the two is dropped: the
// steps of a payload growing as it arrives must not push out the buffer of the whole); false when
// it is not kept.
bool keep(void* data, std::size_t length) {
    if (length > KEPT_AT_MOST_BYTES) return false;
    KeptMapping& mapping = kept();
    void* dropped = nullptr;
    std::size_t dropped_length = 0;
    {
        std::lock_guard lock(mapping.mutex);
        if (mapping.data != nullptr && mapping.length > length) return false;
        ::madvise(data, length, MADV_FREE);
        dropped = std::exchange(mapping.data, data);
        dropped_length = std::exchange(mapping.length, length);
    }
    if (dropped != nullptr) ::munmap(dropped, dropped_length);
    return true;
}

}  // namespace

void* allocate(std::size_t bytes) {
    if (bytes < MAPPED_FROM_BYTES) {
        void* data = std::malloc(std::max<std::size_t>(bytes, 1));
        if (data == nullptr) throw std::bad_alloc();
        return data;
    }
    // Mapped with room to spare, then trimmed to a huge-page-aligned stretch of whole huge pages.
    const std::size_t length = mapped_length(bytes);
    if (void* reused = take_kept(length)) return reused;
    void* mapped =
        ::mmap(nullptr, length + HUGE_PAGE_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    auto* start = static_cast<std::uint8_t*>(mapped);
    const auto aligned_address =
        (reinterpret_cast<std::uintptr_t>(start) + HUGE_PAGE_BYTES - 1) & ~(std::uintptr_t{HUGE_PAGE_BYTES} - 1);
    auto* aligned = reinterpret_cast<std::uint8_t*>(aligned_address);
    if (aligned > start) ::munmap(start, static_cast<std::size_t>(aligned - start));
    std::uint8_t* end = start + length + HUGE_PAGE_BYTES;
    if (end > aligned + length)
        ::munmap(aligned + length, static_cast<std::size_t>(end - (aligned + length)));
    ::madvise(aligned, length, MADV_HUGEPAGE);  // a hint; without transparent huge pages it changes nothing
    return aligned;
}

void release(void* data, std::size_t bytes) noexcept {
    if (data == nullptr) return;
    if (bytes < MAPPED_FROM_BYTES)
        std::free(data);
    else if (!keep(data, mapped_length(bytes)))
        ::munmap(data, mapped_length(bytes));
}

}  // namespace tindrel::core::worker::payload_memory

namespace tindrel::core::worker {

Payload make_payload(ByteView bytes) {
    return Payload(bytes.begin(), bytes.end());
}

bool same_bytes(ByteView a, ByteView b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace tindrel::core::worker
