#pragma once

// The cloud account in the window: the silent restore of a saved sign-in at start, the browser
// sign-in from the toolbar's account button, its outcome, the account's profile and allowance on
// the button and in the account popup, the sign-out, and the processing location with the two
// tests that decide where work goes. The blocking calls of the clients run on the cloud pool and
// only emit the hub's four account signals; every decision is taken in their slots, on the
// window's thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <QObject>
#include <nlohmann/json.hpp>

#include "cloud/auth_records.h"
#include "ui/cloud/cloud_account.h"
#include "ui/context/operation_state.h"
#include "ui/context/window_context.h"
#include "ui/context/window_reload.h"
#include "ui/window_state.h"
#include "ui/window_widgets.h"

namespace tindrel::ui {

class HubHandle;

// The profile is asked for at most this often, unless forced.
inline constexpr double CLOUD_PROFILE_MIN_INTERVAL_SECONDS = 5.0;

class AccountController : public QObject, public CloudAccount {
    Q_OBJECT

public:
    // `cloud` holds the clients (none when the configuration was refused) and the account's
    // fields; `operation` tells whether a recording or an import runs on its start snapshot.
    AccountController(WindowContext& context, CloudState& cloud, const OperationState& operation,
                      const WindowWidgets& widgets, WindowReload& reload, QObject* parent = nullptr);
    ~AccountController() override;
    AccountController(const AccountController&) = delete;
    AccountController& operator=(const AccountController&) = delete;

    // CloudAccount.
    bool cloud_is_authenticated() const override;
    bool cloud_processing_active() const override;
    bool cloud_routing_active() const override;
    void load_cloud_profile(bool force = false) override;
    void set_processing_location(const std::string& location) override;
    bool offer_local_processing(const CloudFailure& error, std::string_view action) override;
    void start_cloud_login(bool prompt_switch) override;

    // Once, on the first turn of the event loop after the window is built.
    void restore_cloud_session();
    void account_button_clicked();
    void show_account_dialog();
    void logout_cloud_account();
    void update_account_button();

    const nlohmann::json& cloud_profile() const { return cloud_.cloud_profile; }
    std::int64_t auth_generation() const { return cloud_.auth_generation; }

    // The clock of the profile's throttle (monotonic seconds); for tests.
    void set_clock(std::function<double()> clock) { clock_ = std::move(clock); }

    // The close: no completion reaches the window any more.
    void shutdown();

private:
    // Slots of the hub's account signals.
    void on_auth_completed(const std::optional<cloud::AuthSession>& session, bool prompt_switch);
    void on_auth_failed(const CloudFailure& error, bool interactive);
    void on_cloud_profile_loaded(std::int64_t generation, const std::string& subject, const nlohmann::json& profile);
    void on_cloud_profile_failed(std::int64_t generation, const std::string& subject, const CloudFailure& error);
    bool cloud_profile_response_is_current(std::int64_t generation, const std::string& subject) const;

    // Runs a restore, sign-in or sign-out of the sign-in client on the cloud pool; its outcome
    // comes back as auth_completed or auth_failed with `prompt_switch`.
    void run_auth_operation(std::function<std::optional<cloud::AuthSession>(cloud::OidcAuthClient&)> operation,
                            bool prompt_switch);
    // The client's sign-out on the cloud pool; its end arrives as a non-interactive outcome.
    void run_sign_out();
    // The 401 of the profile: signed out without a question.
    void sign_out_rejected_account();
    // Forgets the profile of the account that is no longer signed in.
    void forget_profile();
    // The subject of the signed-in user; empty when there is none.
    std::string current_subject() const;
    std::optional<cloud::OidcUser> current_user() const;
    // The button and the controls that follow the operation state.
    void refresh_account_controls();
    // The settings dialog's summary line; it has none to refresh yet.
    void refresh_settings_summary() {}

    WindowContext& context_;
    CloudState& cloud_;
    const OperationState& operation_;
    const WindowWidgets& widgets_;
    WindowReload& reload_;
    std::shared_ptr<HubHandle> hub_;
    std::function<double()> clock_;
};

}  // namespace tindrel::ui
