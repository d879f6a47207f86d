#pragma once

// The message of a caught error for a user or a peer: what() of a standard exception, "unknown
// error" for anything else.

#include <exception>
#include <string>

namespace tindrel::core {

std::string exception_message(const std::exception_ptr& error);

}  // namespace tindrel::core
