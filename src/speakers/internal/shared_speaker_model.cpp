/*
 * Finds, loads and shares one model, and rations the warnings about failed inference. A first
 * request makes the holder resolve the path (configured file, stored file or download) and build
 * the model; a failure is kept with its time and rethrown until the retry interval has passed. The
 * holder and the throttle both read monotonic_seconds, whose clock is a function pointer that
 * tests can swap. Each has its own lock, so an inference failure can be logged while a load is
 * running.
 */
#include "speakers/internal/shared_speaker_model.h"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>

#include "acquisition/hub_client.h"
#include "acquisition/network_environment.h"
#include "core/environment.h"
#include "core/errors.h"
#include "core/logging.h"
#include "core/monotonic_clock.h"
#include "core/paths.h"
#include "core/text.h"
#include "speakers/neural_voiceprint.h"

namespace tindrel::speakers::internal {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view MODEL_PATH_ENV = "TINDREL_SPEAKER_MODEL_PATH";

std::atomic<testing::MonotonicClock>& clock_in_use() {
    static std::atomic<testing::MonotonicClock> clock{&core::monotonic_seconds};
    return clock;
}

std::string error_text(const std::exception_ptr& error) {
    return core::classify_exception(error).message;
}

// Only "~" alone or before a slash is expanded; a form such as "~name/model" is left as it stands.
fs::path expand_home(const std::string& path) {
    if (path == "~") return core::home_dir();
    if (path.starts_with("~/")) return core::home_dir() / path.substr(2);
    return path;
}

fs::path downloaded_model() {
    const fs::path folder = speaker_model_folder();
    fs::create_directories(folder);
    core::Environment& environment = core::process_environment();
    acquisition::normalize_proxy_environment(environment);
    // Set only when absent, so a value already in the environment wins; the same holds for the
    // next one.
    if (!environment.get(acquisition::XET_HIGH_PERFORMANCE_ENV)) {
        environment.set(acquisition::XET_HIGH_PERFORMANCE_ENV, "1");
    }
    if (!environment.get(acquisition::XET_CONCURRENT_RANGE_GETS_ENV)) {
        environment.set(acquisition::XET_CONCURRENT_RANGE_GETS_ENV, "16");
    }
    return acquisition::HubClient{}.download_file(WESPEAKER_REPO_ID, WESPEAKER_FILENAME, folder);
}

// The holder's state, behind one lock held through a whole load.
class ModelHolder {
public:
    std::shared_ptr<const SpeakerModel> get() {
        const std::lock_guard lock(mutex_);
        if (model_) return model_;
        if (failure_ && monotonic_seconds() - failure_time_ < MODEL_LOAD_RETRY_SECONDS) {
            std::rethrow_exception(failure_);
        }
        failure_ = nullptr;
        try {
            // A throw leaves `model_` null, so the next request goes on to the failure test
            // instead of returning a half-made model.
            model_ = std::make_shared<const SpeakerModel>(resolve_speaker_model_path());
            return model_;
        } catch (...) {
            failure_ = std::current_exception();
            // The time is read after the attempt, not before it. Threads that waited on the lock
            // through a slow failed download thus get the stored error instead of each starting
            // another one.
            failure_time_ = monotonic_seconds();
            core::log_quietly(spdlog::level::warn,
                              "WeSpeaker voiceprint unavailable: " + error_text(failure_));
            throw;
        }
    }

    void reset() {
        const std::lock_guard lock(mutex_);
        // Drops only the holder's reference: a caller that still has the pointer keeps the old
        // model alive.
        model_.reset();
        failure_ = nullptr;
        failure_time_ = 0.0;
    }

private:
    std::mutex mutex_;
    std::shared_ptr<const SpeakerModel> model_;
    std::exception_ptr failure_;
    double failure_time_ = 0.0;
};

ModelHolder& model_holder() {
    // Never destroyed: analyses on other threads may still hold the model while the process ends.
    static ModelHolder* holder = new ModelHolder();
    return *holder;
}

class InferenceLogThrottle {
public:
    // Whether a failure may be logged now (and if so, now counts as the last logged one).
    bool admit(double now) {
        const std::lock_guard lock(mutex_);
        if (now - last_logged_ < INFERENCE_ERROR_LOG_INTERVAL_SECONDS) return false;
        last_logged_ = now;
        return true;
    }
    void reset() {
        const std::lock_guard lock(mutex_);
        last_logged_ = 0.0;
    }

private:
    std::mutex mutex_;
    double last_logged_ = 0.0;
};

InferenceLogThrottle& inference_log_throttle() {
    // Never destroyed either, so a thread that logs while the process ends still finds a live
    // lock.
    static InferenceLogThrottle* throttle = new InferenceLogThrottle();
    return *throttle;
}

}  // namespace

double monotonic_seconds() {
    return clock_in_use().load()();
}

fs::path speaker_model_folder() {
    return core::data_dir() / "models" / "speaker" / "wespeaker-resnet34-lm";
}

fs::path resolve_speaker_model_path() {
    // An unset variable and a blank one both come out empty and lead on to the stored file.
    const std::string configured(
        core::strip_blanks(core::process_environment().get(MODEL_PATH_ENV).value_or("")));
    if (!configured.empty()) {
        const fs::path path = expand_home(configured);
        std::error_code ignored;
        // With an error code the test gives false instead of throwing when the path cannot be
        // examined, so that case ends in the same message. A configured path never falls back to
        // the stored file or a download.
        if (!fs::is_regular_file(path, ignored)) {
            throw std::runtime_error("WeSpeaker ONNX model was not found: " + path.string());
        }
        return path;
    }
    const fs::path stored = speaker_model_folder() / WESPEAKER_FILENAME;
    std::error_code ignored;
    if (fs::is_regular_file(stored, ignored)) return stored;
    return downloaded_model();
}

std::shared_ptr<const SpeakerModel> shared_speaker_model() {
    return model_holder().get();
}

void log_inference_error(const std::exception_ptr& error) noexcept {
    // The function is noexcept, so an exception that got out of it would end the process.
    try {
        if (!inference_log_throttle().admit(monotonic_seconds())) return;
        core::log_quietly(spdlog::level::warn, "WeSpeaker inference failed: " + error_text(error) + "\n" +
                                                   core::exception_trace(error));
    } catch (...) {
        // Only building the text can fail (memory); the analysis goes on without the record.
    }
}

namespace testing {

void set_monotonic_clock(MonotonicClock clock) {
    // nullptr is replaced before it is stored, because monotonic_seconds calls the pointer without
    // testing it.
    clock_in_use().store(clock != nullptr ? clock : &core::monotonic_seconds);
}

void reset_shared_speaker_model() {
    model_holder().reset();
    inference_log_throttle().reset();
}

}  // namespace testing

}  // namespace tindrel::speakers::internal
