// The account's profile from the cloud API ("GET /v1/me"): one request at a time, at most one
// every five seconds unless forced, answers of an account no longer signed in dropped; a 401
// signs the account out without a question, other failures are only logged.
#include <exception>

#include <QTimer>

#include "cloud/cloud_api_client.h"
#include "cloud/oidc_auth_client.h"
#include "core/logging.h"
#include "settings/settings_values.h"
#include "ui/cloud/account_controller.h"
#include "ui/cloud/cloud_failure_value.h"
#include "ui/processing/hub_handle.h"
#include "ui/task_pool.h"

namespace tindrel::ui {

namespace {

constexpr int HTTP_UNAUTHORIZED = 401;

}  // namespace

// A running request turns away even a forced call, since the loading flag is tested before
// `force`. Unforced calls also respect the throttle: with the last profile received at 100.0, a
// call at 103.0 returns (3.0 < 5.0) and one at 105.0 goes through. A stamp of 0.0 means no profile
// is held, so nothing is throttled.
void AccountController::load_cloud_profile(bool force) {
    if (context_.closing || cloud_.cloud_api == nullptr || !cloud_is_authenticated() || cloud_.cloud_profile_loading) {
        return;
    }
    if (!force && cloud_.cloud_profile_loaded_at > 0.0 &&
        clock_() - cloud_.cloud_profile_loaded_at < CLOUD_PROFILE_MIN_INTERVAL_SECONDS) {
        return;
    }
    cloud_.cloud_profile_loading = true;
    // Both are read here, before the job is queued, and travel with the answer, so that its slot
    // can tell whether the account that asked is still the current one.
    const std::int64_t generation = cloud_.auth_generation;
    const std::string subject = current_subject();
    // The job owns shared copies of the client and the hub and does not capture `this`, so it
    // touches no controller state from the pool.
    const std::shared_ptr<cloud::CloudApiClient> api = cloud_.cloud_api;
    const std::shared_ptr<HubHandle> hub = hub_;
    auto work = [api, hub, generation, subject] {
        nlohmann::json profile;
        std::exception_ptr failure;
        try {
            profile = api->request("GET", "/v1/me");
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            const CloudFailure error = cloud_failure_of(failure);
            hub->emit([&](AppSignals& signals) { Q_EMIT signals.cloud_profile_failed(generation, subject, error); });
        } else {
            hub->emit([&](AppSignals& signals) { Q_EMIT signals.cloud_profile_loaded(generation, subject, profile); });
        }
    };
    try {
        cloud_.cloud_executor->submit(std::move(work));
    } catch (const std::exception& error) {
        // No job means no signal that would clear the flag; left set, it would turn away every
        // later request.
        cloud_.cloud_profile_loading = false;
        core::log_quietly(spdlog::level::err,
                          std::string("failed to submit the cloud profile request: ") + error.what());
    }
}

bool AccountController::cloud_profile_response_is_current(std::int64_t generation, const std::string& subject) const {
    return generation == cloud_.auth_generation && subject == current_subject();
}

void AccountController::on_cloud_profile_loaded(std::int64_t generation, const std::string& subject,
                                                const nlohmann::json& profile) {
    if (context_.closing) return;
    // Cleared before the test for a stale answer, because the reload queued there would otherwise
    // stop at this flag.
    cloud_.cloud_profile_loading = false;
    if (!cloud_profile_response_is_current(generation, subject)) {
        // The account changed while the answer travelled: the current one's profile is asked for.
        if (cloud_is_authenticated()) QTimer::singleShot(0, this, [this] { load_cloud_profile(true); });
        return;
    }
    cloud_.cloud_profile_loaded_at = clock_();
    // An answer that is not an object becomes an empty one, yet it still counts as received for
    // the throttle.
    cloud_.cloud_profile = profile.is_object() ? profile : nlohmann::json::object();
    update_account_button();
}

void AccountController::on_cloud_profile_failed(std::int64_t generation, const std::string& subject,
                                                const CloudFailure& error) {
    if (context_.closing) return;
    cloud_.cloud_profile_loading = false;
    if (!cloud_profile_response_is_current(generation, subject)) {
        if (cloud_is_authenticated()) QTimer::singleShot(0, this, [this] { load_cloud_profile(true); });
        return;
    }
    core::log_quietly(spdlog::level::warn, "failed to load cloud profile: " + error.message);
    if (error.status_code == HTTP_UNAUTHORIZED) sign_out_rejected_account();
    // Any other failure keeps the old profile; the throttle counts from the last one received.
}

// Raising the generation makes a profile answer requested earlier stale: one asked for at
// generation 3 no longer matches 4. The in-progress flag is set before the controls are refreshed,
// so the button shows the running sign-out until its outcome arrives.
void AccountController::sign_out_rejected_account() {
    cloud_.cloud_operation_active = false;
    set_processing_location(std::string(settings::PROCESSING_LOCAL));
    ++cloud_.auth_generation;
    forget_profile();
    if (cloud_.auth_client != nullptr) {
        cloud_.auth_in_progress = true;
        run_sign_out();
    }
    refresh_account_controls();
}

void AccountController::forget_profile() {
    cloud_.cloud_profile = nlohmann::json::object();
    // Zero also lifts the throttle, so the next account's first request does not wait for the
    // previous one's time.
    cloud_.cloud_profile_loaded_at = 0.0;
}

}  // namespace tindrel::ui
