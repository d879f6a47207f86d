#pragma once

// What the media import needs of the recognition services besides the model gate: the media
// import service of the file model, its replacement by a fresh one, and a model's runtime. The
// model load controller, which owns the services and their factories, implements it.

#include <memory>
#include <string>

#include "recognition/runtime.h"

namespace tindrel::recognition {
class MediaImportService;
}

namespace tindrel::ui {

class ImportServices {
public:
    virtual ~ImportServices() = default;
    // The current media import service; null while none is made.
    virtual std::shared_ptr<recognition::MediaImportService> media_import_service() const = 0;
    // Stops the current one by force and makes a fresh one for the file model of the settings.
    virtual void replace_media_import_service() = 0;
    // The runtime the model runs on (cached per model).
    virtual recognition::WhisperRuntime runtime_for_model(const std::string& model) = 0;
};

}  // namespace tindrel::ui
