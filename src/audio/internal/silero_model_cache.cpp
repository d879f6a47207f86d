#include <utility>

#include "audio/internal/silero_model.h"
#include "core/resources.h"

namespace tindrel::audio::internal {

std::shared_ptr<SileroModel> SileroModelCache::get(const std::filesystem::path& path) {
    const std::lock_guard lock(mutex_);
    if (!model_) model_ = loader_(path);
    return model_;
}

std::filesystem::path shipped_silero_model_path() {
    return core::resource_path({"assets", "silero_vad_v6.onnx"});
}

std::shared_ptr<SileroModel> shared_silero_model() {
    // Never destroyed: capture threads may still run the model while the process ends.
    static SileroModelCache* cache = new SileroModelCache();
    return cache->get(shipped_silero_model_path());
}

}  // namespace tindrel::audio::internal
