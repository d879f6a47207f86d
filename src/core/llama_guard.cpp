#include "core/llama_guard.h"

namespace tindrel::core {

void install_llama_diskcache_guard() {}

}  // namespace tindrel::core
