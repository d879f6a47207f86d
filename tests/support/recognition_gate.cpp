/*
 * Carries out the test's side of the gate with plain files in one folder. A rule or a release is
 * an empty file whose name alone holds the message, while a started file has "key=value" lines to
 * read back. The path functions in gate_files fix every name, and the methods of RecognitionGate
 * write, look for or read those files, so the folder holds the gate's state.
 */
#include "support/recognition_gate.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/files.h"

namespace tindrel::testing {

namespace fs = std::filesystem;

std::string gate_unit(int number) {
    return "unit-" + std::to_string(number);
}

std::string gate_turn(std::int64_t turn_index) {
    return "turn-" + std::to_string(turn_index);
}

namespace gate_files {

fs::path rule(const fs::path& folder, const std::string& action, const std::string& name) {
    return folder / (action + "-" + name);
}

fs::path taken(const fs::path& folder, const std::string& action, const std::string& name) {
    return folder / (action + "-" + name + ".taken");
}

fs::path held(const fs::path& folder, const std::string& name) {
    return folder / ("held-" + name);
}

fs::path release(const fs::path& folder, const std::string& name) {
    return folder / ("release-" + name);
}

fs::path started(const fs::path& folder, int number) {
    return folder / ("started-" + std::to_string(number));
}

}  // namespace gate_files

namespace {

// A "key=value" line's value, or empty.
std::string field(const std::string& text, const std::string& key) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // Looks only at the start of the line, and the "=" belongs to the match: key "job"
        // compares "job=" with "job_id=7" and does not fit. The first fitting line wins.
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    }
    return {};
}

}  // namespace

// Reads folder_ to set env_, so folder_ must stay declared before env_. Destruction then restores
// the variable before the folder is removed.
RecognitionGate::RecognitionGate() : env_(RECOGNITION_GATE_ENV, folder_.path().string()) {}

void RecognitionGate::hold(const std::string& name) const {
    write_file(gate_files::rule(folder(), "hold", name), "");
}

void RecognitionGate::release(const std::string& name) const {
    write_file(gate_files::release(folder(), name), "");
}

void RecognitionGate::fail(const std::string& name) const {
    write_file(gate_files::rule(folder(), "fail", name), "");
}

void RecognitionGate::kill(const std::string& name) const {
    write_file(gate_files::rule(folder(), "kill", name), "");
}

bool RecognitionGate::held(const std::string& name) const {
    return fs::exists(gate_files::held(folder(), name));
}

bool RecognitionGate::wait_until_held(const std::string& name, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!held(name)) {
        // Checked only after held() has said no, so even a zero time-out looks once.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::vector<GateStartedUnit> RecognitionGate::started() const {
    std::vector<GateStartedUnit> units;
    // Stops at the first number without a file: with started-1, started-2 and started-4 present,
    // two units are returned.
    for (int number = 1;; ++number) {
        const fs::path path = gate_files::started(folder(), number);
        if (!fs::exists(path)) break;
        const std::string text = read_file(path);
        GateStartedUnit unit{.number = number, .job = field(text, "job"), .job_id = field(text, "job_id")};
        // A missing or empty turn leaves turn_index unset, whereas the pid is required: std::stoi
        // throws on an empty text.
        if (const std::string turn = field(text, "turn"); !turn.empty()) unit.turn_index = std::stoll(turn);
        unit.pid = std::stoi(field(text, "pid"));
        units.push_back(std::move(unit));
    }
    return units;
}

RecognitionAddressLimit::RecognitionAddressLimit(std::int64_t margin_mb)
    : env_(RECOGNITION_ADDRESS_MARGIN_ENV, std::to_string(margin_mb)) {}

}  // namespace tindrel::testing
