// The window's sign-in kept on a real Secret Service: run under tests/support/run_with_keyring.sh
// (TINDREL_KEYRING_TEST=1), which gives the test a private D-Bus session with an unlocked keyring.
#include <QTest>

#include "account_window.h"
#include "support/real_keyring.h"

namespace tindrel::ui::testing {
namespace {

class AccountKeychain : public AccountWindow {
protected:
    void SetUp() override {
        if (!tindrel::testing::keyring_enabled()) {
            GTEST_SKIP() << "set TINDREL_KEYRING_TEST=1 (tests/support/run_with_keyring.sh)";
        }
    }

    std::unique_ptr<MainWindow> keyring_window() {
        std::unique_ptr<MainWindow> window = build_window_on_platform_store(browser.opener());
        show_at(*window, 1100, 700);
        EXPECT_TRUE(wait_until([&] { return !window->operation_state().auth_in_progress(); }));
        settle();
        return window;
    }
};

TEST_F(AccountKeychain, ASignInSurvivesARestartAndASignOutDoesNot) {
    {
        const auto window = keyring_window();
        // Kept on the keyring: no warning that the sign-in lasts only until the window closes.
        press_account_button(*window, {press("Да")});
        ASSERT_TRUE(account(*window).cloud_is_authenticated());
    }
    {
        PopupAnswers none;
        const auto window = keyring_window();
        EXPECT_TRUE(account(*window).cloud_is_authenticated());
        EXPECT_EQ(button_text(*window), "👤");
        EXPECT_EQ(window->state().settings.processing.location, "cloud");
        account(*window).logout_cloud_account();
        ASSERT_TRUE(wait_until([&] { return !window->operation_state().auth_in_progress(); }));
    }
    PopupAnswers none;
    const auto window = keyring_window();
    EXPECT_FALSE(account(*window).cloud_is_authenticated());
    EXPECT_EQ(button_text(*window), "Войти");
    EXPECT_EQ(browser.urls().size(), 1U);
    window->close();
    expect_no_secret_in_log();
}

}  // namespace
}  // namespace tindrel::ui::testing
