/*
 * Supplies the window's tests with the bytes of a model file made by a Python script, and with the
 * path at which the program's own hub settings place a named model.
 */
#include "generated_whisper_model.h"

#include "recognition/hub_settings.h"
#include "recognition/whisper_engine.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace tindrel::ui::testing {

namespace fs = std::filesystem;

const std::string& generated_model_bytes() {
    // The static makes the first caller run the tool while other threads wait; if the tool throws,
    // the next call tries again.
    static const std::string bytes = [] {
        static const tindrel::testing::TempDir folder;
        const fs::path out = folder.path() / "model.bin";
        const fs::path tool = fs::path(TINDREL_TEST_SOURCE_DIR).parent_path() / "tools" / "make-test-whisper-model";
        tindrel::testing::run_tool({"python3", tool.string(), out.string(), "--ftype", "f16"});
        return tindrel::testing::read_file(out);
    }();
    return bytes;
}

fs::path cached_whisper_model_path(const std::string& model) {
    // Repository and file name come from the program's own lookup for the current engine, so the
    // path follows any change made there.
    const recognition::WhisperModelFile file = recognition::whisper_model_hub_file(model, recognition::whisper_engine());
    return recognition::whisper_model_folder(file.repo_id) / file.filename;
}

}  // namespace tindrel::ui::testing
