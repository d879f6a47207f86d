/*
 * Builds the chain of cloud clients from the environment's configuration and supplies the opener
 * that shows the sign-in page in the desktop's browser. The order is fixed by the dependencies:
 * the sign-in client needs the token store, the REST client takes its tokens from the sign-in
 * client, and the processing service works through the REST client. A refused configuration yields
 * an error text instead of an exception.
 */
#include "ui/cloud/cloud_clients.h"

#include <stdexcept>

#include <QCoreApplication>
#include <QDesktopServices>
#include <QMetaObject>
#include <QUrl>

#include "cloud/cloud_api_client.h"
#include "cloud/cloud_config.h"
#include "cloud/cloud_processing_service.h"
#include "cloud/refresh_token_store.h"
#include "core/logging.h"
#include "ui/internal/qt_text.h"

namespace tindrel::ui {

// Only invalid-argument errors become `config_error`; other exceptions reach the caller. When
// from_environment() refuses, no client has been assigned yet, so all three pointers are still
// empty.
CloudClients build_cloud_clients(credentials::CredentialStore& platform_store, cloud::BrowserOpener browser_opener) {
    CloudClients clients;
    try {
        const cloud::CloudConfig config = cloud::CloudConfig::from_environment();
        auto token_store =
            std::make_shared<cloud::SecureCredentialStore>(config.oidc_issuer, config.oidc_client_id, platform_store);
        clients.auth_client = std::make_shared<cloud::OidcAuthClient>(
            config, cloud::OidcAuthClientOptions{.credential_store = std::move(token_store),
                                                 .browser_opener = std::move(browser_opener)});
        // The REST client holds the sign-in for its tokens; the sign-in holds nothing of it.
        const std::shared_ptr<cloud::OidcAuthClient> auth = clients.auth_client;
        // The two callbacks capture a shared pointer, so the sign-in client lives at least as long
        // as they do.
        clients.cloud_api = std::make_shared<cloud::CloudApiClient>(
            config, [auth] { return auth->access_token(); }, [auth] { return auth->refresh_access_token(); });
        clients.cloud_processing = std::make_shared<cloud::CloudProcessingService>(clients.cloud_api);
    } catch (const std::invalid_argument& error) {
        // A CloudConfigError is an invalid-argument error too.
        clients.config_error = error.what();
        core::log_quietly(spdlog::level::warn, std::string("cloud integration is disabled: ") + error.what());
    }
    return clients;
}

cloud::BrowserOpener desktop_browser_opener() {
    // Without an application object the result is reported at once, on the calling thread;
    // otherwise `opened` runs later, on the application's thread.
    return [](const std::string& url, std::function<void(bool opened)> opened) {
        QCoreApplication* application = QCoreApplication::instance();
        if (application == nullptr) {
            opened(false);
            return;
        }
        // Queued to the application's thread; dropped (the sign-in then times out or is closed)
        // when the event loop has ended.
        QMetaObject::invokeMethod(
            application,
            [url, opened = std::move(opened)] {
                // Strict parsing makes a malformed address invalid, and it is then reported as not
                // opened without reaching the desktop.
                const QUrl target(internal::qt_text(url), QUrl::StrictMode);
                opened(target.isValid() && QDesktopServices::openUrl(target));
            },
            Qt::QueuedConnection);
    };
}

}  // namespace tindrel::ui
