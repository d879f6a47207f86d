// Where the hub client finds its token and cache, and how long its requests may wait.

#include <gtest/gtest.h>

#include "acquisition/hub_client.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace tindrel::acquisition {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

using Variables = std::map<std::string, std::string, std::less<>>;

// Two variables are tried before any file: HF_TOKEN, then HUGGINGFACE_HUB_TOKEN. The file is then
// looked for through HF_TOKEN_PATH, HF_HOME, XDG_CACHE_HOME and HOME; rows that set two of these
// show which one wins. A blank variable counts as unset, so the search goes on.
TEST(HubToken, VariablesComeFirstThenTheSavedLoginToken) {
    TempDir root;
    // The spaces and the newline are there to be trimmed: the rows expect exactly "saved-token".
    write_file(root / "hf-home/token", "  saved-token\n");
    write_file(root / "elsewhere/my-token", "path-token\n");
    write_file(root / "xdg/huggingface/token", "xdg-token");
    write_file(root / "home/.cache/huggingface/token", "home-token");
    // A file of white space yields no token at all, not an empty one.
    write_file(root / "blank-home/token", " \n");
    const std::string hf_home = (root / "hf-home").string();
    const struct {
        const char* name;
        Variables variables;
        std::optional<std::string> expected;
    } cases[] = {
        {"HF_TOKEN wins", {{"HF_TOKEN", " env-token "}, {"HUGGINGFACE_HUB_TOKEN", "old"}, {"HF_HOME", hf_home}}, "env-token"},
        {"blank HF_TOKEN", {{"HF_TOKEN", "  "}, {"HUGGINGFACE_HUB_TOKEN", "old"}, {"HF_HOME", hf_home}}, "old"},
        {"token file of HF_HOME", {{"HF_TOKEN", ""}, {"HF_HOME", hf_home}}, "saved-token"},
        {"HF_TOKEN_PATH", {{"HF_TOKEN_PATH", (root / "elsewhere/my-token").string()}, {"HF_HOME", hf_home}}, "path-token"},
        {"XDG cache", {{"XDG_CACHE_HOME", (root / "xdg").string()}, {"HOME", (root / "home").string()}}, "xdg-token"},
        {"home cache", {{"HOME", (root / "home").string()}}, "home-token"},
        {"blank token file", {{"HF_HOME", (root / "blank-home").string()}}, std::nullopt},
        {"no token file", {{"HF_HOME", (root / "nothing").string()}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(stored_hub_token(core::MapEnvironment(c.variables)), c.expected);
    }
}

// HF_HUB_CACHE is taken as the cache folder itself, while HF_HOME gets "hub" added and the two
// general folders get "huggingface/hub". A leading "~" is replaced by HOME, so "~/hf" with HOME
// "/u" ends as "/u/hf/hub".
TEST(HubCacheFolder, FollowsTheHubToolsVariables) {
    const struct {
        Variables variables;
        const char* expected;
    } cases[] = {
        {{{"HF_HUB_CACHE", "/c/hub-cache"}, {"HF_HOME", "/c/home"}}, "/c/hub-cache"},
        {{{"HF_HUB_CACHE", " "}, {"HF_HOME", "/c/home"}}, "/c/home/hub"},
        {{{"XDG_CACHE_HOME", "/c/xdg"}, {"HOME", "/u"}}, "/c/xdg/huggingface/hub"},
        {{{"HOME", "/u"}}, "/u/.cache/huggingface/hub"},
        {{{"HF_HOME", "~/hf"}, {"HOME", "/u"}}, "/u/hf/hub"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(hub_cache_folder(core::MapEnvironment(c.variables)), fs::path(c.expected));
    }
}

// Values are seconds and may have a fraction, so "0.5" is 500 ms. The whole text, apart from
// spaces around it, must be a finite number above zero; "12s", "0", "nan" and "inf" all fall back
// to 10000 ms.
TEST(HubTimeouts, ReadFromTheirVariablesWithTenSecondsOtherwise) {
    using std::chrono::milliseconds;
    const struct {
        // Without a value the variable is left unset, which is a different case from the row that
        // sets it to an empty text.
        std::optional<std::string> value;
        milliseconds expected;
    } cases[] = {
        {"60", milliseconds(60000)}, {" 20 ", milliseconds(20000)}, {"0.5", milliseconds(500)},
        {std::nullopt, milliseconds(10000)}, {"", milliseconds(10000)}, {"soon", milliseconds(10000)},
        {"12s", milliseconds(10000)}, {"0", milliseconds(10000)}, {"-5", milliseconds(10000)},
        {"nan", milliseconds(10000)}, {"inf", milliseconds(10000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        for (const bool download : {true, false}) {
            core::MapEnvironment environment;
            // The other variable holds something else, so each reads its own.
            if (c.value) environment.set(download ? "HF_HUB_DOWNLOAD_TIMEOUT" : "HF_HUB_ETAG_TIMEOUT", *c.value);
            // 33 seconds would show up as 33000 ms, a result that no row expects, so reading the
            // wrong variable cannot pass.
            environment.set(download ? "HF_HUB_ETAG_TIMEOUT" : "HF_HUB_DOWNLOAD_TIMEOUT", "33");
            const auto timeouts = download ? hub_download_timeouts(environment) : hub_metadata_timeouts(environment);
            EXPECT_EQ(timeouts.read, c.expected);
            // One variable sets both limits: the wait for a connection and the wait for data.
            EXPECT_EQ(timeouts.connect, c.expected);
            // Every request has a floor, so a trickle ends; a small answer also ends within six
            // times its time-out, while a file may take as long as it moves.
            EXPECT_EQ(timeouts.floor_bytes_per_second, 1024);
            EXPECT_EQ(timeouts.stall_window, milliseconds(30000));
            // For metadata, "60" gives a total of 360000 ms and the fallback gives 60000 ms. A
            // download has no total, so a large file is not cut off for its size.
            EXPECT_EQ(timeouts.total, download ? std::nullopt : std::optional(c.expected * 6));
        }
    }
}

}  // namespace
}  // namespace tindrel::acquisition
