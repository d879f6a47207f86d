// Signing in and out: the silent restore at start, the browser sign-in, their outcomes, and the
// user's sign-out. A restore or sign-out that fails is not interactive and only reported on the
// status line; a failed sign-in shows its message.
#include <exception>

#include "cloud/cloud_processing_service.h"
#include "cloud/oidc_auth_client.h"
#include "core/logging.h"
#include "core/text.h"
#include "settings/settings_values.h"
#include "ui/cloud/account_controller.h"

namespace tindrel::ui {

namespace {

// How long an interactive sign-in waits for the browser's callback.
constexpr double LOGIN_TIMEOUT_SECONDS = 180.0;

constexpr std::string_view BUSY = "Завершите текущую обработку перед входом.";
constexpr std::string_view NO_SIGN_IN = "Облачная авторизация недоступна в этой сборке.";
constexpr std::string_view SWITCH_QUESTION =
    "Авторизация выполнена. Использовать облачную обработку транскрибации и саммери?";
constexpr std::string_view STORAGE_WARNING =
    "Безопасное системное хранилище недоступно. Авторизация сохранена только до закрытия приложения.";
constexpr std::string_view DENIED = "Авторизация отменена. Локальная обработка остаётся активной.";
constexpr std::string_view CLOUD_UNAVAILABLE = "Облако недоступно · локальный режим";

}  // namespace

// When a sign-in operation is already running or there is no client, only the button is brought up
// to date. Otherwise the flag is raised before the job is queued, which keeps start_cloud_login()
// from starting a second operation beside the restore.
void AccountController::restore_cloud_session() {
    if (context_.closing || cloud_.auth_client == nullptr || cloud_.auth_in_progress) {
        update_account_button();
        return;
    }
    cloud_.auth_in_progress = true;
    refresh_account_controls();
    run_auth_operation([](cloud::OidcAuthClient& client) { return client.restore(); }, false);
}

void AccountController::account_button_clicked() {
    if (cloud_is_authenticated()) {
        show_account_dialog();
    } else {
        start_cloud_login(true);
    }
}

// The refusals go from silent to explained: a closing window or a running operation returns
// without a word, busy work asks the user to finish first, and a missing client shows the
// configuration error when there is one, else the general text.
void AccountController::start_cloud_login(bool prompt_switch) {
    if (context_.closing || cloud_.auth_in_progress) return;
    if (operation_.is_busy()) {
        context_.popups.show_info(BUSY);
        return;
    }
    if (cloud_.auth_client == nullptr) {
        if (cloud_.cloud_config_error) {
            context_.popups.show_warning(*cloud_.cloud_config_error);
        } else {
            context_.popups.show_warning(context_.translator.text(NO_SIGN_IN));
        }
        return;
    }
    cloud_.pending_cloud_switch = prompt_switch;
    cloud_.auth_in_progress = true;
    context_.status_line.set_status("Ожидание авторизации в браузере");
    refresh_account_controls();
    // The login may hold its pool thread for up to 180 seconds; the flag set above keeps the
    // account button disabled for that time.
    run_auth_operation(
        [](cloud::OidcAuthClient& client) {
            return std::optional<cloud::AuthSession>(client.login(LOGIN_TIMEOUT_SECONDS));
        },
        true);
}

// Restore, sign-in and sign-out all end here when they do not fail. The in-progress flag falls
// first, since the button shows the waiting state for as long as it is set.
void AccountController::on_auth_completed(const std::optional<cloud::AuthSession>& session, bool prompt_switch) {
    if (context_.closing) return;
    cloud_.auth_in_progress = false;
    refresh_account_controls();
    // A sign-out arrives here with no session. The location is rewritten only when it is "cloud",
    // so a local setting is not stored again for nothing.
    if (!session || !cloud_is_authenticated()) {
        if (context_.settings.processing.location == settings::PROCESSING_CLOUD) {
            set_processing_location(std::string(settings::PROCESSING_LOCAL));
        }
        context_.status_line.set_status("Ожидание");
        return;
    }
    // Raised before the profile is requested below, so that the request carries the new number and
    // answers from before this sign-in are dropped.
    ++cloud_.auth_generation;
    if (session->user && !core::strip_blanks(session->user->subject).empty() && cloud_.cloud_processing != nullptr) {
        cloud_.cloud_processing->set_account_key(session->user->subject);
    }
    context_.status_line.set_status("Авторизация выполнена");
    refresh_settings_summary();
    load_cloud_profile();
    const bool offer = prompt_switch || cloud_.pending_cloud_switch;
    // Reset before the question is shown, so the wish is used up whatever the answer and cannot
    // carry over to a later outcome.
    cloud_.pending_cloud_switch = false;
    // The order of the tests matters: the question appears only when a switch is on offer and the
    // location is not "cloud" yet. A restored session that already works in the cloud is therefore
    // not asked about.
    if (offer && context_.settings.processing.location != settings::PROCESSING_CLOUD &&
        context_.popups.confirm(SWITCH_QUESTION)) {
        set_processing_location(std::string(settings::PROCESSING_CLOUD));
    }
    if (session->storage_warning) context_.popups.show_info(STORAGE_WARNING);
}

void AccountController::on_auth_failed(const CloudFailure& error, bool interactive) {
    if (context_.closing) return;
    cloud_.auth_in_progress = false;
    // A wish left over from a failed sign-in would make the next completed operation offer the
    // switch, because on_auth_completed() also reads this flag.
    cloud_.pending_cloud_switch = false;
    refresh_account_controls();
    if (!interactive) {
        core::log_quietly(spdlog::level::warn, "cloud session restore failed: " + error.message);
        context_.status_line.set_status(std::string(CLOUD_UNAVAILABLE));
        refresh_settings_summary();
        return;
    }
    context_.status_line.set_status("Авторизация не выполнена");
    // A refusal in the browser has its own text, which says that local processing stays active;
    // other failures show the message they carry.
    if (error.code == "AUTHORIZATION_DENIED") {
        context_.popups.show_warning(DENIED);
    } else {
        context_.popups.show_warning(error.message);
    }
}

// The empty session returned after logout() leads on_auth_completed() into its signed-out branch,
// which puts the status line back to waiting.
void AccountController::run_sign_out() {
    // Local first, then the revocation; a failed revocation is not the user's concern.
    run_auth_operation(
        [](cloud::OidcAuthClient& client) {
            client.logout();
            return std::optional<cloud::AuthSession>();
        },
        false);
}

// The location, generation and profile are reset at once, without waiting for the client. A
// profile answer still under way then fails the generation test and cannot bring the old account's
// data back. The status text set last stays until the outcome replaces it.
void AccountController::logout_cloud_account() {
    if (cloud_.auth_client == nullptr) return;
    set_processing_location(std::string(settings::PROCESSING_LOCAL));
    ++cloud_.auth_generation;
    forget_profile();
    cloud_.auth_in_progress = true;
    run_sign_out();
    refresh_account_controls();
    context_.status_line.set_status("Выход из аккаунта…");
}

}  // namespace tindrel::ui
