// Builds for systems other than macOS have no ScreenCaptureKit: the bindings are not installed.

#include <stdexcept>

#include "audio/macos/screencapturekit_bridge.h"

namespace tindrel::audio {

namespace {

// The load and stream calls throw the not-installed message and the content request reports it, so
// no caller ever receives a stream to use.
class AbsentScreenCapture final : public ScreenCaptureNative {
public:
    void load() override { throw std::runtime_error(SCREENCAPTUREKIT_NOT_INSTALLED_MESSAGE); }
    // Runs done on the caller's own thread before returning, so the caller must not hold a
    // non-recursive lock that done also takes.
    void request_shareable_content(ShareableContentCompletion done) override {
        done(nullptr, std::string(SCREENCAPTUREKIT_NOT_INSTALLED_MESSAGE));
    }
    std::shared_ptr<NativeCaptureStream> make_stream(const ShareableContent&, const SystemAudioStreamConfiguration&,
                                                     std::shared_ptr<ScreenCaptureDelegateOwner>) override {
        throw std::runtime_error(SCREENCAPTUREKIT_NOT_INSTALLED_MESSAGE);
    }
};

}  // namespace

std::shared_ptr<ScreenCaptureNative> screencapturekit_native() {
    // The object holds no state, so one shared instance serves every caller.
    static const auto native = std::make_shared<AbsentScreenCapture>();
    return native;
}

}  // namespace tindrel::audio
