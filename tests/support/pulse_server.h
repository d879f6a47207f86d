#pragma once

// A private PulseAudio server for one test fixture (or one benchmark run): its own runtime and
// home folders in a temporary folder, started as a child and stopped by its process id. Clients
// reach it through client_environment(), which every program started for it gets, so nothing of
// the test program's own environment changes.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/child_process.h"
#include "support/temp_dir.h"

namespace tindrel::testing {

// The `pulseaudio` program is not installed.
class PulseServerUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class PulseServer {
public:
    // True when the pulseaudio program is on the program search path.
    static bool program_available();

    // Starts the server and waits until `pactl info` answers. Throws PulseServerUnavailable
    // without the program, std::runtime_error when the server does not come up.
    PulseServer();
    ~PulseServer();  // stops the server by its process id
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    // XDG_RUNTIME_DIR, PULSE_SERVER, HOME and a client configuration that never starts a server
    // of its own.
    const std::map<std::string, std::string>& client_environment() const { return client_environment_; }
    const std::filesystem::path& folder() const { return folder_.path(); }
    pid_t pid() const;
    bool running() const;
    // Kills the server at once (a sound server dying mid-call) and reaps it.
    void kill();

    // Runs pactl with the arguments against this server; throws with its error output on failure.
    std::string pactl(const std::vector<std::string>& arguments) const;

    // The module index of a null sink "name" with the given channel count.
    int load_null_sink(const std::string& name, int channels = 1);
    // The module index of a source "name" remapped from `master`; with a channel map, only those
    // master channels (e.g. "front-left") feed its one channel.
    int load_remap_source(const std::string& name, const std::string& master,
                          const std::optional<std::string>& master_channel = std::nullopt);
    void unload_module(int module_index);
    void set_default_source(const std::string& name);
    void set_default_sink(const std::string& name);

    // A plain-named microphone stand-in: a null sink "NAME_input" (returned: play into it) and a
    // source "NAME" over its monitor, made the default source.
    std::string add_microphone(const std::string& name);

    // Plays a sound file into a sink and returns when it has been played.
    void play(const std::filesystem::path& file, const std::string& sink) const;
    // Starts playing and returns the running paplay (stop it by dropping the handle).
    std::unique_ptr<core::ChildProcess> start_playing(const std::filesystem::path& file,
                                                      const std::string& sink) const;

    // The end of the server's own log, for a failure message.
    std::string log_tail() const;

    // The source names the server lists now.
    std::vector<std::string> source_names() const;

private:
    core::RunResult run_client(std::vector<std::string> argv) const;

    TempDir folder_;
    std::map<std::string, std::string> client_environment_;
    std::unique_ptr<core::ChildProcess> daemon_;
};

}  // namespace tindrel::testing
