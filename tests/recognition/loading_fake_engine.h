#pragma once

// A Whisper engine for the model loading tests: a small table of hub files, and models that only
// remember how they were built. It counts builds and can refuse them, like a device that fails.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "recognition/whisper_engine.h"

namespace tindrel::recognition::testing_support {

class FakeWhisperModel : public WhisperModel {
public:
    explicit FakeWhisperModel(WhisperModelSpec spec) : spec(std::move(spec)) {}
    WhisperTranscription transcribe(const WhisperInput&, const WhisperOptions&, const WhisperAbortCheck&) override {
        return {};
    }
    const WhisperModelSpec spec;
};

class FakeWhisperEngine : public WhisperEngine {
public:
    explicit FakeWhisperEngine(std::map<std::string, WhisperModelFile> table = {}) : table_(std::move(table)) {}

    int cuda_device_count() const override { return 0; }
    std::set<std::string> supported_compute_types(int) const override { return {}; }
    std::optional<WhisperModelFile> model_file(const std::string& model_id) const override {
        const auto found = table_.find(model_id);
        if (found == table_.end()) return std::nullopt;
        return found->second;
    }
    std::unique_ptr<WhisperModel> build_model(const WhisperModelSpec& spec) const override {
        {
            const std::lock_guard lock(mutex_);
            builds_.push_back(spec);
        }
        if (refuse_) refuse_(spec);
        return std::make_unique<FakeWhisperModel>(spec);
    }

    // Called with every build before it succeeds; throwing from it fails the build.
    void refuse_builds(std::function<void(const WhisperModelSpec&)> refuse) { refuse_ = std::move(refuse); }
    // Every build asked for, failed ones included.
    std::vector<WhisperModelSpec> builds() const {
        const std::lock_guard lock(mutex_);
        return builds_;
    }

private:
    std::map<std::string, WhisperModelFile> table_;
    std::function<void(const WhisperModelSpec&)> refuse_;
    mutable std::mutex mutex_;
    mutable std::vector<WhisperModelSpec> builds_;
};

}  // namespace tindrel::recognition::testing_support
