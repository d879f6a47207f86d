/*
 * Runs one table of device lists and choices through both forms of select_capture_devices, the
 * listing and the map keyed by device name, and expects the same picks or the same kind of error
 * from each. The single tests after it pin what a default-built selection asks for, how two worker
 * key sets split into a plan, and how the backend for unsupported platforms refuses to start.
 * Nothing is shared between tests, and the devices are plain records, so no audio hardware is
 * opened.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/capture.h"
#include "capture_test_devices.h"

namespace tindrel::audio {
namespace {

using core::Source;
using testing::choose;
using testing::fake_device;

const std::string AUTO(AUDIO_DEVICE_AUTO);
const std::string DISABLED(AUDIO_DEVICE_DISABLED);

// One row of the table. A row either succeeds or fails: once error is set, expected is never
// looked at, so failing rows leave it empty.
struct SelectionCase {
    const char* what;
    std::vector<CaptureDevice> devices;
    CaptureDeviceSelection selection;
    std::vector<std::string> expected;  // keys, "self" first
    // Empty means the selection must succeed. The default lets successful rows leave the field
    // out.
    std::string error{};                // when the selection must fail
};

// GoogleTest finds this by argument-dependent lookup and prints the row's description instead of
// the raw bytes of the struct.
void PrintTo(const SelectionCase& c, std::ostream* out) { *out << c.what; }

class SelectCaptureDevices : public ::testing::TestWithParam<SelectionCase> {};

// Failing rows check the exact message on the listing form and only the exception type on the map
// form, then stop. Other rows compare names in order first, then whole records, then the two forms
// with each other.
TEST_P(SelectCaptureDevices, PicksAtMostOneDevicePerSourceSelfFirst) {
    const SelectionCase& c = GetParam();
    SCOPED_TRACE(c.what);
    std::map<std::string, CaptureDevice> by_key;
    // emplace keeps the first of two equal names, so the rows use distinct names to give both
    // forms the same devices. The map also iterates in byte order rather than listing order, so
    // equal picks show that listing order does not matter.
    for (const CaptureDevice& d : c.devices) by_key.emplace(d.name, d);
    if (!c.error.empty()) {
        try {
            select_capture_devices(c.devices, c.selection);
            // FAIL records the failure and returns from the test body, so the checks below are
            // skipped when nothing was thrown.
            FAIL() << "no error";
        } catch (const AudioDeviceSelectionError& error) {
            EXPECT_EQ(std::string(error.what()), c.error);
        }
        EXPECT_THROW(select_capture_devices(by_key, c.selection), AudioDeviceSelectionError);
        // Without this return the call below would throw again, this time uncaught.
        return;
    }
    std::vector<CaptureDevice> picked = select_capture_devices(c.devices, c.selection);
    std::vector<std::string> keys;
    for (const CaptureDevice& d : picked) keys.push_back(d.name);
    // The vectors are compared in order, so a remote device ahead of the self device fails even
    // when both picks are right.
    EXPECT_EQ(keys, c.expected);
    // The chosen records come back whole, and the mapping form chooses the same.
    for (const CaptureDevice& d : picked) EXPECT_EQ(d, by_key.at(d.name));
    EXPECT_EQ(select_capture_devices(by_key, c.selection), picked);
}

// The name-order rows are built so that plain byte order gives the wrong pick. "Beta.monitor"
// sorts before "alpha.monitor" by bytes because B is 0x42 and a is 0x61, yet alpha must win. The
// accented literals are split in two because a hex escape would otherwise swallow the C or c that
// follows as another digit. Test names use the row index, since the descriptions contain spaces
// and commas that GoogleTest does not accept in names; inserting a row therefore renumbers those
// after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, SelectCaptureDevices,
    ::testing::Values(
        SelectionCase{"a default device wins over one that sorts first",
                      {fake_device("alpha", Source::self), fake_device("beta", Source::self, true)},
                      choose(AUTO, AUTO),
                      {"beta"}},
        SelectionCase{"among several defaults the first ignoring case",
                      {fake_device("Zeta", Source::self, true), fake_device("alpha", Source::self, true),
                       fake_device("Beta", Source::self)},
                      choose(AUTO, DISABLED),
                      {"alpha"}},
        SelectionCase{"without a default the first ignoring case, not the first byte",
                      {fake_device("Beta.monitor", Source::remote),
                       fake_device("alpha.monitor", Source::remote)},
                      choose(AUTO, AUTO),
                      {"alpha.monitor"}},
        SelectionCase{"keys that differ only in case: capitals first",
                      {fake_device("mic", Source::self), fake_device("Mic", Source::self)},
                      choose(AUTO, AUTO),
                      {"Mic"}},
        SelectionCase{"case is folded beyond ASCII",
                      {fake_device("\xC3\x89" "COUTE", Source::self),
                       fake_device("\xC3\xA9" "cho", Source::self)},
                      choose(AUTO, AUTO),
                      {"\xC3\xA9" "cho"}},
        SelectionCase{"self comes first whatever the listing order",
                      {fake_device("out.monitor", Source::remote), fake_device("mic", Source::self)},
                      choose(AUTO, AUTO),
                      {"mic", "out.monitor"}},
        SelectionCase{"a source without devices gets nothing and no error",
                      {fake_device("out.monitor", Source::remote)},
                      choose(AUTO, AUTO),
                      {"out.monitor"}},
        SelectionCase{"no devices at all", {}, choose(AUTO, AUTO), {}},
        SelectionCase{"disabled and absent switch sources off even with devices",
                      {fake_device("mic", Source::self, true),
                       fake_device("out.monitor", Source::remote, true)},
                      choose(DISABLED, std::nullopt),
                      {}},
        SelectionCase{"an exact key is taken although another is the default",
                      {fake_device("mic", Source::self, true), fake_device("usb", Source::self),
                       fake_device("out.monitor", Source::remote)},
                      choose("usb", AUTO),
                      {"usb", "out.monitor"}},
        SelectionCase{"an exact key is matched exactly, not ignoring case",
                      {fake_device("Mic", Source::self)},
                      choose("mic", AUTO),
                      {},
                      "Selected self audio device is unavailable: mic"},
        SelectionCase{"a self key named for the remote side is unavailable",
                      {fake_device("mic", Source::self), fake_device("out.monitor", Source::remote)},
                      choose(AUTO, "mic"),
                      {},
                      "Selected remote audio device is unavailable: mic"},
        SelectionCase{"a remote key named for the self side is unavailable",
                      {fake_device("mic", Source::self), fake_device("out.monitor", Source::remote)},
                      choose("out.monitor", AUTO),
                      {},
                      "Selected self audio device is unavailable: out.monitor"},
        SelectionCase{"a missing exact key fails even when the source has no devices",
                      {},
                      choose(DISABLED, "gone.monitor"),
                      {},
                      "Selected remote audio device is unavailable: gone.monitor"}),
    [](const ::testing::TestParamInfo<SelectionCase>& info) { return "case_" + std::to_string(info.index); });

TEST(CaptureDeviceSelection, DefaultsToTheAutomaticChoiceForBothSources) {
    CaptureDeviceSelection selection;
    EXPECT_EQ(selection.choice_for(Source::self), std::optional<std::string>(AUTO));
    EXPECT_EQ(selection.choice_for(Source::remote), std::optional<std::string>(AUTO));
    // Passing nullopt replaces the automatic default instead of leaving it in place, so the remote
    // side now has no choice at all.
    selection = choose("mic", std::nullopt);
    EXPECT_EQ(selection.choice_for(Source::self), std::optional<std::string>("mic"));
    EXPECT_EQ(selection.choice_for(Source::remote), std::nullopt);
}

TEST(DiffWorkerSets, SplitsKeysIntoStartStopAndKeep) {
    struct Case {
        std::set<std::string> current, desired;
        // The braces in the rows fill the plan in the order start, stop, keep. In the first row,
        // going from {a, b} to {b, c} starts c, stops a and keeps b.
        ReconciliationPlan plan;
    };
    const std::vector<Case> cases = {
        {{"a", "b"}, {"b", "c"}, {{"c"}, {"a"}, {"b"}}},
        {{}, {"a", "b"}, {{"a", "b"}, {}, {}}},
        {{"a", "b"}, {}, {{}, {"a", "b"}, {}}},
        {{"a"}, {"a"}, {{}, {}, {"a"}}},
        {{}, {}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(diff_worker_sets(c.current, c.desired), c.plan);
}

// A refused start reports through two channels, the status callback and the exception, and both
// carry the same text with the platform name given to the constructor.
TEST(UnsupportedAudioBackend, ReportsAndRefusesToStartAndListsNothing) {
    UnsupportedAudioBackend backend("plan9");
    EXPECT_EQ(backend.class_name(), "UnsupportedAudioBackend");
    EXPECT_EQ(backend.platform_name(), "plan9");
    EXPECT_TRUE(backend.list_capture_devices().empty());
    std::vector<std::string> statuses;
    // Set by the batch callback and read only at the end, after stop, so a batch delivered at any
    // point before that is caught.
    bool batch_called = false;
    try {
        backend.start([&](const core::AudioBatch&) { batch_called = true; },
                      [&](const std::string& text) { statuses.push_back(text); });
        FAIL() << "started";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "Audio capture is not supported on this platform: plan9");
    }
    // Comparing the whole vector also demands that the status was sent exactly once, and before
    // the exception left start.
    EXPECT_EQ(statuses, std::vector<std::string>{"Audio capture is not supported on this platform: plan9"});
    // Without a status callback it still refuses.
    EXPECT_THROW(backend.start([](const core::AudioBatch&) {}), std::runtime_error);
    // Stopping a backend that never started must not throw, as an exception here would fail the
    // test.
    backend.stop();
    EXPECT_FALSE(batch_called);
}

TEST(RunningPlatformName, NamesThisSystem) {
#if defined(__linux__)
    EXPECT_EQ(running_platform_name(), "linux");
#else
    // Elsewhere the exact name is left open, and only an empty one is refused.
    EXPECT_FALSE(running_platform_name().empty());
#endif
}

}  // namespace
}  // namespace tindrel::audio
