#pragma once

// The raw bytes of a frame's payload (PCM, files). Large buffers are mapped on their own, asking
// for huge pages: tens of megabytes then cost a few dozen page faults instead of tens of
// thousands, which dominates the time a payload takes to cross on machines where a page fault
// is dear. Growing a payload leaves the new bytes uninitialised, since they are read into at once.

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <vector>

namespace tindrel::core::worker {

namespace payload_memory {
// Buffers from this size on are mapped on their own.
inline constexpr std::size_t MAPPED_FROM_BYTES = std::size_t{4} << 20;
void* allocate(std::size_t bytes);
void release(void* data, std::size_t bytes) noexcept;
}  // namespace payload_memory

template <typename T>
struct PayloadAllocator {
    using value_type = T;

    PayloadAllocator() noexcept = default;
    template <typename U>
    PayloadAllocator(const PayloadAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)

    T* allocate(std::size_t count) { return static_cast<T*>(payload_memory::allocate(count * sizeof(T))); }
    void deallocate(T* data, std::size_t count) noexcept { payload_memory::release(data, count * sizeof(T)); }

    // Default-initialised, i.e. left as they are: resize() does not zero what is overwritten next.
    template <typename U>
    void construct(U* place) noexcept {
        ::new (static_cast<void*>(place)) U;
    }
    template <typename U, typename... Args>
    void construct(U* place, Args&&... args) {
        ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
    }

    template <typename U>
    bool operator==(const PayloadAllocator<U>&) const noexcept {
        return true;
    }
};

using Payload = std::vector<std::uint8_t, PayloadAllocator<std::uint8_t>>;
using ByteView = std::span<const std::uint8_t>;

// A payload holding a copy of the bytes.
Payload make_payload(ByteView bytes);
// True when both hold the same bytes.
bool same_bytes(ByteView a, ByteView b);

}  // namespace tindrel::core::worker
