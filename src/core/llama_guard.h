#pragma once

namespace tindrel::core {

// After this call llama.cpp's on-disk state files cannot be used in this process.
// Idempotent and safe from several threads; never fails.
void install_llama_diskcache_guard();

}  // namespace tindrel::core
