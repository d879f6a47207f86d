#pragma once

// Shared pieces of the cloud tests: a clock the test moves, a browser that plays the user's part
// of a sign-in against the fake provider, and a sign-in client wired to both.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/oidc_auth_client.h"
#include "cloud/refresh_token_store.h"
#include "credentials/memory_credential_store.h"
#include "support/fake_oidc_provider.h"

namespace tindrel::cloud::testing {

// Wall-clock seconds that only move when the test says so.
class TestClock {
public:
    TestClock()
        : now_(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count()) {}
    double now() const { return now_.load(); }
    void advance(double seconds) { now_.store(now_.load() + seconds); }
    std::function<double()> function() const {
        return [this] { return now(); };
    }

private:
    std::atomic<double> now_;
};

// Opens the authorization URL the way a browser would, on a thread of its own. `visit` decides
// what reaches the receiver: by default the provider's redirect as it came.
class FakeBrowser {
public:
    explicit FakeBrowser(tindrel::testing::FakeOidcProvider& provider) : provider_(provider) {}
    ~FakeBrowser() { join(); }
    FakeBrowser(const FakeBrowser&) = delete;
    FakeBrowser& operator=(const FakeBrowser&) = delete;

    // Given the provider's redirect, the URL to GET at the receiver (empty: nothing is visited).
    std::function<std::string(const std::string& redirect)> tamper = [](const std::string& redirect) {
        return redirect;
    };
    // Whether the opener reports success.
    bool opens = true;

    BrowserOpener opener() {
        return [this](const std::string& url, std::function<void(bool)> opened) {
            std::lock_guard lock(mutex_);
            urls_.push_back(url);
            threads_.emplace_back([this, url, opened = std::move(opened)] {
                opened(opens);
                if (!opens) return;
                const std::string location = provider_.authorize(url);
                const std::string target = tamper(location);
                if (!target.empty()) last_status_ = tindrel::testing::FakeOidcProvider::visit(target);
            });
        };
    }

    std::vector<std::string> urls() const {
        std::lock_guard lock(mutex_);
        return urls_;
    }
    int last_status() const { return last_status_.load(); }
    void join() {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            threads.swap(threads_);
        }
        for (std::thread& thread : threads)
            if (thread.joinable()) thread.join();
    }

private:
    tindrel::testing::FakeOidcProvider& provider_;
    mutable std::mutex mutex_;
    std::vector<std::string> urls_;
    std::vector<std::thread> threads_;
    std::atomic<int> last_status_{0};
};

inline CloudConfig config_for(const tindrel::testing::FakeOidcProvider& provider,
                              double timeout_seconds = 5.0) {
    return CloudConfig{.api_base_url = "http://127.0.0.1:9",
                       .oidc_issuer = provider.issuer(),
                       .oidc_client_id = tindrel::testing::FAKE_OIDC_CLIENT_ID,
                       .timeout_seconds = timeout_seconds};
}

// A sign-in client over the fake provider, an in-memory platform store and the test's clock.
struct SignInFixture {
    tindrel::testing::FakeOidcProvider provider;
    TestClock clock;
    FakeBrowser browser{provider};
    credentials::InMemoryCredentialStore platform;
    std::shared_ptr<SecureCredentialStore> store;
    std::unique_ptr<OidcAuthClient> client;

    SignInFixture() {
        provider.update(
            [this](tindrel::testing::FakeOidcSettings& settings) { settings.clock = clock.function(); });
        store = std::make_shared<SecureCredentialStore>(provider.issuer(),
                                                        tindrel::testing::FAKE_OIDC_CLIENT_ID, platform);
        client = make_client();
    }
    ~SignInFixture() {
        if (client) client->close();
        browser.join();
    }

    std::unique_ptr<OidcAuthClient> make_client(std::shared_ptr<RefreshTokenStore> with_store = nullptr) {
        return std::make_unique<OidcAuthClient>(
            config_for(provider), OidcAuthClientOptions{.credential_store = with_store ? with_store : store,
                                                        .browser_opener = browser.opener(),
                                                        .clock = clock.function()});
    }

    std::optional<std::string> saved_token() const {
        return platform.secret(KEYRING_SERVICE, store->username());
    }
};

// The code of the AuthError the call raises ("no error" when it returns).
template <typename Call>
std::string auth_code_of(Call&& call) {
    try {
        call();
    } catch (const AuthError& error) {
        return error.code();
    }
    return "no error";
}

template <typename Call>
AuthError auth_error_of(Call&& call) {
    try {
        call();
    } catch (const AuthError& error) {
        return error;
    }
    return AuthError("NO_ERROR", "no error");
}

}  // namespace tindrel::cloud::testing
