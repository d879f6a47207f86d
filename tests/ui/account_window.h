#pragma once

// The window with its cloud account against the fake identity provider and the fake cloud API on
// the loopback interface, named through the environment as a deployment names them. The
// browser's part of a sign-in is played by an HTTP client that follows the provider's redirect.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cloud/cloud_test_support.h"
#include "popup_answers.h"
#include "support/fake_cloud_api.h"
#include "support/fake_oidc_provider.h"
#include "support/scoped_env.h"
#include "ui/cloud/account_controller.h"
#include "controller_context.h"
#include "window_test_support.h"

namespace tindrel::ui::testing {

// An account controller of its own over the window's sign-in client, in operation states the test
// sets (a recording, an import) that the window has no quick way into.
struct SideAccount {
    explicit SideAccount(MainWindow& window);
    ~SideAccount();
    SideAccount(const SideAccount&) = delete;
    SideAccount& operator=(const SideAccount&) = delete;

    ControllerContext context;
    std::unique_ptr<AccountController> controller;
};

class AccountWindow : public WindowTest {
protected:
    AccountWindow();
    ~AccountWindow() override;

    // A window whose sign-in goes through the test's browser, shown, its restore at start ended.
    std::unique_ptr<MainWindow> account_window();
    // Presses the account button and answers the popups that follow; returns what they showed once
    // the sign-in has ended and every answer was used.
    std::vector<SeenPopup> press_account_button(MainWindow& window, std::vector<PopupAction> answers = {});
    // Signed in and with the location "cloud".
    std::unique_ptr<MainWindow> signed_in_window();

    // Waits (events running) until `done` holds; false after `seconds`.
    static bool wait_until(const std::function<bool()>& done, int seconds = 30);
    static AccountController& account(MainWindow& window) { return window.account_controller(); }
    static std::string button_text(MainWindow& window);
    static std::string button_tip(MainWindow& window);
    static std::string status_text(MainWindow& window);
    // No secret the provider or the service handed out is in the log.
    void expect_no_secret_in_log();

    tindrel::testing::FakeOidcProvider provider;
    tindrel::testing::FakeCloudApi api;
    tindrel::testing::ScopedEnv issuer_variable;
    tindrel::testing::ScopedEnv api_variable;
    cloud::testing::FakeBrowser browser{provider};
    // The profile's throttle clock.
    double clock_seconds = 1000.0;
};

}  // namespace tindrel::ui::testing
