#pragma once

// A cloud call's error as the value the window's signals carry: classified as the cloud services
// classify it, so the window decides on a new sign-in or the offer of local processing by it.

#include <exception>
#include <string>

#include "ui/window_records.h"

namespace tindrel::ui {

// Code, message, HTTP status and fallback action of any error met on a cloud call.
CloudFailure cloud_failure_of(const std::exception_ptr& error);

// The call could not even be made: nobody is signed in (or there is no cloud service). It names
// no fallback, so the user is offered local processing rather than a new sign-in.
CloudFailure auth_required_failure();

// What the user is told of the failure: its message, else its code.
std::string cloud_failure_text(const CloudFailure& failure);

}  // namespace tindrel::ui
