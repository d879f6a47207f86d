// A packaged build installed with cmake --install into a fresh folder, and the installed program
// run there: its layout, its version, and its self-test, whose tool probe runs a shipped program
// that records the environment the start-up step gave it. Needs a configured and built packaged
// tree in TINDREL_PACKAGED_BUILD_DIR (tools/check-packaged makes one and runs these tests).

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/child_process.h"
#include "program_fixture.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace tindrel::app {
namespace {

namespace fs = std::filesystem;
using tindrel::testing::read_file;

class PackagedInstall : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        const char* tree = std::getenv("TINDREL_PACKAGED_BUILD_DIR");
        if (tree == nullptr || *tree == '\0') GTEST_SKIP() << "no packaged build tree given";
        core::SpawnOptions spawn;
        spawn.argv = {"cmake", "--install", tree, "--prefix", prefix_.path().string()};
        core::RunOptions options;
        options.merge_stderr = true;
        options.timeout = std::chrono::minutes(5);
        const core::RunResult installed = core::run_process(spawn, options);
        ASSERT_TRUE(installed.status.success()) << installed.stdout_text;
        installation_ = fs::canonical(prefix_.path());
    }

    fs::path program() const { return installation_ / "tindrel"; }

    // Puts a program in front of the shipped ffmpeg that writes its environment to `file`, one
    // variable a line, and then runs the shipped one.
    void record_environment_of_ffmpeg(const fs::path& file) const {
        const fs::path ffmpeg = installation_ / "bin" / "ffmpeg";
        fs::rename(ffmpeg, installation_ / "bin" / "ffmpeg.shipped");
        tindrel::testing::write_file(ffmpeg, "#!/bin/sh\n/usr/bin/env > '" + file.string() + "'\nexec '" +
                                                 (installation_ / "bin" / "ffmpeg.shipped").string() + "' \"$@\"\n");
        fs::permissions(ffmpeg, fs::perms::owner_all);
    }

    static std::map<std::string, std::string> environment_in(const fs::path& file) {
        std::map<std::string, std::string> values;
        std::istringstream lines(read_file(file));
        std::string line;
        while (std::getline(lines, line)) {
            const auto eq = line.find('=');
            if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return values;
    }

    tindrel::testing::TempDir prefix_;
    fs::path installation_;
};

TEST_F(PackagedInstall, TheLayoutHoldsTheProgramAndItsResources) {
    for (const char* relative : {"tindrel", "bin/ffmpeg", "bin/ffprobe"}) {
        EXPECT_EQ(fs::symlink_status(installation_ / relative).type(), fs::file_type::regular) << relative;
        EXPECT_EQ(::access((installation_ / relative).c_str(), X_OK), 0) << relative;
    }
    for (const char* relative : {"assets/tindrel.png", "assets/silero_vad_v6.onnx", "certs/cacert.pem"}) {
        EXPECT_GT(fs::file_size(installation_ / relative), 0u) << relative;
    }
    EXPECT_NE(read_file(installation_ / "certs" / "cacert.pem").find("-----BEGIN CERTIFICATE-----"), std::string::npos);
    const auto capabilities = nlohmann::json::parse(read_file(installation_ / "build-capabilities.json"));
    EXPECT_EQ(capabilities.at("bundled_ffmpeg"), true);
    EXPECT_EQ(capabilities.at("bundled_parakeet_runtime"), false);

    const auto version = run({"--version"}, {}, -1, program());
    EXPECT_EQ(version.status.returncode(), 0) << version.stderr_text;
    EXPECT_NE(version.stdout_text, "0+unknown\n");
    EXPECT_FALSE(version.stdout_text.empty());
}

// The self-test of the installed program finds its own resources, starts a worker from the
// installed executable, and runs the shipped ffmpeg with the environment the step prepared.
TEST_F(PackagedInstall, TheSelfTestRunsOnTheShippedResourcesAndEnvironment) {
    const fs::path bin = installation_ / "bin";
    const std::string bundle = (installation_ / "certs" / "cacert.pem").string();
    const struct {
        std::string name;
        std::map<std::string, std::string> given;
        std::string path;
        std::string ssl_cert_file;
    } cases[] = {
        {"empty PATH", {{"PATH", ""}}, bin.string(), bundle},
        {"the user's certificates", {{"PATH", "/usr/bin:/bin"}, {"SSL_CERT_FILE", "/etc/mine.pem"}},
         bin.string() + ":/usr/bin:/bin", "/etc/mine.pem"},
    };
    const fs::path recorded = root_ / "ffmpeg-environment";
    record_environment_of_ffmpeg(recorded);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(recorded);
        const auto result = run({"--self-test"}, c.given, -1, program());
        ASSERT_TRUE(nlohmann::ordered_json::accept(result.stdout_text)) << result.stdout_text << result.stderr_text;
        const auto report = nlohmann::ordered_json::parse(result.stdout_text);
        EXPECT_EQ(report.at("frozen"), true);
        EXPECT_EQ(report.at("capabilities").at("bundled_ffmpeg"), true);
        for (const char* name : {"silero", "spawn", "ffmpeg", "ffprobe", "sqlite"}) {
            const auto check = check_named(report, name);
            ASSERT_TRUE(check.is_object()) << name;
            EXPECT_TRUE(check.at("success").get<bool>()) << name << ": " << check.at("detail");
        }

        const auto environment = environment_in(recorded);
        ASSERT_FALSE(environment.empty()) << "the shipped ffmpeg was not run";
        EXPECT_EQ(environment.at("PATH"), c.path);
        EXPECT_EQ(environment.at("SSL_CERT_FILE"), c.ssl_cert_file);
        EXPECT_EQ(environment.at("REQUESTS_CA_BUNDLE"), bundle);
    }
}

// Every required check of the installed program passes on its own shipped runtime; the cloud
// check needs the deployment's cloud configuration, which the build does not carry, and passes
// once one is shipped beside the program, which the report then names.
TEST_F(PackagedInstall, EveryRequiredCheckPassesOnceACloudConfigurationIsShipped) {
    const nlohmann::ordered_json cloud = {{"schema_version", 1},
                                          {"api_base_url", "https://api.tindrel.example"},
                                          {"oidc_issuer", "https://id.tindrel.example/realms/tindrel"},
                                          {"oidc_client_id", "tindrel-desktop"}};
    for (const bool shipped : {false, true}) {
        SCOPED_TRACE(shipped ? "with cloud-config.json" : "without cloud-config.json");
        if (shipped) {
            nlohmann::ordered_json with_secret = cloud;
            with_secret["client_secret"] = "never-in-a-report";
            tindrel::testing::write_file(installation_ / "cloud-config.json", with_secret.dump(2));
        }
        const auto result = run({"--self-test"}, {}, -1, program());
        ASSERT_TRUE(nlohmann::ordered_json::accept(result.stdout_text)) << result.stdout_text << result.stderr_text;
        const auto report = nlohmann::ordered_json::parse(result.stdout_text);
        std::vector<std::string> failed;
        for (const auto& check : report.at("checks")) {
            if (check.at("required").get<bool>() && !check.at("success").get<bool>()) {
                failed.push_back(check.at("name").get<std::string>() + ": " + check.at("detail").get<std::string>());
            }
        }
        EXPECT_EQ(report.at("checks").size(), 15u);
        if (shipped) {
            EXPECT_EQ(failed, std::vector<std::string>{});
            EXPECT_EQ(result.status.returncode(), 0);
            EXPECT_EQ(report.at("cloud_config"), cloud);
            EXPECT_EQ(result.stdout_text.find("never-in-a-report"), std::string::npos);
        } else {
            EXPECT_EQ(failed, (std::vector<std::string>{
                                  "cloud_auth_runtime: CloudConfigError: This release has no bundled cloud "
                                  "configuration; online sign-in and processing are unavailable"}));
            EXPECT_EQ(result.status.returncode(), 1);
            EXPECT_FALSE(report.contains("cloud_config"));
        }
        EXPECT_TRUE(check_named(report, "whisper_runtime").at("detail").get<std::string>().ends_with(
            ", decoder=shipped FFmpeg with in-memory float32 PCM"));
        // The start-up named the shipped roots in SSL_CERT_FILE, and the check names that file.
        const std::string download = check_named(report, "model_download_runtime").at("detail").get<std::string>();
        EXPECT_TRUE(download.ends_with(", CA bundle=" + (installation_ / "certs" / "cacert.pem").string())) << download;
    }
}

}  // namespace
}  // namespace tindrel::app
