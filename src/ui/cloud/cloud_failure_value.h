#pragma once

// A caught cloud error as the value the hub's signals carry across threads: the classified
// error's code, message, HTTP status and the fallback it allows. Never the exception itself.

#include <exception>

#include "ui/window_records.h"

namespace tindrel::ui {

// The classified form of any error (sign-in, API, processing or other).
CloudFailure cloud_failure_of(const std::exception_ptr& error);

}  // namespace tindrel::ui
