#pragma once

// What the window's other controllers need of the cloud account: whether work goes to the cloud,
// the processing location, the account's profile, the sign-in and the offer to continue locally
// after a cloud failure. The account controller implements it; the cloud router, the live and
// import controllers and the summary jobs see only this side. Every method runs on the window's
// thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "ui/window_records.h"

namespace tindrel::ui {

class CloudAccount {
public:
    virtual ~CloudAccount() = default;

    // A sign-in client exists and is signed in.
    virtual bool cloud_is_authenticated() const = 0;
    // The location is "cloud", no sign-in runs, the user is signed in and a processing service
    // exists.
    virtual bool cloud_processing_active() const = 0;
    // While listening, stopping or importing, the snapshot taken at the start; else
    // cloud_processing_active().
    virtual bool cloud_routing_active() const = 0;
    // Requests the account's profile (at most once every 5 s unless forced, one at a time).
    virtual void load_cloud_profile(bool force = false) = 0;
    // Stores and saves the processing location ("local" for any unknown value).
    virtual void set_processing_location(const std::string& location) = 0;
    // Asks whether the interrupted work (`action`, accusative: "транскрибацию", ...) continues
    // locally; on "Да" the location becomes "local". True when it does.
    virtual bool offer_local_processing(const CloudFailure& error, std::string_view action) = 0;
    // The interactive sign-in through the browser; `prompt_switch` offers cloud processing after it.
    virtual void start_cloud_login(bool prompt_switch) = 0;
};

}  // namespace tindrel::ui
