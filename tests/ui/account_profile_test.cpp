// The account's profile in the window: how often it is asked for, answers of an account that is
// gone, a rejected token, and what the button and the account popup show of profiles good and bad.
#include <QDialog>
#include <QFormLayout>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gmock/gmock.h>

#include "account_window.h"

namespace tindrel::ui::testing {
namespace {

// The four values of the account popup, by row.
struct AccountPopup {
    // Rows whose field is not a label are left out, so a wrong row kind shows up as a shorter
    // list.
    std::vector<std::string> values;
    // Starts true and is only ever narrowed: one rich-text label makes it false for good. It also
    // stays true when no row was read, so it means something only together with values.
    bool values_plain = true;
    bool loading_hint = false;
    bool logout_enabled = false;
    std::string logout_tip;
    std::string title;
};

// Reads the open account popup, then closes it with "Закрыть".
PopupAction read_account_popup(AccountPopup& seen) {
    // The action keeps a reference to seen and fills it when the dialog opens, so the caller's
    // object must outlive the action.
    return [&seen](QDialog& dialog) {
        EXPECT_EQ(dialog.objectName(), "accountDialog");
        seen.title = text_of(dialog.windowTitle());
        if (auto* form = dialog.findChild<QFormLayout*>()) {
            for (int row = 0; row < form->rowCount(); ++row) {
                auto* value = qobject_cast<QLabel*>(form->itemAt(row, QFormLayout::FieldRole)->widget());
                if (value == nullptr) continue;
                seen.values.push_back(text_of(value->text()));
                seen.values_plain = seen.values_plain && value->textFormat() == Qt::PlainText;
            }
        }
        seen.loading_hint = dialog.findChild<QLabel*>("settingsHint") != nullptr;
        // Without a logout button the defaults remain, which read as disabled with an empty tip.
        if (auto* logout = dialog.findChild<QPushButton*>("logoutButton")) {
            seen.logout_enabled = logout->isEnabled();
            seen.logout_tip = text_of(logout->toolTip());
        }
        // The click ends the dialog, so it comes after everything has been read.
        for (QPushButton* button : dialog.findChildren<QPushButton*>()) {
            if (text_of(button->text()) == "Закрыть") QTest::mouseClick(button, Qt::LeftButton);
        }
    };
}

class AccountProfile : public AccountWindow {
protected:
    // The profile as the service now answers it, fetched (forced) and shown.
    void reload_profile(MainWindow& window) {
        // Forced, because the tests change the profile without moving the clock and a plain
        // request would be held back by the throttle. A failed ASSERT below leaves only this
        // helper; the calling test goes on.
        account(window).load_cloud_profile(true);
        ASSERT_TRUE(wait_until([&] { return !window.state().cloud.cloud_profile_loading; }));
        settle();
    }

    AccountPopup open_account_popup(MainWindow& window) {
        AccountPopup seen;
        // press_account_button() returns after the popup has closed, so seen is complete by the
        // time it is returned.
        press_account_button(window, {read_account_popup(seen)});
        return seen;
    }
};

// Traced on the test clock: 4.9 s after the sign-in's answer a plain request is dropped and the
// count stays 1. The forced one makes it 2 and starts a new interval. Exactly 5.0 s later a plain
// request goes out again and makes it 3, so the limit itself already allows a request.
TEST_F(AccountProfile, TheProfileIsAskedForAtMostOnceInFiveSecondsUnlessForced) {
    const auto window = signed_in_window();
    ASSERT_EQ(api.count("me"), 1);
    clock_seconds += 4.9;
    account(*window).load_cloud_profile();
    settle();
    EXPECT_EQ(api.count("me"), 1);
    account(*window).load_cloud_profile(true);
    ASSERT_TRUE(wait_until([&] { return !window->state().cloud.cloud_profile_loading; }));
    EXPECT_EQ(api.count("me"), 2);
    clock_seconds += 5.0;
    account(*window).load_cloud_profile();
    ASSERT_TRUE(wait_until([&] { return !window->state().cloud.cloud_profile_loading; }));
    EXPECT_EQ(api.count("me"), 3);
    // A failure does not count as an answer: the next request waits for the last one received.
    api.set_fault("me", {.status = 503, .body = R"({"code":"SERVICE_UNAVAILABLE","message":"busy"})", .count = -1});
    clock_seconds += 5.0;
    reload_profile(*window);
    // The clock stays put from here. The last good answer is 5.0 s old, so the next plain request
    // is due; had the failure restarted the interval, it would be dropped and the count would not
    // grow.
    const int after_failure = api.count("me");
    account(*window).load_cloud_profile();
    ASSERT_TRUE(wait_until([&] { return !window->state().cloud.cloud_profile_loading; }));
    EXPECT_GT(api.count("me"), after_failure);
    // A 503 leaves the user signed in, unlike the 401 of a rejected token.
    EXPECT_TRUE(account(*window).cloud_is_authenticated());
    window->close();
}

TEST_F(AccountProfile, AnAnswerArrivingAfterTheSignOutIsDroppedWithoutANewRequest) {
    const auto window = signed_in_window();
    api.set_profile({{"claims", {{"preferred_username", "stale"}}}});
    api.set_fault("me", {.stall = true});
    account(*window).load_cloud_profile(true);
    // The sign-out has to wait until the request has reached the service; otherwise there would be
    // no late answer to drop. The 2 is the sign-in's own request plus this forced one.
    ASSERT_TRUE(wait_until([&] { return api.count("me") == 2; }));
    account(*window).logout_cloud_account();
    ASSERT_TRUE(wait_until([&] { return !window->operation_state().auth_in_progress(); }));
    EXPECT_FALSE(account(*window).cloud_is_authenticated());
    api.release_stalls();
    ASSERT_TRUE(wait_until([&] { return !window->state().cloud.cloud_profile_loading; }));
    settle();
    // Gives a mistaken follow-up request time to reach the service before the count is compared.
    QTest::qWait(200);
    EXPECT_EQ(api.count("me"), 2);
    // An empty object shows that the late answer, with its "stale" name, was not stored after the
    // sign-out had cleared the profile.
    EXPECT_EQ(window->state().cloud.cloud_profile, nlohmann::json::object());
    EXPECT_EQ(button_text(*window), "Войти");
    EXPECT_EQ(window->state().settings.processing.location, "local");
    EXPECT_EQ(status_text(*window), "Ожидание");
    window->close();
}

TEST_F(AccountProfile, ARejectedTokenSignsOutAndGoesLocalWithoutAQuestion) {
    const auto window = signed_in_window();
    const std::int64_t generation = account(*window).auth_generation();
    api.set_fault("me", {.status = 401, .body = R"({"code":"UNAUTHORIZED","message":"token rejected"})", .count = -1});
    // Created after the sign-in, whose own question is answered inside signed_in_window(); from
    // here on no popup is expected.
    PopupAnswers none;
    reload_profile(*window);
    ASSERT_TRUE(wait_until([&] { return !window->operation_state().auth_in_progress(); }));
    settle();
    EXPECT_FALSE(account(*window).cloud_is_authenticated());
    EXPECT_FALSE(account(*window).cloud_routing_active());
    EXPECT_EQ(window->state().settings.processing.location, "local");
    // Losing the token must raise the generation as a sign-out does; by how much is left open.
    EXPECT_GT(account(*window).auth_generation(), generation);
    EXPECT_EQ(window->state().cloud.cloud_profile, nlohmann::json::object());
    EXPECT_EQ(button_text(*window), "Войти");
    EXPECT_THAT(log_text(), ::testing::HasSubstr("failed to load cloud profile: "));
    window->close();
    expect_no_secret_in_log();
}

// One window shows all the profiles in turn, so a value missing from one must fall back to the
// sign-in's user or a dash and not linger from the case before. After "Иван", the profile that is
// no object has to show "Profile Name" again.
TEST_F(AccountProfile, EveryProfileShowsRightOnTheButtonAndInThePopup) {
    struct Case {
        std::string name;
        nlohmann::json profile;
        // Built from preferred_username, or else from the trimmed name: "  Иван  " gives "Иван".
        // With neither, the tip is the general one. The name sits inside rich text, so its markup
        // has to be escaped.
        std::string tip;
        // A null allowance means no limit and reads "Без ограничений", while a missing one reads
        // "—". Numbers keep their size: 18446744073709551615, the largest unsigned 64-bit value,
        // must not wrap or turn negative.
        std::vector<std::string> rows;  // name, e-mail, plan, tokens remaining
    };
    // The sign-in's own user: "Profile Name", "profile@example.test" (from the provider's user info).
    const std::vector<Case> cases{
        {"complete",
         {{"claims", {{"preferred_username", "anna"}, {"name", "Анна Петрова"}, {"email", "anna@example.test"}}},
          {"usage", {{"entitlement", "Pro"}, {"tokens_remaining", 12345}}}},
         "<qt>Аккаунт: anna</qt>",
         {"Анна Петрова", "anna@example.test", "Pro", "12345"}},
        {"no limit, plan at top level",
         {{"claims", {{"name", "  Иван  "}}}, {"usage", {{"tokens_remaining", nullptr}}}, {"entitlement", "Team"}},
         "<qt>Аккаунт: Иван</qt>",
         {"Иван", "profile@example.test", "Team", "Без ограничений"}},
        {"not an object", nlohmann::json::array({1, 2}), "Открыть аккаунт",
         {"Profile Name", "profile@example.test", "—", "—"}},
        {"claims and usage not objects", {{"claims", "anna"}, {"usage", 7}}, "Открыть аккаунт",
         {"Profile Name", "profile@example.test", "—", "—"}},
        {"allowance as text", {{"usage", {{"tokens_remaining", "много"}}}}, "Открыть аккаунт",
         {"Profile Name", "profile@example.test", "—", "много"}},
        {"huge allowance", {{"usage", {{"tokens_remaining", 1e300}}}}, "Открыть аккаунт",
         {"Profile Name", "profile@example.test", "—", "1e+300"}},
        {"huge whole allowance", {{"usage", {{"tokens_remaining", 18446744073709551615ULL}}}}, "Открыть аккаунт",
         {"Profile Name", "profile@example.test", "—", "18446744073709551615"}},
        {"name with markup",
         {{"claims", {{"preferred_username", "<img src=x>"}, {"name", "<b>Bold</b>"}}}},
         "<qt>Аккаунт: &lt;img src=x&gt;</qt>",
         {"<b>Bold</b>", "profile@example.test", "—", "—"}},
    };
    const auto window = signed_in_window();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        api.set_profile(c.profile);
        reload_profile(*window);
        EXPECT_EQ(button_text(*window), "👤");
        EXPECT_EQ(button_tip(*window), c.tip);
        const AccountPopup popup = open_account_popup(*window);
        EXPECT_EQ(popup.title, "Аккаунт");
        EXPECT_EQ(popup.values, c.rows);
        // The popup gets "<b>Bold</b>" unescaped, so only the plain-text format keeps the label
        // from rendering it as markup.
        EXPECT_TRUE(popup.values_plain);
        EXPECT_FALSE(popup.loading_hint);
        EXPECT_TRUE(popup.logout_enabled);
    }
    window->close();
}

TEST_F(AccountProfile, BeforeTheProfileArrivesThePopupShowsTheSignInsUserAndAHint) {
    // Set before the window exists, so that the first profile request after the sign-in is already
    // held. signed_in_window() cannot be used here, because it waits for that answer.
    api.set_fault("me", {.stall = true});
    const auto window = account_window();
    press_account_button(*window, {press("Нет")});
    ASSERT_TRUE(account(*window).cloud_is_authenticated());
    const AccountPopup popup = open_account_popup(*window);
    EXPECT_EQ(popup.values, (std::vector<std::string>{"Profile Name", "profile@example.test", "—", "—"}));
    EXPECT_TRUE(popup.loading_hint);
    // Lets the held request finish before the window closes.
    api.release_stalls();
    window->close();
}

TEST_F(AccountProfile, SignOutIsRefusedWhileAnImportRunsAndDoneFromThePopupOtherwise) {
    const auto window = signed_in_window();
    {
        SideAccount importing(*window);
        // Set only in the side controller's state; the window's own controller stays idle and can
        // sign out further down.
        importing.context.media_import.importing_media = true;
        AccountPopup popup;
        {
            PopupAnswers answers({read_account_popup(popup)});
            // Opened through the side controller and not the button, since that is the controller
            // that sees the import.
            importing.controller->show_account_dialog();
            settle();
        }
        EXPECT_FALSE(popup.logout_enabled);
        EXPECT_EQ(popup.logout_tip, "Завершите текущую обработку перед выходом");
        EXPECT_TRUE(account(*window).cloud_is_authenticated());
    }
    // Idle: "Выйти" signs out and revokes.
    press_account_button(*window, {press("Выйти")});
    ASSERT_TRUE(wait_until([&] { return !window->operation_state().auth_in_progress(); }));
    settle();
    EXPECT_FALSE(account(*window).cloud_is_authenticated());
    EXPECT_EQ(button_text(*window), "Войти");
    EXPECT_EQ(window->state().settings.processing.location, "local");
    EXPECT_EQ(status_text(*window), "Ожидание");
    // One sign-in was made, so one revoked token is expected; the refused attempt must not have
    // added another.
    EXPECT_EQ(provider.revoked_tokens().size(), 1U);
    window->close();
}

}  // namespace
}  // namespace tindrel::ui::testing
