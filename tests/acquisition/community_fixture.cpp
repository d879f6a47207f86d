/*
 * Sets up what an installer test runs against: a wheel built by python3, a fake hub that requires
 * a token, and pins computed from the same bodies the hub serves. The constructor prepares the
 * wheel, the pins and the token, but the hub has no model files until a test calls serve_model().
 * After that, options() hands out a fresh settings object that a test may alter without touching
 * pins_. Lines passed to the console callback collect in console_ under console_mutex_ and are
 * read back through console_lines().
 */
#include "acquisition/community_fixture.h"

#include <sstream>

#include "core/child_process.h"
#include "core/digest.h"

namespace tindrel::acquisition::community_testing {

namespace {

// What the fake hub serves under each model path: small, distinct bodies.
const std::vector<std::pair<std::string, std::string>>& model_bodies() {
    static const std::vector<std::pair<std::string, std::string>> bodies = {
        {"embedding/pytorch_model.bin", std::string(4096, 'e')},
        {"segmentation/pytorch_model.bin", std::string(3000, 's')},
        {"plda/plda.npz", "plda weights"},
        {"plda/xvec_transform.npz", "xvector transform"},
    };
    return bodies;
}

}  // namespace

fs::path fake_worker_script() { return fs::path(TINDREL_TEST_SOURCE_DIR) / "data" / "community_fake_worker.py"; }

BuiltWheel build_wheel(const fs::path& folder, const std::string& name, const std::string& version) {
    fs::create_directories(folder);
    core::SpawnOptions spawn;
    spawn.argv = {"python3", (fs::path(TINDREL_TEST_SOURCE_DIR) / "data" / "community_make_wheel.py").string(),
                  folder.string(), name, version};
    const core::RunResult result = core::run_process(spawn);
    if (!result.status.success()) throw std::runtime_error("cannot build the wheel: " + result.stderr_text);
    std::istringstream words(result.stdout_text);
    BuiltWheel wheel;
    std::string path;
    // The script prints the wheel's path and then its digest; >> splits at white space, so the
    // folder's path must contain none.
    words >> path >> wheel.sha256;
    wheel.path = path;
    return wheel;
}

// Members initialize in the order the header declares them, so work_ must stay ahead of root_ and
// wheels_, and wheels_ ahead of wheel_.
CommunityInstallTest::CommunityInstallTest()
    : root_(work_ / "models" / "diarization" / "pyannote-community-1" / COMMUNITY_REVISION),
      wheels_(work_ / "wheels"),
      wheel_(build_wheel(wheels_, PROBE_PACKAGE, "1.0")) {
    pins_.packages = {{PROBE_PACKAGE, "1.0"}};
    pins_.package_steps = {{{PROBE_PACKAGE}, {"--no-index", "--find-links", wheels_.string()}}};
    // A default CommunityPins already lists model files, so they are dropped before the served
    // ones are added.
    pins_.model_files.clear();
    for (const auto& [path, body] : model_bodies())
        pins_.model_files.push_back({path, static_cast<std::int64_t>(body.size()), core::sha256_hex(body)});
    hub_.require_token(COMMUNITY_REPO_ID);
    hub_.set_token(HUB_TOKEN, "tester");
}

void CommunityInstallTest::serve_model(const std::string& config) {
    const auto add = [&](const std::string& path, const std::string& body) {
        hub_.add_file({.repo_id = COMMUNITY_REPO_ID, .path = path, .revision = COMMUNITY_REVISION, .content = body});
    };
    add("config.yaml", config);
    for (const auto& [path, body] : model_bodies()) add(path, body);
    add(".cache/huggingface/download/config.yaml.metadata", "bookkeeping");
}

CommunityInstallOptions CommunityInstallTest::options() {
    CommunityInstallOptions options;
    options.root = root_;
    options.pins = pins_;
    options.host = CommunityHost{"Linux", "x86_64"};
    options.hub.endpoint = hub_.endpoint();
    options.hub.token = HUB_TOKEN;
    options.worker_script = fake_worker_script();
    // The callback holds this, so the options must not outlive the fixture; the lock matters when
    // two installers run on different threads.
    options.console = [this](std::string_view line) {
        const std::lock_guard lock(console_mutex_);
        console_.emplace_back(line);
    };
    return options;
}

std::vector<std::string> CommunityInstallTest::siblings() const {
    std::vector<std::string> names;
    // Before a first installation the parent folder may not exist, and directory_iterator would
    // throw.
    if (!fs::exists(root_.parent_path())) return names;
    for (const auto& entry : fs::directory_iterator(root_.parent_path())) {
        if (entry.path().filename() != root_.filename()) names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> CommunityInstallTest::console_lines() {
    const std::lock_guard lock(console_mutex_);
    return console_;
}

std::string reasons_of(const nlohmann::ordered_json& report) {
    std::string text;
    for (const auto& reason : report.at("reasons")) text += (text.empty() ? "" : "; ") + reason.get<std::string>();
    return text;
}

}  // namespace tindrel::acquisition::community_testing
