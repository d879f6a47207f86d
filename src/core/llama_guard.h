#pragma once

// llama.cpp can save and restore its state (the prompt cache) in files whose format is not safe
// for application data. The program never uses them: once the guard is installed, every path
// that would read or write such a file refuses.

#include <stdexcept>

namespace tindrel::core {

inline constexpr const char* LLAMA_DISK_CACHE_DISABLED_MESSAGE =
    "Persistent llama.cpp disk caching is disabled because its serialization format is unsafe for "
    "application data";

class LlamaDiskCacheDisabledError : public std::runtime_error {
public:
    LlamaDiskCacheDisabledError() : std::runtime_error(LLAMA_DISK_CACHE_DISABLED_MESSAGE) {}
};

// The only persistent prompt cache the program knows once the guard is installed: building one,
// with any arguments, fails.
class DisabledLlamaDiskCache {
public:
    template <typename... Args>
    explicit DisabledLlamaDiskCache(Args&&...) {
        throw LlamaDiskCacheDisabledError();
    }
};

// The process-wide guard; its identity shows that a second install changed nothing.
class LlamaDiskCacheGuard {
public:
    LlamaDiskCacheGuard(const LlamaDiskCacheGuard&) = delete;
    LlamaDiskCacheGuard& operator=(const LlamaDiskCacheGuard&) = delete;

private:
    LlamaDiskCacheGuard() = default;
    friend const LlamaDiskCacheGuard& install_llama_diskcache_guard();
};

// After this call llama.cpp's on-disk state files cannot be used in this process. Called before
// llama.cpp is loaded. Idempotent (every call returns the same guard) and safe from several
// threads (a function-local static and an atomic flag); never fails.
const LlamaDiskCacheGuard& install_llama_diskcache_guard();

// Whether a real persistent-cache component was available when the guard module was first used,
// before any guard. This build links none, so it is false; the self-test checks it.
bool llama_diskcache_distribution_available();

// True once the guard is installed in this process.
bool llama_diskcache_guard_active();

// The program's llama.cpp wrapper calls this before every llama_state_*_file /
// llama_state_seq_*_file call (and before building any persistent prompt cache); with the guard
// installed it throws LlamaDiskCacheDisabledError. Nothing in the program may call those
// functions without going through it.
void ensure_llama_disk_cache_allowed();

}  // namespace tindrel::core
