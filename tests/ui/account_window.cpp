/*
 * Connects a window to a local sign-in provider and cloud service and drives its account button
 * for the tests. The fixture's constructor hands both addresses to the program and lets the
 * service check tokens with the provider, so a token issued by one is accepted by the other.
 * account_window() returns after the start's restore has ended; signed_in_window() builds on it,
 * signs in through press_account_button() and waits for the profile. SideAccount puts a second
 * controller on the same window, sharing its auth client but with its own worker.
 */
#include "account_window.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "cloud/cloud_config.h"

namespace tindrel::ui::testing {

SideAccount::SideAccount(MainWindow& window) : context(window) {
    context.cloud.auth_client = window.state().cloud.auth_client;
    context.cloud.cloud_executor = std::make_unique<TaskPool>("account-test", 1);
    // Built last, because it is given the cloud state filled in above.
    controller = std::make_unique<AccountController>(context.context, context.cloud, context.operation,
                                                     window.widgets(), window);
}

SideAccount::~SideAccount() {
    // Runs before the members are destroyed, while the state the controller uses still exists.
    controller->shutdown();
}

AccountWindow::AccountWindow()
    : issuer_variable(cloud::OIDC_ISSUER_VARIABLE, provider.issuer()),
      api_variable(cloud::API_BASE_URL_VARIABLE, api.base_url()) {
    api.set_token_validator([this](const std::string& token) { return provider.is_valid_access_token(token); });
}

AccountWindow::~AccountWindow() {
    browser.join();
}

std::unique_ptr<MainWindow> AccountWindow::account_window() {
    std::unique_ptr<MainWindow> window = build_window(browser.opener());
    // Reads the field at each call, so a test moves time by changing clock_seconds.
    account(*window).set_clock([this] { return clock_seconds; });
    show_at(*window, 1100, 700);
    EXPECT_TRUE(wait_until([&] { return !window->operation_state().auth_in_progress(); }));
    settle();
    return window;
}

std::vector<SeenPopup> AccountWindow::press_account_button(MainWindow& window, std::vector<PopupAction> answers) {
    // Taken before the move below, after which the vector's size can no longer be relied on.
    const std::size_t expected = answers.size();
    PopupAnswers popups(std::move(answers));
    QTest::mouseClick(window.widgets().account_button, Qt::LeftButton);
    // Waits for "at least" the expected popups, so an extra one ends the wait and shows up in the
    // caller's size check.
    EXPECT_TRUE(wait_until([&] {
        return !window.operation_state().auth_in_progress() && popups.seen().size() >= expected &&
               QApplication::activeModalWidget() == nullptr;
    }));
    settle();
    return popups.seen();
}

std::unique_ptr<MainWindow> AccountWindow::signed_in_window() {
    std::unique_ptr<MainWindow> window = account_window();
    press_account_button(*window, {press("Да")});
    EXPECT_TRUE(account(*window).cloud_processing_active());
    // The profile asked for after the sign-in has arrived.
    EXPECT_TRUE(wait_until([&] { return !window->state().cloud.cloud_profile_loading; }));
    return window;
}

bool AccountWindow::wait_until(const std::function<bool()>& done, int seconds) {
    // Keeps processing events while it waits and returns false when the time runs out.
    return QTest::qWaitFor(done, seconds * 1000);
}

std::string AccountWindow::button_text(MainWindow& window) {
    return text_of(window.widgets().account_button->text());
}

std::string AccountWindow::button_tip(MainWindow& window) {
    return text_of(window.widgets().account_button->toolTip());
}

std::string AccountWindow::status_text(MainWindow& window) {
    return text_of(window.widgets().status_label->text());
}

void AccountWindow::expect_no_secret_in_log() {
    const std::string log = log_text();
    for (const std::string& secret : provider.secrets()) {
        // Values under eight characters could turn up in ordinary log text by chance.
        if (secret.size() < 8) continue;
        EXPECT_EQ(log.find(secret), std::string::npos) << "a secret of the provider is in the log";
    }
    for (const std::string& secret : api.secrets()) {
        if (secret.size() < 8) continue;
        EXPECT_EQ(log.find(secret), std::string::npos) << "a secret of the service is in the log";
    }
}

}  // namespace tindrel::ui::testing
