#pragma once

// The window's three cloud objects, built at start from the cloud configuration: the sign-in
// client (its refresh token kept in the given platform store), the REST client that takes its
// access tokens from the sign-in, and the processing service over that client. A refused
// configuration keeps the refusal text and the objects built before it; the rest stay none.

#include <memory>
#include <optional>
#include <string>

#include "cloud/oidc_auth_client.h"
#include "credentials/credential_store.h"

namespace tindrel::cloud {
class CloudApiClient;
class CloudProcessingService;
}  // namespace tindrel::cloud

namespace tindrel::ui {

struct CloudClients {
    std::shared_ptr<cloud::OidcAuthClient> auth_client;
    std::shared_ptr<cloud::CloudApiClient> cloud_api;
    std::shared_ptr<cloud::CloudProcessingService> cloud_processing;
    // The refusal's message when the configuration or a client was refused.
    std::optional<std::string> config_error;
};

// Reads the configuration from the environment (and the shipped file); logs
// "cloud integration is disabled: %s" on a refusal. Makes no network call.
CloudClients build_cloud_clients(credentials::CredentialStore& platform_store, cloud::BrowserOpener browser_opener);

// Opens the URL with the desktop's URL handler (never a shell), on the application's thread,
// whichever thread asks; reports whether that worked.
cloud::BrowserOpener desktop_browser_opener();

}  // namespace tindrel::ui
