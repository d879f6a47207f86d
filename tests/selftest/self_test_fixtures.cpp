/*
 * Builds on disk what a packaged installation would carry and hands out self-test inputs that
 * point at it. A ResourceRoot starts with just an icon; a test then adds the build description,
 * cloud configuration and Parakeet runtime it wants, and calls inputs() for the run. A part left
 * out stays missing, which is how the tests provoke a failing check.
 */
#include "self_test_fixtures.h"

#include <stdexcept>

#include <QImage>

#include "acquisition/parakeet_pins.h"
#include "support/fake_nemo_prefix.h"
#include "support/files.h"

namespace tindrel::selftest::testing {
namespace fs = std::filesystem;

fs::path write_icon(const fs::path& path) {
    fs::create_directories(path.parent_path());
    QImage image(32, 32, QImage::Format_ARGB32);
    image.fill(Qt::blue);
    // QImage::save reports failure by its return value, so it is turned into an exception here;
    // otherwise a test would go on without its icon.
    if (!image.save(QString::fromStdString(path.string()), "PNG")) throw std::runtime_error("cannot write the icon");
    return path;
}

SelfTestCheck check_named(const SelfTestReport& report, const std::string& name) {
    for (const SelfTestCheck& check : report.checks) {
        if (check.name == name) return check;
    }
    // A missing check is an error of the test's expectation, so it throws rather than returning an
    // empty check that could pass for a failed one.
    throw std::logic_error("no check " + name);
}

nlohmann::ordered_json shipped_cloud_config() {
    return {{"schema_version", 1},
            {"api_base_url", SHIPPED_API},
            {"oidc_issuer", SHIPPED_ISSUER},
            {"oidc_client_id", "tindrel-desktop"}};
}

// dir_ is declared before root_ and data_ and so exists when their paths are built from it. The
// data folder is named here but not created.
ResourceRoot::ResourceRoot() : root_(dir_ / "installation"), data_(dir_ / "data") {
    write_icon(root_ / "assets" / "tindrel.png");
}

void ResourceRoot::describe(const std::string& accelerator, bool bundled_parakeet) const {
    const nlohmann::ordered_json description = {{"platform", "linux"},
                                                {"architecture", "x86_64"},
                                                {"audio_backend", "PulseAudio"},
                                                {"builtin_summary_accelerator", accelerator},
                                                {"bundled_ffmpeg", true},
                                                {"bundled_ffprobe", true},
                                                {"bundled_parakeet_runtime", bundled_parakeet}};
    tindrel::testing::write_file(root_ / "build-capabilities.json", description.dump(2));
}

void ResourceRoot::ship_cloud_config(const std::string& text) const {
    tindrel::testing::write_file(root_ / "cloud-config.json", text);
}

fs::path ResourceRoot::ship_parakeet_runtime() const {
    // The folder name comes from platform_target(), the same value the manifest gets as its
    // target, so the two agree.
    const fs::path folder = root_ / "parakeet-runtime" / acquisition::platform_target();
    tindrel::testing::write_fake_nemo_prefix(folder);
    tindrel::testing::write_fake_nemo_bundle_manifest(folder, {.target = acquisition::platform_target(),
                                                               .runtime_version = acquisition::NEMO_SPEECH_RUNTIME_VERSION,
                                                               .runtime_source_revision = acquisition::NEMO_SPEECH_SOURCE_REVISION,
                                                               .runtime_backend = acquisition::PARAKEET_BACKEND,
                                                               .runtime_device = acquisition::NEMO_SPEECH_DEVICE});
    return folder;
}

SelfTestInputs ResourceRoot::inputs(bool frozen) {
    // Starts from this program's own inputs and replaces the fields below, so whatever is not set
    // here keeps its real value.
    SelfTestInputs inputs = SelfTestInputs::of_this_program();
    inputs.frozen = frozen;
    inputs.resource_root = root_;
    inputs.data_dir = data_;
    // The inputs hold the addresses of this object's members, so the ResourceRoot must outlive the
    // run that uses them.
    inputs.environment = &environment;
    inputs.credential_store = &store;
    inputs.community_root = data_ / "community";
    return inputs;
}

}  // namespace tindrel::selftest::testing
