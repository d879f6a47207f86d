#pragma once

// A gate in front of the recognition units of a test program's workers, driven through a control
// folder that the workers find in an inherited environment variable. A unit is one turn job, one
// whole-file job or one chunk job; the gate knows it by two names:
//   "unit-N"  the Nth unit any worker of the folder started (from 1, in the order they started);
//   "turn-K"  a turn job of turn index K (whatever its job id).
// A test leaves rules for a name before the unit starts, each taken by the first unit it fits:
//   hold   the unit waits before it runs until the test releases that name (or its job is
//          cancelled, which then fails it as cancelled);
//   fail   the unit ends with std::bad_alloc, as a failed allocation does;
//   kill   the worker sends itself SIGKILL in the middle of the unit, as the kernel's
//          out-of-memory killer does.
// A held unit that is released goes on to its fail or kill rule, if it has one, else runs.
//
// A second variable lowers each worker's address-space limit (RLIMIT_AS) to its size plus a margin
// when its first unit starts, before that unit loads its model (a worker that already holds the
// model from a preload only has the margin left for decoding).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tindrel::testing {

inline constexpr const char* RECOGNITION_GATE_ENV = "TINDREL_TEST_RECOGNITION_GATE";
inline constexpr const char* RECOGNITION_ADDRESS_MARGIN_ENV = "TINDREL_TEST_RECOGNITION_ADDRESS_MARGIN_MB";

// The names of a unit.
std::string gate_unit(int number);
std::string gate_turn(std::int64_t turn_index);

// What a worker wrote down when a unit started.
struct GateStartedUnit {
    int number = 0;
    std::string job{};
    std::string job_id{};
    std::optional<std::int64_t> turn_index{};
    int pid = 0;
};

// The control folder's files, shared by the test's side and the worker's side.
namespace gate_files {
// A rule ("hold", "fail", "kill") for a unit name, and the same rule once a unit took it.
std::filesystem::path rule(const std::filesystem::path& folder, const std::string& action, const std::string& name);
std::filesystem::path taken(const std::filesystem::path& folder, const std::string& action, const std::string& name);
// Written by a unit that waits under a hold of that name; the test's release of it.
std::filesystem::path held(const std::filesystem::path& folder, const std::string& name);
std::filesystem::path release(const std::filesystem::path& folder, const std::string& name);
// What the unit of that number wrote when it started.
std::filesystem::path started(const std::filesystem::path& folder, int number);
}  // namespace gate_files

// The test's side: a fresh control folder named in RECOGNITION_GATE_ENV for the object's lifetime,
// so that workers started meanwhile obey it.
class RecognitionGate {
public:
    RecognitionGate();
    RecognitionGate(const RecognitionGate&) = delete;
    RecognitionGate& operator=(const RecognitionGate&) = delete;

    const std::filesystem::path& folder() const { return folder_.path(); }

    void hold(const std::string& name) const;
    void release(const std::string& name) const;
    void fail(const std::string& name) const;
    void kill(const std::string& name) const;

    // Whether a unit waits (or waited) under a hold of that name.
    bool held(const std::string& name) const;
    // Waits until it does; false when none does within the time-out.
    bool wait_until_held(const std::string& name,
                         std::chrono::milliseconds timeout = std::chrono::seconds(120)) const;

    // The units started so far, in their order.
    std::vector<GateStartedUnit> started() const;

private:
    TempDir folder_;
    ScopedEnv env_;
};

// Lowers the address-space limit of the workers started meanwhile (see above).
class RecognitionAddressLimit {
public:
    explicit RecognitionAddressLimit(std::int64_t margin_mb);

private:
    ScopedEnv env_;
};

}  // namespace tindrel::testing
