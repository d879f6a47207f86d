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

// After this call llama.cpp's on-disk state files cannot be used in this process. Called before
// llama.cpp is loaded. Idempotent and safe from several threads (it works under a lock); never
// fails.
void install_llama_diskcache_guard();

// True once the guard is installed in this process.
bool llama_diskcache_guard_active();

// The program's llama.cpp wrapper calls this before every llama_state_*_file /
// llama_state_seq_*_file call (and before building any persistent prompt cache); with the guard
// installed it throws LlamaDiskCacheDisabledError. Nothing in the program may call those
// functions without going through it.
void ensure_llama_disk_cache_allowed();

}  // namespace tindrel::core
