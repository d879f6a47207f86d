#pragma once

// The thin platform layer of the PulseAudio backend: the sound server is reached only through its
// command-line programs `pactl` (listing, defaults, event stream) and `parec` (raw capture of one
// source). The backend logic talks to this interface, so it can also run against a fake layer.

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/child_process.h"

namespace tindrel::audio {

// The latency each capture asks the server for: how often it hands recorded audio over.
inline constexpr int RECORD_LATENCY_MS = 50;

// A program of the sound server that is missing, could not be run or failed.
class PulseCommandError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class PulseCommands {
public:
    virtual ~PulseCommands() = default;

    // The text of `pactl list short sources`; throws PulseCommandError.
    virtual std::string list_sources() = 0;
    // The trimmed output of `pactl get-default-source` / `get-default-sink`; absent on any
    // failure or an empty answer.
    virtual std::optional<std::string> default_source() = 0;
    virtual std::optional<std::string> default_sink() = 0;
    // The text of `pactl list source-outputs` in the C locale (every recording stream, with the
    // source it records and its client's process id); throws PulseCommandError. The layer of a
    // test that needs no streams lists none.
    virtual std::string list_source_outputs() { return {}; }
    // A running `pactl subscribe` whose standard output (one line per server event) the caller
    // reads; throws when it cannot be started.
    virtual std::shared_ptr<core::ChildProcess> subscribe() = 0;
    // A running `parec` delivering raw 16-bit little-endian PCM of one source on its standard
    // output; throws when it cannot be started.
    virtual std::shared_ptr<core::ChildProcess> record(const std::string& source_name, int sample_rate,
                                                       int channels) = 0;
};

// The real programs, found through the program search path. `environment` is added to the
// environment of every program started (a private server's address in tests, another PATH).
class PulseCommandLine final : public PulseCommands {
public:
    explicit PulseCommandLine(std::map<std::string, std::string> environment = {});

    std::string list_sources() override;
    std::optional<std::string> default_source() override;
    std::optional<std::string> default_sink() override;
    std::string list_source_outputs() override;
    std::shared_ptr<core::ChildProcess> subscribe() override;
    std::shared_ptr<core::ChildProcess> record(const std::string& source_name, int sample_rate,
                                               int channels) override;

    // The exact argument vector of one capture; the source name is always one argument.
    static std::vector<std::string> record_arguments(const std::string& source_name, int sample_rate,
                                                     int channels);

private:
    std::string run_text(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& extra = {});
    std::optional<std::string> run_optional_text(const std::vector<std::string>& argv);
    std::shared_ptr<core::ChildProcess> start_streaming(std::vector<std::string> argv);

    std::map<std::string, std::string> environment_;
};

}  // namespace tindrel::audio
