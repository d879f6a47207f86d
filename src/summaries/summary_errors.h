#pragma once

// The summaries' own error kinds. Every summary failure carries a Russian text for the user;
// the window shows it unchanged.

#include <stdexcept>
#include <string>
#include <string_view>

#include "core/errors.h"

namespace tindrel::summaries {

// What every operation of a stopped backend reports.
inline constexpr std::string_view SUMMARY_CANCELLED_MESSAGE = "Саммери остановлено.";

// A stopped summary job or backend operation: a cancellation as every area knows it.
class SummaryCancelledError : public core::CancelledError {
public:
    SummaryCancelledError() : core::CancelledError(std::string(SUMMARY_CANCELLED_MESSAGE)) {}
};

// The built-in model cannot safely fit in memory, or its process was stopped for lack of it.
// Only the model process is affected; the window shows the text like any other failure.
class SummaryOutOfMemoryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace tindrel::summaries
