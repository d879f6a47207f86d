#pragma once

#include <exception>
#include <functional>
#include <string>

namespace tindrel::testing {

// The text of the error the action throws, or "(no error)" when it throws none.
inline std::string error_text(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(no error)";
}

}  // namespace tindrel::testing
