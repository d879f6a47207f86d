#pragma once

// The contract every summary backend keeps, as tests written once: a backend's own test file
// instantiates them with its cases,
//   INSTANTIATE_TEST_SUITE_P(Name, SummaryBackendContract, ::testing::Values(BackendContractCase{...}));

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "summaries/summary_backend.h"

namespace tindrel::summaries::testing {

struct BackendContractCase {
    std::string name;
    // A backend ready to answer `prompt` for `model_name`.
    std::function<std::shared_ptr<SummaryBackend>()> make_answering;
    // A backend whose generate waits for `prompt` until it is closed, and a wait until it does.
    std::function<std::shared_ptr<SummaryBackend>()> make_blocking;
    std::function<void(SummaryBackend&)> wait_until_blocked;
    std::string model_name;
    std::string prompt;
};

class SummaryBackendContract : public ::testing::TestWithParam<BackendContractCase> {};

}  // namespace tindrel::summaries::testing
