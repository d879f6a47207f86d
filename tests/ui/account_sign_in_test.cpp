// Signing in to the cloud account from the window: the silent restore at start, the browser
// sign-in with its question, the refusals and failures a user meets, and a close while the
// browser is still awaited.
#include <QApplication>
#include <QPushButton>
#include <QTest>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>

#include "account_window.h"
#include "cloud/cloud_processing_service.h"
#include "cloud/oidc_auth_client.h"
#include "support/temp_dir.h"

namespace tindrel::ui::testing {
namespace {

using ::testing::HasSubstr;

// A missing key counts as "local", so a check for "local" holds whether the value was written or
// is absent.
std::string saved_location(const nlohmann::json& settings) {
    return settings.value("processing_location", std::string("local"));
}

TEST_F(AccountWindow, WithoutASavedSignInACloudLocationBecomesLocalAtStart) {
    // Written before the window is built, because the location is taken from the settings at
    // start.
    write_settings({{"processing_location", "cloud"}});
    const auto window = account_window();
    EXPECT_EQ(button_text(*window), "Войти");
    EXPECT_EQ(button_tip(*window), "Войти в аккаунт");
    EXPECT_TRUE(window->widgets().account_button->isEnabled());
    EXPECT_FALSE(account(*window).cloud_is_authenticated());
    EXPECT_EQ(window->state().settings.processing.location, "local");
    // The fallback is saved too, not only applied to this run. This differs from a start with the
    // provider down, which keeps the chosen "cloud".
    EXPECT_EQ(saved_location(read_settings()), "local");
    EXPECT_EQ(status_text(*window), "Ожидание");
    // Nothing was asked of the provider: there was no token to restore.
    EXPECT_EQ(provider.requests().size(), 0U);
}

TEST_F(AccountWindow, ASignInAsksOnceToSwitchAndTheNextStartRestoresItSilently) {
    {
        const auto window = account_window();
        press_account_button(*window, {press("Да")});
        EXPECT_TRUE(account(*window).cloud_is_authenticated());
        EXPECT_EQ(button_text(*window), "👤");
        EXPECT_EQ(window->state().settings.processing.location, "cloud");
        EXPECT_EQ(saved_location(read_settings()), "cloud");
        EXPECT_TRUE(account(*window).cloud_processing_active());
        // The dialog map is scoped to the signed-in account.
        EXPECT_EQ(window->state().cloud.cloud_processing->account_key(), "user-1");
        // Loading is also false before the request has gone out, so the count is tested along with
        // it.
        EXPECT_TRUE(wait_until([&] { return api.count("me") == 1 && !window->state().cloud.cloud_profile_loading; }));
        // Destroyed without the close, which would close the store the next window opens.
    }
    // A restart: restored without a question and without the browser.
    const std::size_t browser_visits = browser.urls().size();
    PopupAnswers none;
    const auto window = account_window();
    EXPECT_TRUE(account(*window).cloud_is_authenticated());
    EXPECT_EQ(button_text(*window), "👤");
    EXPECT_EQ(window->state().settings.processing.location, "cloud");
    EXPECT_EQ(browser.urls().size(), browser_visits);
    EXPECT_EQ(status_text(*window), "Авторизация выполнена");
    window->close();
    expect_no_secret_in_log();
}

// Each case builds a new window on the same settings and credentials, so it has to end signed out.
// Otherwise the next window would restore the sign-in and its button would open the account popup.
TEST_F(AccountWindow, TheSwitchQuestionFollowsTheAnswerAndIsNotAskedWhenAlreadyCloud) {
    struct Case {
        std::string stored_location;
        std::vector<std::string> answers;  // to the switch question; none: not asked
        std::string location_after;
    };
    const std::vector<Case> cases{
        {"local", {"Да"}, "cloud"},
        {"local", {"Нет"}, "local"},
        {"cloud", {}, "cloud"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored_location + " answered " + (c.answers.empty() ? "nothing" : c.answers.front()));
        const auto window = account_window();
        // Set after the start, because a start without a saved sign-in turns a stored "cloud" back
        // into "local" and the third case would lose its setting.
        account(*window).set_processing_location(c.stored_location);
        std::vector<PopupAction> answers;
        for (const std::string& answer : c.answers) answers.push_back(press(answer));
        // With an empty list the call waits only for the sign-in to end. The size comparison below
        // then fails if a question was asked after all.
        const std::vector<SeenPopup> seen = press_account_button(*window, std::move(answers));
        EXPECT_TRUE(account(*window).cloud_is_authenticated());
        EXPECT_EQ(window->state().settings.processing.location, c.location_after);
        EXPECT_EQ(saved_location(read_settings()), c.location_after);
        ASSERT_EQ(seen.size(), c.answers.size());
        if (!seen.empty()) {
            EXPECT_EQ(seen.front().labels.front(),
                      "Авторизация выполнена. Использовать облачную обработку транскрибации и саммери?");
        }
        // The next case starts signed out.
        account(*window).logout_cloud_account();
        ASSERT_TRUE(wait_until([&] { return !window->operation_state().auth_in_progress(); }));
    }
}

TEST_F(AccountWindow, TheDesktopsUrlHandlerTakesTheUserThroughTheSignIn) {
    // The desktop's URL handler, as the window finds it on PATH: it fetches the page and follows
    // the provider's redirect to the window's receiver, as a browser does.
    tindrel::testing::TempDir bin;
    {
        // The inner block closes the stream, so the script is fully written before it is made
        // executable and run.
        std::ofstream script(bin / "xdg-open");
        script << "#!/bin/sh\nexec curl --silent --show-error --location --max-time 30 --output /dev/null \"$1\"\n";
    }
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    // The new directory goes in front so that this xdg-open is found first, and the old PATH stays
    // behind it because the script still needs curl.
    tindrel::testing::ScopedEnv search_path("PATH", bin.path().string() + ":" + (path != nullptr ? path : ""));
    tindrel::testing::ScopedEnv no_browser("BROWSER", std::nullopt);
    // Built without an opener, unlike in account_window(), so the window uses its real way of
    // opening a page. The lines below repeat the showing and the wait for the restore that
    // account_window() would have done.
    const auto window = build_window();
    show_at(*window, 1100, 700);
    ASSERT_TRUE(wait_until([&] { return !window->operation_state().auth_in_progress(); }));
    press_account_button(*window, {press("Да")});
    EXPECT_TRUE(account(*window).cloud_is_authenticated());
    EXPECT_EQ(button_text(*window), "👤");
    EXPECT_EQ(provider.count("/authorize"), 1);
    window->close();
    expect_no_secret_in_log();
}

TEST_F(AccountWindow, ABusyWindowRefusesTheSignInAndStartsNothing) {
    const auto window = account_window();
    SideAccount recording(*window);
    // The recording exists only in the side controller's state, so the refusal is tested without
    // starting a real one.
    recording.context.live.listening = true;
    PopupAnswers popups({press("OK")});
    recording.controller->start_cloud_login(true);
    settle();
    EXPECT_EQ(popups.only_message(), "Завершите текущую обработку перед входом.");
    EXPECT_FALSE(recording.context.cloud.auth_in_progress);
    // The refusal has to come before any outside step: no page opened and no request to the
    // provider.
    EXPECT_TRUE(browser.urls().empty());
    EXPECT_EQ(provider.requests().size(), 0U);
}

TEST_F(AccountWindow, AFailedSignInShowsItsTextAndLeavesTheWindowSignedOutAndLocal) {
    struct Case {
        std::string name;
        // Run before the window is built, and acts on the browser and provider that all the cases
        // share.
        std::function<void()> arrange;
        // Empty means that any text will do, as long as the popup shows one.
        std::string shown;
    };
    const std::vector<Case> cases{
        {"denied",
         [this] {
             browser.tamper = [](const std::string& redirect) {
                 // Swaps the code for a refusal but keeps the state, so the answer still belongs
                 // to this sign-in: "R?code=c&state=s" becomes "R?error=access_denied&state=s".
                 const std::string state = redirect.substr(redirect.find("state="));
                 return redirect.substr(0, redirect.find('?')) + "?error=access_denied&" + state;
             };
         },
         "Авторизация отменена. Локальная обработка остаётся активной."},
        {"browser cannot open", [this] { browser.opens = false; }, "Could not open the system browser"},
        {"provider down",
         [this] { provider.update([](tindrel::testing::FakeOidcSettings& s) { s.discovery_status = 503; }); },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All three settings go back to normal before arrange() changes one of them; without this
        // the closed browser of the second case would also stop the third.
        browser.tamper = [](const std::string& redirect) { return redirect; };
        browser.opens = true;
        provider.update([](tindrel::testing::FakeOidcSettings& s) { s.discovery_status.reset(); });
        c.arrange();
        const auto window = account_window();
        const std::vector<SeenPopup> seen = press_account_button(*window, {press("OK")});
        ASSERT_EQ(seen.size(), 1U);
        const std::string shown = seen.front().labels.front();
        if (!c.shown.empty()) {
            EXPECT_EQ(shown, c.shown);
        } else {
            EXPECT_FALSE(shown.empty());
        }
        EXPECT_EQ(status_text(*window), "Авторизация не выполнена");
        EXPECT_FALSE(account(*window).cloud_is_authenticated());
        EXPECT_EQ(button_text(*window), "Войти");
        EXPECT_EQ(window->state().settings.processing.location, "local");
    }
}

TEST_F(AccountWindow, ARestoreWhileTheProviderIsDownLeavesTheWindowSignedOutAndLocal) {
    {
        const auto window = account_window();
        press_account_button(*window, {press("Да")});
        ASSERT_TRUE(account(*window).cloud_is_authenticated());
    }
    // Changed only after the first window has signed in and gone, so the next start finds a saved
    // sign-in that it cannot restore.
    provider.update([](tindrel::testing::FakeOidcSettings& s) { s.discovery_status = 503; });
    PopupAnswers none;
    const auto window = account_window();
    EXPECT_EQ(status_text(*window), "Облако недоступно · локальный режим");
    EXPECT_FALSE(account(*window).cloud_is_authenticated());
    // Routing is off although the location still says "cloud": the chosen location alone does not
    // send work to the cloud.
    EXPECT_FALSE(account(*window).cloud_routing_active());
    EXPECT_EQ(button_text(*window), "Войти");
    // The account's dialog map stays as it was; the chosen location is kept for the next start.
    EXPECT_EQ(window->state().cloud.cloud_processing->account_key(), "default");
    EXPECT_EQ(window->state().settings.processing.location, "cloud");
    EXPECT_THAT(log_text(), HasSubstr("cloud session restore failed: "));
    window->close();
    expect_no_secret_in_log();
}

TEST_F(AccountWindow, AStoreThatRefusesWritesSignsInForThisRunOnlyAndSaysSo) {
    // Set before the sign-in, because that is when the token is saved.
    credentials().set_save_status(credentials::CredentialStatus::failed);
    const auto window = account_window();
    // The order matters: the switch question comes first and the storage warning second, which is
    // why the warning is read from the back of the list.
    const std::vector<SeenPopup> seen = press_account_button(*window, {press("Нет"), press("OK")});
    EXPECT_TRUE(account(*window).cloud_is_authenticated());
    ASSERT_EQ(seen.size(), 2U);
    EXPECT_EQ(seen.back().labels.front(),
              "Безопасное системное хранилище недоступно. Авторизация сохранена только до закрытия приложения.");
    window->close();
    credentials().set_save_status(credentials::CredentialStatus::ok);
}

TEST_F(AccountWindow, ClosingDuringASignInEndsAtOnceWithoutWaitingForTheBrowser) {
    // A browser that never comes back.
    std::unique_ptr<MainWindow> window = build_window([](const std::string&, std::function<void(bool)> opened) {
        // Reports that the page was opened, but no redirect follows, so the sign-in goes on
        // waiting.
        opened(true);
    });
    show_at(*window, 1100, 700);
    QTest::mouseClick(window->widgets().account_button, Qt::LeftButton);
    // The close is worth timing only once the sign-in is under way; the button's busy text and
    // disabled state belong to the same moment.
    ASSERT_TRUE(wait_until([&] { return window->operation_state().auth_in_progress(); }));
    EXPECT_EQ(button_text(*window), "… Вход");
    EXPECT_FALSE(window->widgets().account_button->isEnabled());
    const auto started = std::chrono::steady_clock::now();
    window->close();
    // Destroyed inside the timed span, so that a wait in the destructor would count as well as one
    // in close().
    window.reset();
    // The sign-in would wait 180 s for the browser.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
}

}  // namespace
}  // namespace tindrel::ui::testing
