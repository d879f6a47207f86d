/*
 * Starts the program as a child process in a controlled environment and takes apart what it
 * prints. Tests call run first, then either parse its standard output and look up entries with
 * check_named, or pass the result to expect_usage_error, which gets the message through
 * error_line. The data, home and working folders all lie under the fixture's root_, so runs within
 * one test see each other's files.
 */
#include "program_fixture.h"

namespace tindrel::app {

core::RunResult ProgramTest::run(const std::vector<std::string>& args,
                                 const std::map<std::string, std::string>& environment, int stdout_fd,
                                 const fs::path& executable) const {
    core::SpawnOptions spawn;
    spawn.argv = {"tindrel"};
    spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
    spawn.executable = executable;
    spawn.set_environment = {{"TINDREL_DATA_DIR", data().string()}, {"HOME", home().string()}};
    // Callers' values go in last and replace the defaults. Some, such as HF_ENDPOINT from
    // run_with_hub, are also in the unset list below, and those tests depend on the given value
    // reaching the program.
    for (const auto& [name, value] : environment) spawn.set_environment[name] = value;
    // No display, and nothing of the machine's own network set-up: no hub token, endpoint, proxy or
    // certificate file.
    spawn.unset_environment = {"DISPLAY",
                               "WAYLAND_DISPLAY",
                               "HF_ENDPOINT",
                               "TINDREL_HF_ENDPOINT",
                               "HF_TOKEN",
                               "HUGGINGFACE_HUB_TOKEN",
                               "HF_HOME",
                               "HF_TOKEN_PATH",
                               "HTTP_PROXY",
                               "http_proxy",
                               "HTTPS_PROXY",
                               "https_proxy",
                               "ALL_PROXY",
                               "all_proxy",
                               "TINDREL_PARAKEET_BINARY",
                               "TINDREL_PARAKEET_MODEL_PATH",
                               "SSL_CERT_FILE",
                               "REQUESTS_CA_BUNDLE"};
    // Relative paths in arguments land here, which lets tests look for stray files such as root_ /
    // "p.json".
    spawn.working_directory = root_.path();
    core::RunOptions options;
    options.timeout = std::chrono::minutes(2);
    // Once the descriptor becomes the child's standard output there is no pipe to read, so capture
    // is turned off; -1 keeps it on.
    if (stdout_fd >= 0) {
        spawn.pass_fds = {{stdout_fd, 1}};
        options.capture_stdout = false;
    }
    return core::run_process(spawn, options);
}

nlohmann::ordered_json ProgramTest::check_named(const nlohmann::ordered_json& report, const std::string& name) {
    for (const auto& check : report.at("checks")) {
        if (check.at("name") == name) return check;
    }
    // This becomes a JSON null, so callers test is_object() before reading fields.
    return nullptr;
}

std::string ProgramTest::error_line(const std::string& stderr_text) {
    auto pos = stderr_text.find("tindrel: error: ");
    if (pos == std::string::npos) return {};
    auto end = stderr_text.find('\n', pos);
    // The marker is 16 characters long. For "tindrel: error: bad\n" the line ends at 19, so 19 - 0
    // - 16 = 3 characters give "bad". Without a line end the count is huge and substr stops at the
    // end of the text.
    return stderr_text.substr(pos + 16, end - pos - 16);
}

void ProgramTest::expect_usage_error(const core::RunResult& result, const std::string& message) const {
    EXPECT_EQ(result.status.returncode(), 2) << result.stderr_text;
    EXPECT_EQ(result.stdout_text, "");
    // Searching backwards from position 0 can match only at the very start, so nothing may come
    // before the usage.
    EXPECT_EQ(result.stderr_text.rfind("usage: tindrel [-h] [--version]", 0), 0u) << result.stderr_text;
    if (!message.empty()) {
        EXPECT_EQ(error_line(result.stderr_text), message);
    }
}

}  // namespace tindrel::app
