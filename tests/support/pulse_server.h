#pragma once

// A private PulseAudio server for one test fixture (or one benchmark run): its own runtime and
// home folders in a temporary folder, started as a child and stopped by its process id. Clients
// reach it through client_environment(), which every program started for it gets, so nothing of
// the test program's own environment changes.

#include <sys/types.h>

#include <cstdint>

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
    // The module index of a sink "name" that plays every stream into each of `slaves` (null sinks
    // of this server, at their rate and channel count) sample for sample: without rate adjustment
    // nothing is resampled, so each slave's monitor records an exact copy, as a virtual cable
    // copies the output into a microphone.
    int load_combine_sink(const std::string& name, const std::vector<std::string>& slaves, int channels = 1);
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

    // Loads module-suspend-on-idle: sinks and sources nobody uses are suspended after `seconds`.
    int load_suspend_on_idle(int seconds);
    // The names of the sinks that are suspended now.
    std::vector<std::string> suspended_sinks() const;

    // The end of the server's own log, for a failure message.
    std::string log_tail() const;

    // The source names the server lists now.
    std::vector<std::string> source_names() const;

private:
    friend class RealTimeFeed;
    core::RunResult run_client(std::vector<std::string> argv) const;

    TempDir folder_;
    std::map<std::string, std::string> client_environment_;
    std::unique_ptr<core::ChildProcess> daemon_;
};

// Plays 16-bit PCM into a sink the way a call's player does: through `pacat`, written in 10 ms steps
// at the pace of the wall clock, a little ahead of time, so each sample reaches the server about
// when it is due and the moment a sample sounds is known: started_at() plus its position.
//
// started_at() is when the server began playing the stream, as the server tells pacat ("Stream
// started.", read as it comes), not when the writing began: a sink the server has to wake, or a
// busy server, can start the stream most of a second after its first samples arrived, and every
// sample then sounds that much later. The player's buffer (`latency_ms`, asked of pacat) decides
// only how long the player may be held up before it runs dry; when a sample sounds is set by the
// sink, which runs at the lowest latency any of its streams asks for (a capture of its monitor asks
// for 50 ms). A player that runs dry puts a gap into what is played, and every later sample sounds
// that much late: on a busy machine a buffer of 20 ms runs dry every few seconds (the server
// renders a late period all at once), so the default is a buffer no busy machine exhausts.
// underruns() tells whether it ran dry all the same. The constructor returns once the stream is
// connected and the first samples are written.
class RealTimeFeed {
public:
    // `pcm` holds interleaved little-endian samples of `channels` channels at `rate`.
    RealTimeFeed(const PulseServer& server, const std::string& sink, std::vector<std::uint8_t> pcm, int rate,
                 int channels, int latency_ms = 2000);
    ~RealTimeFeed();  // stops writing and ends pacat by its process id
    RealTimeFeed(const RealTimeFeed&) = delete;
    RealTimeFeed& operator=(const RealTimeFeed&) = delete;

    // Wall-clock seconds when the server began playing the first sample; waits until the server
    // has said so (throws when it does not within 20 s).
    double started_at() const;
    // Wall-clock seconds when the first samples were handed to pacat (for a failure message: how
    // late the server started the stream).
    double first_written_at() const { return first_written_at_; }
    // Seconds of audio the feed plays, and the wall-clock second its last sample sounds.
    double seconds() const { return seconds_; }
    double ends_at() const { return started_at() + seconds_; }
    // Waits until every sample was handed to pacat (about a latency before the last one sounds).
    void wait_written();
    // Waits until every sample was written and pacat has played them out and ended.
    void wait();
    // How often the stream ran dry before its last sample (each time, what follows sounds late).
    int underruns() const;

private:
    struct Writer;
    struct Messages;
    std::unique_ptr<core::ChildProcess> pacat_;
    std::shared_ptr<Writer> writer_;
    std::shared_ptr<Messages> messages_;  // pacat's verbose messages, read as they come
    double first_written_at_ = 0.0;
    double seconds_ = 0.0;
};

// The samples of a 16-bit WAV file (its data chunk), and its rate and channel count.
struct WavPcm {
    std::vector<std::uint8_t> pcm;
    int rate = 0;
    int channels = 0;
};
WavPcm read_wav(const std::filesystem::path& file);

}  // namespace tindrel::testing
