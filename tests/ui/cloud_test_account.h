#pragma once

// The window's cloud side for the routing tests: a stand-in for the account (signed in or not,
// the processing location kept where the window keeps it, the offer to continue locally answered
// by the test and noted), and a cloud processing service over the fake cloud API with a fixed
// access token.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/cloud_api_client.h"
#include "cloud/cloud_processing_service.h"
#include "cloud/dialog_mapping_store.h"
#include "settings/settings_records.h"
#include "settings/settings_values.h"
#include "support/fake_cloud_api.h"
#include "ui/cloud/cloud_account.h"
#include "ui/cloud/cloud_router.h"
#include "ui/main_window.h"

namespace tindrel::ui::testing {

struct SeenOffer {
    CloudFailure error;
    std::string action;
};

class TestCloudAccount : public CloudAccount {
public:
    // The location starts as "cloud". The account controller owns the window's processing
    // settings; this stand-in writes them in the same place.
    explicit TestCloudAccount(MainWindow& window)
        : settings_(const_cast<settings::LoadedSettings&>(window.state().settings)) {
        settings_.processing.location = std::string(settings::PROCESSING_CLOUD);
    }

    bool signed_in = true;
    // The answer to the offer: "Да" switches the location to local.
    bool accept_offer = true;
    std::vector<SeenOffer> offers;
    std::vector<std::string> locations;
    int profile_loads = 0;

    bool cloud_is_authenticated() const override { return signed_in; }
    bool cloud_processing_active() const override {
        return settings_.processing.location == settings::PROCESSING_CLOUD;
    }
    bool cloud_routing_active() const override { return cloud_processing_active(); }
    void load_cloud_profile(bool /*force*/) override { ++profile_loads; }
    void set_processing_location(const std::string& location) override {
        settings_.processing.location = location;
        locations.push_back(location);
    }
    bool offer_local_processing(const CloudFailure& error, std::string_view action) override {
        offers.push_back({error, std::string(action)});
        if (accept_offer) set_processing_location(std::string(settings::PROCESSING_LOCAL));
        return accept_offer;
    }
    void start_cloud_login(bool /*prompt_switch*/) override {}

private:
    settings::LoadedSettings& settings_;
};

// The window's router sends its calls to `api` on behalf of `account`.
inline void route_to_fake_cloud(MainWindow& window, TestCloudAccount& account, tindrel::testing::FakeCloudApi& api,
                                const std::filesystem::path& mapping_file) {
    auto client = std::make_shared<cloud::CloudApiClient>(
        cloud::CloudConfig{.api_base_url = api.base_url(),
                           .oidc_issuer = "http://127.0.0.1:9/realms/x",
                           .timeout_seconds = 10.0},
        [] { return std::optional<std::string>("access-token"); });
    cloud::CloudProcessingOptions options;
    options.mapping_store = std::make_shared<cloud::CloudDialogMappingStore>(mapping_file);
    options.poll_interval_seconds = 0.05;
    window.cloud_router().use_processing_service(std::make_shared<cloud::CloudProcessingService>(client, options));
    window.cloud_router().set_account(&account);
}

}  // namespace tindrel::ui::testing
