// The account controller's frame: its connections, the tests of where work goes, the processing
// location, the offer to go on locally after a cloud failure, and the pool runs of the sign-in.
#include "ui/cloud/account_controller.h"

#include <exception>
#include <utility>

#include <QPushButton>

#include "cloud/cloud_processing_service.h"
#include "cloud/oidc_auth_client.h"
#include "core/logging.h"
#include "core/monotonic_clock.h"
#include "settings/settings_io.h"
#include "settings/settings_values.h"
#include "ui/cloud/cloud_failure_value.h"
#include "ui/processing/hub_handle.h"
#include "ui/task_pool.h"

namespace tindrel::ui {

namespace {

// The codes of an exhausted allowance of the cloud service.
constexpr std::string_view QUOTA_CODES[] = {"REMOTE_CREDITS_EXHAUSTED", "MONTHLY_AUDIO_QUOTA_EXCEEDED",
                                            "MONTHLY_SUMMARY_TOKEN_QUOTA_EXCEEDED"};

// The match is exact and case-sensitive; any other code is treated by offer_local_processing as
// the cloud being unavailable.
bool is_quota_code(std::string_view code) {
    for (std::string_view quota : QUOTA_CODES) {
        if (code == quota) return true;
    }
    return false;
}

}  // namespace

AccountController::AccountController(WindowContext& context, CloudState& cloud, const OperationState& operation,
                                     const WindowWidgets& widgets, WindowReload& reload, QObject* parent)
    : QObject(parent),
      context_(context),
      cloud_(cloud),
      operation_(operation),
      widgets_(widgets),
      reload_(reload),
      hub_(std::make_shared<HubHandle>(context.app_signals)),
      clock_([] { return core::monotonic_seconds(); }) {
    // With this controller as the receiver, Qt drops all these connections when it is destroyed.
    connect(widgets_.account_button, &QPushButton::clicked, this, [this] { account_button_clicked(); });
    AppSignals& signals = context_.app_signals;
    connect(&signals, &AppSignals::auth_completed, this,
            [this](const OptionalAuthSession& session, bool prompt_switch) {
                on_auth_completed(session, prompt_switch);
            });
    connect(&signals, &AppSignals::auth_failed, this,
            [this](const CloudFailure& error, bool interactive) { on_auth_failed(error, interactive); });
    connect(&signals, &AppSignals::cloud_profile_loaded, this,
            [this](std::int64_t generation, const std::string& subject, const nlohmann::json& profile) {
                on_cloud_profile_loaded(generation, subject, profile);
            });
    connect(&signals, &AppSignals::cloud_profile_failed, this,
            [this](std::int64_t generation, const std::string& subject, const CloudFailure& error) {
                on_cloud_profile_failed(generation, subject, error);
            });
    update_account_button();
}

AccountController::~AccountController() {
    shutdown();
}

// The destructor calls this as well, so the handle is cleared twice when the owner has already
// shut the controller down. Sign-in work still in the pool holds its own reference, so the handle
// object outlives the controller if needed.
void AccountController::shutdown() {
    hub_->clear();
}

bool AccountController::cloud_is_authenticated() const {
    return cloud_.auth_client != nullptr && cloud_.auth_client->is_authenticated();
}

// Whether new work would go to the cloud. While a sign-in is in progress the answer is no, even if
// the client already holds a session.
bool AccountController::cloud_processing_active() const {
    return context_.settings.processing.location == settings::PROCESSING_CLOUD && !cloud_.auth_in_progress &&
           cloud_is_authenticated() && cloud_.cloud_processing != nullptr;
}

// A running operation answers from its own flag, so a changed setting or a sign-out halfway does
// not reroute it. For example, an import begun with the flag set stays routed to the cloud after
// the location is switched to local, until the flag is cleared; when idle, the current state
// decides.
bool AccountController::cloud_routing_active() const {
    if (operation_.listening() || operation_.live_stopping() || operation_.importing_media()) {
        return cloud_.cloud_operation_active;
    }
    return cloud_processing_active();
}

void AccountController::set_processing_location(const std::string& location) {
    settings::ProcessingSettings processing;
    processing.location = location;
    // The settings in memory and the saved ones both get the normalized value. Memory is set
    // first, so a failed save does not undo the choice.
    processing = processing.normalized();
    context_.settings.processing = processing;
    try {
        settings::save_processing_settings(processing);
    } catch (const std::exception& error) {
        // The location holds for this run.
        core::log_quietly(spdlog::level::err, std::string("failed to save processing settings: ") + error.what());
    }
    refresh_settings_summary();
}

// Returns true only if the user agreed to go on locally; a refusal leaves the routing and the
// location as they were. An exhausted allowance gets a fixed text, other failures show their own
// message.
bool AccountController::offer_local_processing(const CloudFailure& error, std::string_view action) {
    std::string lead;
    if (is_quota_code(error.code)) {
        lead = "Лимит облачной обработки исчерпан.";
        // Requested before the question is asked, so it happens whatever the user answers.
        load_cloud_profile(true);
    } else {
        lead = "Облачная обработка недоступна: " + error.message;
    }
    if (!context_.popups.confirm(lead + "\n\nПродолжить " + std::string(action) + " локально?")) return false;
    // Changing the location alone would not move an operation that is already running, because
    // cloud_routing_active reads this flag for it.
    cloud_.cloud_operation_active = false;
    set_processing_location(std::string(settings::PROCESSING_LOCAL));
    context_.status_line.set_status("Включена локальная обработка");
    return true;
}

// Runs a sign-in step in the pool and brings its outcome back as a signal, auth_completed or
// auth_failed, which the constructor connected to the handlers. The work dereferences the client,
// so cloud_.auth_client must be set before the call, as must the executor. On failure,
// prompt_switch arrives at the handler as its interactive argument.
void AccountController::run_auth_operation(
    std::function<std::optional<cloud::AuthSession>(cloud::OidcAuthClient&)> operation, bool prompt_switch) {
    const std::shared_ptr<cloud::OidcAuthClient> client = cloud_.auth_client;
    const std::shared_ptr<HubHandle> hub = hub_;
    // The work reads no window field: the client and the hub's handle are its own.
    auto work = [client, hub, operation = std::move(operation), prompt_switch] {
        std::optional<cloud::AuthSession> session;
        std::exception_ptr failure;
        // Whatever the operation throws is kept and reported as a signal, so it does not escape
        // into the pool.
        try {
            session = operation(*client);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            const CloudFailure error = cloud_failure_of(failure);
            hub->emit([&](AppSignals& signals) { Q_EMIT signals.auth_failed(error, prompt_switch); });
        } else {
            // An operation that returns no session without throwing also counts as completed; the
            // handler then receives an empty session.
            hub->emit([&](AppSignals& signals) { Q_EMIT signals.auth_completed(session, prompt_switch); });
        }
    };
    try {
        cloud_.cloud_executor->submit(std::move(work));
    } catch (const std::exception& error) {
        core::log_quietly(spdlog::level::err, std::string("failed to submit the cloud sign-in: ") + error.what());
        // If submitting throws, no signal will come from the work, so the failure handler is
        // called directly and the attempt ends the same way.
        on_auth_failed(cloud_failure_of(std::current_exception()), prompt_switch);
    }
}

// Empty both without a client and without a session, so callers need not tell the two apart.
std::optional<cloud::OidcUser> AccountController::current_user() const {
    if (cloud_.auth_client == nullptr) return std::nullopt;
    const std::optional<cloud::AuthSession> session = cloud_.auth_client->session();
    if (!session) return std::nullopt;
    return session->user;
}

// An empty string stands for nobody signed in.
std::string AccountController::current_subject() const {
    const std::optional<cloud::OidcUser> user = current_user();
    return user ? user->subject : std::string();
}

// The transport controls are refreshed together with the button, so the two do not show different
// account states.
void AccountController::refresh_account_controls() {
    update_account_button();
    reload_.refresh_transport_state();
}

}  // namespace tindrel::ui
