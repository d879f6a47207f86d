// Which runtime a finished preload applies: the one resolved for the settings when the workers
// loaded its key (its label and reason are the ones shown), else what the workers loaded.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/processing/model_load_controller.h"

namespace tindrel::ui {
namespace {

recognition::WhisperRuntime runtime(std::string device, std::string compute_type, int index, std::string reason) {
    return {.model = {.model_size = "base", .device = std::move(device), .compute_type = std::move(compute_type),
                      .device_index = index},
            .label = "label of " + reason,
            .reason = reason};
}

TEST(LoadedRuntime, TheResolvedRuntimeStaysUnlessTheWorkersLoadedAnotherKey) {
    const recognition::WhisperRuntime resolved = runtime("cuda", "float16", 1, "resolved");
    struct Case {
        recognition::WhisperRuntime loaded;
        bool resolved_applies;
    };
    const std::vector<Case> cases{
        {runtime("cuda", "float16", 1, "loaded"), true},
        {runtime("cpu", "int8", 0, "loaded"), false},      // a CUDA fall-back inside the workers
        {runtime("cuda", "int8_float16", 1, "loaded"), false},
        {runtime("cuda", "float16", 0, "loaded"), false},  // another adapter
    };
    for (const Case& c : cases) {
        const recognition::WhisperRuntime applied = loaded_runtime_to_apply(resolved, c.loaded);
        EXPECT_EQ(applied, c.resolved_applies ? resolved : c.loaded) << c.loaded.model.device << c.loaded.model.compute_type;
    }
    // The key is the model with the runtime's device, compute type and index.
    EXPECT_EQ(ModelLoadController::model_key("base", resolved),
              (ModelKey{.model_size = "base", .device = "cuda", .compute_type = "float16", .device_index = 1}));
}

}  // namespace
}  // namespace tindrel::ui
