#include "core/llama_guard.h"

#include <atomic>

namespace tindrel::core {

namespace {

std::atomic<bool> guard_installed{false};

}  // namespace

const LlamaDiskCacheGuard& install_llama_diskcache_guard() {
    static const LlamaDiskCacheGuard guard;
    guard_installed.store(true, std::memory_order_release);
    return guard;
}

bool llama_diskcache_distribution_available() {
    // The program carries no on-disk prompt cache of llama.cpp's, so there is none to find.
    return false;
}

bool llama_diskcache_guard_active() {
    return guard_installed.load(std::memory_order_acquire);
}

void ensure_llama_disk_cache_allowed() {
    if (llama_diskcache_guard_active()) throw LlamaDiskCacheDisabledError();
}

}  // namespace tindrel::core
