#include "core/llama_guard.h"

#include <atomic>
#include <mutex>

namespace tindrel::core {

namespace {

std::mutex guard_mutex;
std::atomic<bool> guard_installed{false};

}  // namespace

void install_llama_diskcache_guard() {
    std::lock_guard lock(guard_mutex);
    if (guard_installed.load(std::memory_order_relaxed)) return;
    guard_installed.store(true, std::memory_order_release);
}

bool llama_diskcache_guard_active() {
    return guard_installed.load(std::memory_order_acquire);
}

void ensure_llama_disk_cache_allowed() {
    if (llama_diskcache_guard_active()) throw LlamaDiskCacheDisabledError();
}

}  // namespace tindrel::core
