// The scripted backend keeps the backend contract, so the engine's tests run against a real peer.
#include <gtest/gtest.h>

#include "backend_contract.h"
#include "scripted_backend.h"

namespace tindrel::summaries::testing {
namespace {

using Json = nlohmann::ordered_json;

// The entry names no texts, so it answers any prompt, even the contract's, which has no transcript
// block.
const Json ANSWERING = {{"answers", Json::array({{{"text", R"({"facts": []})"}}})}};
const Json BLOCKING = {{"answers", Json::array({{{"block", true}}})}};

// The factories hold their own copies of the settings, since the parameter is gone when they run,
// and build a fresh backend on each call.
BackendContractCase scripted(std::string name, ScriptedBackendSettings settings) {
    return {
        .name = std::move(name),
        .make_answering = [settings] { return std::make_shared<ScriptedBackend>(ANSWERING, settings); },
        .make_blocking = [settings] { return std::make_shared<ScriptedBackend>(BLOCKING, settings); },
        .wait_until_blocked =
            [](SummaryBackend& backend) { dynamic_cast<ScriptedBackend&>(backend).wait_until_blocked(); },
        .model_name = "qwen3:4b-instruct-2507-q4_K_M",
        .prompt = "Извлеки факты",
    };
}

// Runs the whole contract under both ways of counting, as the optional operation takes a different
// path when offered.
INSTANTIATE_TEST_SUITE_P(Scripted, SummaryBackendContract,
                         ::testing::Values(scripted("Conservative", {}),
                                           scripted("ContextCount", {.offers_context_count = true})),
                         [](const auto& info) { return info.param.name; });

TEST(ScriptedBackend, AnswersTheRecordsOfAPromptAndNamesAnUnansweredOne) {
    ScriptedBackend backend({{"facts_by_record", {{"u000002", Json::array({"a", "b"})}}},
                             {"invented_by_record", {{"u000001", Json::array({"c"})}}},
                             {"facts_per_answer", {{"grounded", 1}, {"invented", 1}}}});
    const std::string prompt =
        "x\n<transcript_json>\n{\"utterances\":[{\"id\":\"u000001\"},{\"id\":\"u000002\"}]}\n</"
        "transcript_json>";
    // The grounded limit of 1 takes "a" from u000002, as u000001 has no grounded facts; the
    // invented limit takes "c". Grounded facts go first, so "a" leads although its record comes
    // second.
    EXPECT_EQ(backend.generate("m", prompt, {}, {}).text, R"({"facts":["a","c"]})");
    // Without either fact map the script cannot answer, even though the prompt holds record ids.
    ScriptedBackend empty(Json::object());
    EXPECT_THROW(empty.generate("m", prompt, {}, {}), std::runtime_error);
}

}  // namespace
}  // namespace tindrel::summaries::testing
