#include "core/worker/payload.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace tindrel::core::worker::payload_memory {

namespace {

constexpr std::size_t HUGE_PAGE_BYTES = std::size_t{2} << 20;

std::size_t mapped_length(std::size_t bytes) {
    return (bytes + HUGE_PAGE_BYTES - 1) / HUGE_PAGE_BYTES * HUGE_PAGE_BYTES;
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
    else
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
