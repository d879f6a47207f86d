/*
 * Builds speech batches and wires a processing service to the fake API, so a test can drive
 * uploads and polling without waiting in real time. The fixture makes the client against the
 * fake's address, then the mapping store, and hands both to the service. Unless the test brings
 * its own hooks, a sleep is recorded and added to a simulated time that starts at 1000, so the
 * service sees its own waits as elapsed time.
 */
#pragma once

// A cloud processing service over the fake cloud service, with a map file of its own and a clock
// for polling that only moves when the session sleeps.

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "cloud/cloud_api_client.h"
#include "cloud/cloud_failure.h"
#include "cloud/cloud_processing_service.h"
#include "support/fake_cloud_api.h"
#include "support/temp_dir.h"

namespace tindrel::cloud::testing {

inline core::AudioBatch speech_batch(core::Source source, double started_at, std::size_t samples = 1600) {
    core::AudioBatch batch{.source = source,
                           .started_at = started_at,
                           .ended_at = started_at + samples / 16000.0,
                           .sample_rate = 16000};
    // Two bytes per sample: the default 1600 samples make 3200 bytes and last 0.1 s at 16000 Hz.
    batch.pcm_bytes.resize(samples * 2);
    // The pattern depends only on the index, so equal sizes give equal audio; byte 37 is 259
    // modulo 256, which is 3.
    for (std::size_t i = 0; i < batch.pcm_bytes.size(); ++i)
        batch.pcm_bytes[i] = static_cast<std::uint8_t>(i * 7);
    batch.device_name = source == core::Source::self ? "Microphone" : "Speakers";
    batch.speaker_voiceprint = core::Voiceprint{0.6, 0.8};
    batch.local_cluster_id = source == core::Source::self ? std::nullopt : std::optional<std::int64_t>(4);
    return batch;
}

struct ServiceFixture {
    tindrel::testing::FakeCloudApi api;
    tindrel::testing::TempDir dir;
    std::shared_ptr<CloudApiClient> client;
    std::shared_ptr<CloudDialogMappingStore> mapping;
    std::unique_ptr<CloudProcessingService> service;
    std::atomic<double> monotonic{1000.0};
    std::mutex mutex;
    std::vector<double> sleeps;

    explicit ServiceFixture(CloudProcessingOptions options = {}) {
        client = std::make_shared<CloudApiClient>(CloudConfig{.api_base_url = api.base_url(),
                                                              .oidc_issuer = "http://127.0.0.1:9/realms/x",
                                                              .timeout_seconds = 5.0},
                                                  [] { return std::optional<std::string>("access-token"); });
        mapping = std::make_shared<CloudDialogMappingStore>(dir / "cloud-dialog-mapping.json");
        // Replaces a store the caller may have put into the options; `mapping` is therefore the
        // one the service gets.
        options.mapping_store = mapping;
        // A test that passes its own sleep must move `monotonic` itself, and `sleeps` stays empty.
        if (!options.sleep) {
            options.sleep = [this](double seconds) {
                std::lock_guard lock(mutex);
                sleeps.push_back(seconds);
                // Load and store are two steps; the lock keeps two sleepers from losing one of the
                // additions.
                monotonic.store(monotonic.load() + seconds);
            };
        }
        if (!options.monotonic) options.monotonic = [this] { return monotonic.load(); };
        service = std::make_unique<CloudProcessingService>(client, std::move(options));
    }

    std::size_t sleep_count() {
        std::lock_guard lock(mutex);
        return sleeps.size();
    }
};

template <typename Call>
CloudProcessingError processing_error_of(Call&& call) {
    try {
        call();
    } catch (const CloudProcessingError& error) {
        return error;
    }
    // A marker instead of a failure: the caller's check of the code shows that nothing was thrown.
    // Exceptions of other types pass through.
    return CloudProcessingError(CloudFailureKind::invalid_request, "NO_ERROR", "no error");
}

}  // namespace tindrel::cloud::testing
