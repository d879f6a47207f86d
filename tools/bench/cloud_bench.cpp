// Cloud recognition upload against curl: a 16 kHz mono WAV recording (written in pieces, never
// whole in memory) is signed in for through the browser seam, submitted as referenced turns to one
// transcription session of the program's cloud service and finished; then the same chunks go up
// with curl, in one process, through the same three calls each (prepare, PUT, complete). The fake
// identity provider and cloud service run in a child process, so the resident memory measured is
// the client's; the fake checks every chunk's digest and size, and a mismatch fails the run.
//
// Prints one JSON object per line; the last holds audio_s, chunks, upload_mb, session_s,
// session_mb_s, curl_s, curl_mb_s, ratio (session_mb_s / curl_mb_s), rss_before_mb, peak_rss_mb
// and largest_chunk_mb.
//   tindrel_cloud_bench [--hours H] [--chunk-seconds S] [--folder DIR]

#include <httplib.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_main.h"
#include "cloud/cloud_api_client.h"
#include "cloud/cloud_processing_service.h"
#include "cloud/cloud_wav.h"
#include "cloud/oidc_auth_client.h"
#include "cloud/refresh_token_store.h"
#include "cloud/transcription_session.h"
#include "core/child_process.h"
#include "core/digest.h"
#include "credentials/memory_credential_store.h"
#include "support/fake_cloud_api.h"
#include "support/fake_oidc_provider.h"

namespace {

using namespace tindrel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* USAGE = "usage: tindrel_cloud_bench [--hours H] [--chunk-seconds S] [--folder DIR]";
// Frames per second of the recording, written into the WAV header and used to turn frame counts
// into seconds throughout.
constexpr int RATE = 16000;
// Shared by both processes: the child gives it to the fake cloud, while the parent signs curl's
// upload URLs with it. Both come from the same executable, so the two values agree.
constexpr const char* SIGNING_SECRET = "bench-signing-secret";
constexpr const char* UPLOAD_TOKEN = "bench-upload-token";

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}
double round1(double value) {
    return std::round(value * 10.0) / 10.0;
}
double round3(double value) {
    return std::round(value * 1000.0) / 1000.0;
}

// Reads one kilobyte figure of /proc/self/status as megabytes. The field is matched at the start
// of a line and has to include its colon; std::stod then skips the blanks and stops at the unit,
// so "VmRSS:   20480 kB" gives 20.0. A field that is not found gives 0.0.
double status_mb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return round1(std::stod(line.substr(std::strlen(field))) / 1024.0);
    }
    return 0.0;
}

// Starts the resident-memory peak afresh (Linux: "5" into clear_refs resets VmHWM).
void reset_peak_rss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// The fakes' own process: serve until standard input closes, then report and end (1 on a mismatch).
int serve_fakes() {
    // Declared before the API because the token validator holds a reference to it; destruction in
    // reverse order ends the API first.
    testing::FakeOidcProvider provider;
    testing::FakeCloudApi api;
    api.set_upload_secrets(SIGNING_SECRET, UPLOAD_TOKEN);
    api.set_token_validator([&](const std::string& token) { return provider.is_valid_access_token(token); });
    // The parent waits for this line before it does anything with the fakes, so std::endl matters:
    // without the flush the text could stay in the pipe's buffer and both processes would wait for
    // each other.
    std::cout << nlohmann::json{{"issuer", provider.issuer()},
                                {"api", api.base_url()},
                                {"upload", api.upload_base_url()}}
                     .dump()
              << std::endl;
    // Bytes received are thrown away; what counts is the end of input, which comes when the parent
    // closes its end of the pipe or exits. The fakes therefore do not outlive a parent that died
    // early.
    char byte = 0;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    // Read after the end of input, when the parent has finished its uploads, so the counts are
    // final.
    const int mismatches = api.mismatches();
    std::cout << nlohmann::json{{"fake", "done"},
                                {"mismatches", mismatches},
                                {"completed_chunks", api.completed_chunks()}}
                     .dump()
              << std::endl;
    return mismatches == 0 ? 0 : 1;
}

// Reads one byte at a time so that nothing behind the newline is consumed: the pipe carries two
// lines, read by two separate calls, and no buffer is kept between them. At the end of input it
// returns what has arrived, and an empty text then makes the caller's JSON parsing throw.
std::string read_line(int descriptor) {
    std::string line;
    char byte = 0;
    while (::read(descriptor, &byte, 1) == 1 && byte != '\n') line.push_back(byte);
    return line;
}

// Writes the low `bytes` bytes of the value, least significant first, as WAV headers need: 16000
// (0x3E80) in 4 bytes becomes 80 3E 00 00. `bytes` may be at most 4, the width of the value.
void put(std::ofstream& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((value >> (8 * i)) & 0xff));
}

// A recording of two alternating tones and noise, written a second at a time.
void write_recording(const fs::path& path, long long frames) {
    std::ofstream out(path, std::ios::binary);
    // Two bytes for each mono 16-bit frame: one hour is 57,600,000 frames and 115,200,000 bytes.
    const auto data = static_cast<std::uint32_t>(frames * 2);
    out.write("RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the format chunk and 8
    // for the data chunk's header make 36, then come the samples.
    put(out, 36 + data, 4);
    out.write("WAVEfmt ", 8);
    put(out, 16, 4);
    // Format 1 is PCM; the fields after it are channels, frames per second, bytes per second
    // (32000), bytes per frame and bits per sample.
    put(out, 1, 2);
    put(out, 1, 2);
    put(out, RATE, 4);
    put(out, RATE * 2, 4);
    put(out, 2, 2);
    put(out, 16, 2);
    out.write("data", 4);
    put(out, data, 4);
    // One second of samples, reused for each block, so memory use does not grow with the length of
    // the recording.
    std::vector<char> second(RATE * 2);
    // A fixed seed makes the samples the same on each run with the same length.
    std::uint32_t noise = 12345;
    for (long long written = 0; written < frames;) {
        const long long count = std::min<long long>(RATE, frames - written);
        for (long long i = 0; i < count; ++i) {
            const long long n = written + i;
            noise = noise * 1664525u + 1013904223u;
            // The pitch changes every 5 seconds: frames 0 to 79999 get 330 Hz, frames 80000 to
            // 159999 get 220 Hz. The phase comes from the frame's position in the whole recording,
            // so block borders leave no jump.
            const double tone =
                std::sin(2.0 * std::numbers::pi * ((n / (RATE * 5)) % 2 ? 220.0 : 330.0) * n / RATE);
            // The top byte of the generator, shifted to -128..127, is added to a tone of at most
            // 8000 either way, so a sample stays within 16 bits.
            const auto sample =
                static_cast<std::int16_t>(tone * 8000.0 + static_cast<int>(noise >> 24) - 128);
            second[2 * i] = static_cast<char>(sample & 0xff);
            second[2 * i + 1] = static_cast<char>((sample >> 8) & 0xff);
        }
        // `count` is below a full second in the last block, where the rest of the buffer still
        // holds older samples.
        out.write(second.data(), count * 2);
        written += count;
    }
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The browser's part of the sign-in: the provider's redirect, then the receiver.
void browse(const std::string& url) {
    const auto split = [](const std::string& text) {
        const std::size_t slash = text.find('/', 7);
        const std::size_t colon = text.find(':', 7);
        return std::make_pair(std::stoi(text.substr(colon + 1, slash - colon - 1)), text.substr(slash));
    };
    const auto [provider_port, authorize] = split(url);
    httplib::Client provider("127.0.0.1", provider_port);
    const auto answer = provider.Get(authorize);
    // The client does not follow redirects by itself, so the 302 is seen here and its Location can
    // be sent to the receiver. With another answer the receiver is not called.
    if (!answer || answer->status != 302) return;
    const auto [receiver_port, callback] = split(answer->get_header_value("Location"));
    httplib::Client receiver("127.0.0.1", receiver_port);
    receiver.Get(callback);
}

// The defaults give 120 chunks of 30 seconds.
struct Options {
    double hours = 1.0;
    double chunk_seconds = 30.0;
    fs::path folder = "build/bench-cloud";
};

Options parse(int argc, char** argv) {
    bench::CommandLine line(argc, argv);
    Options options;
    while (line.more()) {
        const std::string_view option = line.next();
        if (option == "--hours") {
            options.hours = std::stod(line.value_of(option));
        } else if (option == "--chunk-seconds") {
            options.chunk_seconds = std::stod(line.value_of(option));
        } else if (option == "--folder") {
            options.folder = line.value_of(option);
        } else {
            throw bench::UsageError("unknown option " + std::string(option));
        }
    }
    // Written as negated comparisons so that "nan", which std::stod accepts, is refused as well:
    // NaN > 0 is false.
    if (!(options.hours > 0) || !(options.chunk_seconds > 0))
        throw bench::UsageError("the lengths must be positive");
    return options;
}

// Quotes a value for curl's config file. Nothing is escaped, so the text must hold no quote or
// backslash.
std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

// Runs the two uploads one after the other against the same fakes: recording, sign-in, timed
// session, timed curl, then the fakes' verdict. The final figures are printed only if that verdict
// is good.
int run(int argc, char** argv) {
    const Options options = parse(argc, argv);
    fs::create_directories(options.folder);
    const fs::path recording = fs::absolute(options.folder / "recording.wav");
    const auto frames = static_cast<long long>(std::llround(options.hours * 3600.0 * RATE));
    const auto chunk_frames = static_cast<long long>(std::llround(options.chunk_seconds * RATE));
    write_recording(recording, frames);
    const double audio_s = static_cast<double>(frames) / RATE;
    std::cout << nlohmann::json{{"phase", "recording"},
                                {"audio_s", audio_s},
                                {"file_mb", round1(fs::file_size(recording) / 1048576.0)}}
                     .dump()
              << std::endl;

    core::SpawnOptions spawn;
    spawn.argv = {"tindrel_cloud_bench", "--serve-fakes"};
    // The child is this same executable, whatever path it was started by; main sends it to
    // serve_fakes.
    spawn.executable = fs::read_symlink("/proc/self/exe");
    spawn.stdin_mode = core::StreamMode::pipe;
    spawn.stdout_mode = core::StreamMode::pipe;
    core::ChildProcess fakes(spawn);
    // Blocks until the child has printed its addresses, which are needed for the configuration
    // below.
    const nlohmann::json endpoints = nlohmann::json::parse(read_line(fakes.stdout_pipe().get()));

    const cloud::CloudConfig config{
        .api_base_url = endpoints["api"], .oidc_issuer = endpoints["issuer"], .timeout_seconds = 60.0};
    credentials::InMemoryCredentialStore platform;
    // The opener starts browse on a thread of its own and returns at once, so login is not held up
    // by the HTTP requests made there.
    std::vector<std::thread> browsers;
    cloud::OidcAuthClient auth(
        config, {.credential_store = std::make_shared<cloud::SecureCredentialStore>(
                     config.oidc_issuer, config.oidc_client_id, platform),
                 .browser_opener = [&](const std::string& url, std::function<void(bool)> opened) {
                     opened(true);
                     browsers.emplace_back([url] { browse(url); });
                 }});
    auth.login(60.0);
    // Joined before the vector goes out of scope, since destroying a thread that is still joinable
    // ends the program.
    for (std::thread& browser : browsers) browser.join();
    // One token, fetched once, for curl's headers; the program's client asks `auth` through the
    // functions below, which hold a reference to it and so need it to stay alive.
    const std::string token = *auth.access_token();
    auto api = std::make_shared<cloud::CloudApiClient>(
        config, [&] { return auth.access_token(); }, [&] { return auth.refresh_access_token(); });
    cloud::CloudProcessingService service(
        api, {.mapping_store = std::make_shared<cloud::CloudDialogMappingStore>(options.folder /
                                                                                "cloud-dialog-mapping.json"),
              .poll_interval_seconds = 0.05});
    // Done before the clock starts, so that registering the dialog does not count towards
    // session_s.
    service.ensure_cloud_dialog(1, "Бенчмарк");

    std::vector<core::SpeakerTurn> turns;
    double largest_chunk_mb = 0.0;
    // The last turn may be shorter: 100 seconds in 30-second chunks gives three full turns and one
    // of 10 seconds.
    for (long long start = 0; start < frames; start += chunk_frames) {
        const long long end = std::min(frames, start + chunk_frames);
        core::SpeakerTurn turn{.source = core::Source::remote,
                               .started_at = 1714557600.0 + static_cast<double>(start) / RATE,
                               .ended_at = 1714557600.0 + static_cast<double>(end) / RATE,
                               .sample_rate = RATE};
        // A turn names the file and a span in it and carries no samples, so building the list does
        // not load the recording into the memory measured later.
        turn.audio_path = recording.string();
        turn.audio_start_seconds = static_cast<double>(start) / RATE;
        turn.audio_end_seconds = static_cast<double>(end) / RATE;
        turn.local_cluster_id = 1;
        turns.push_back(std::move(turn));
        largest_chunk_mb =
            std::max(largest_chunk_mb, (cloud::WAV_HEADER_BYTES + (end - start) * 2) / 1048576.0);
    }

    reset_peak_rss();
    // Taken after the peak was reset, so that both memory figures leave out the peak reached while
    // writing the recording and signing in.
    const double rss_before_mb = status_mb("VmRSS:");
    const auto session_started = Clock::now();
    auto session = service.start_transcription(1, "Бенчмарк", "media_import");
    double upload_bytes = 0.0;
    for (const core::SpeakerTurn& turn : turns)
        upload_bytes += static_cast<double>(session->submit_audio(turn).size_bytes);
    const auto results = session->finish();
    const double session_s = seconds_since(session_started);
    // Read before the curl half, which builds WAV files in this process and would raise the peak.
    const double peak_rss_mb = status_mb("VmHWM:");
    if (results.size() != turns.size())
        throw std::runtime_error("the session returned " + std::to_string(results.size()) + " results");
    const double upload_mb = upload_bytes / 1048576.0;
    std::cout << nlohmann::json{{"phase", "session"},
                                {"chunks", turns.size()},
                                {"session_s", round3(session_s)}}
                     .dump()
              << std::endl;

    // The same chunks with curl: bodies written beforehand, upload URLs derived from the chunk ids.
    auto curl_session = service.start_transcription(1, "Бенчмарк", "media_import");
    const fs::path bodies = options.folder / "curl";
    fs::create_directories(bodies);
    std::ofstream config_file(bodies / "uploads.conf");
    const std::string api_base = endpoints["api"];
    const std::string upload_base = endpoints["upload"];
    for (std::size_t n = 0; n < turns.size(); ++n) {
        const cloud::CloudWav wav = cloud::wav_of(turns[n]);
        // The id follows from the session and the chunk's number, so the upload URL can be written
        // before curl has called prepare. The prepare body, the URL and its signature must all
        // carry this same id.
        const std::string chunk_id =
            cloud::cloud_chunk_id(curl_session->session_id(), static_cast<std::int64_t>(n));
        const fs::path wav_path = bodies / ("chunk-" + std::to_string(n) + ".wav");
        // The temporary stream closes at the end of the statement, so the body is complete on disk
        // before curl starts.
        std::ofstream(wav_path, std::ios::binary) << wav.bytes();
        std::ofstream(bodies / ("prepare-" + std::to_string(n) + ".json")) << nlohmann::json{
            {"id", chunk_id},
            {"sequence_no", n},
            {"source", "remote"},
            {"codec", "wav"},
            {"content_type", "audio/wav"},
            {"sample_rate", RATE},
            {"channels", 1},
            {"expected_size_bytes", wav.size()}}.dump();
        std::ofstream(bodies / ("complete-" + std::to_string(n) + ".json"))
            << nlohmann::json{{"sha256", wav.sha256()}, {"size_bytes", wav.size()}}.dump();
        const std::string session_path =
            api_base + "/v1/transcription/sessions/" + curl_session->session_id();
        // "next" separates transfers and starts the following one with fresh options, which is why
        // headers and outputs are repeated below. With three transfers a chunk, 120 chunks make
        // 360 in one curl process.
        if (n > 0) config_file << "next\n";
        config_file << "url = " << quoted(session_path + "/chunks:prepare")
                    << "\nheader = " << quoted("Authorization: Bearer " + token)
                    << "\nheader = \"Content-Type: application/json\"\ndata-binary = "
                    << quoted("@" + (bodies / ("prepare-" + std::to_string(n) + ".json")).string())
                    << "\noutput = \"/dev/null\"\n";
        // The empty "Expect:" header stops curl from asking for a 100-continue answer before it
        // sends a large body, which could add a wait to the upload.
        config_file << "next\nurl = "
                    << quoted(upload_base + "/upload/" + chunk_id + "?X-Expires=600&X-Signature=" +
                              testing::FakeCloudApi::signature_for(SIGNING_SECRET, chunk_id))
                    << "\nupload-file = " << quoted(wav_path.string())
                    << "\nheader = \"Content-Type: audio/wav\"\nheader = "
                    << quoted(std::string("X-Upload-Token: ") + UPLOAD_TOKEN)
                    << "\nheader = \"Expect:\"\noutput = \"/dev/null\"\n";
        // "fail" turns an HTTP error of this call into a curl error. Chunks that did not complete
        // also show in the fakes' count, compared at the end.
        config_file << "next\nurl = " << quoted(session_path + "/chunks/" + chunk_id + ":complete-upload")
                    << "\nheader = " << quoted("Authorization: Bearer " + token)
                    << "\nheader = \"Content-Type: application/json\"\ndata-binary = "
                    << quoted("@" + (bodies / ("complete-" + std::to_string(n) + ".json")).string())
                    << "\noutput = \"/dev/null\"\nfail\n";
    }
    // Closed here so that the buffered text is in the file when curl reads it.
    config_file.close();
    core::SpawnOptions curl;
    curl.argv = {
        "curl", "--silent", "--show-error", "--noproxy", "*", "--config", (bodies / "uploads.conf").string()};
    curl.stdout_mode = core::StreamMode::null;
    // Starts after the files are written; starting the curl process is part of the time.
    const auto curl_started = Clock::now();
    core::RunOptions quiet;
    quiet.capture_stdout = false;
    const core::RunResult curled = core::run_process(curl, quiet);
    const double curl_s = seconds_since(curl_started);
    if (!curled.status.success()) throw std::runtime_error("curl failed: " + curled.stderr_text);
    // This session was opened to get an id for curl's chunks and is not finished for results, so
    // it is cancelled, outside the timed part.
    curl_session->cancel_best_effort();
    fs::remove_all(bodies);

    // The order matters: closing the input ends the child's read loop, then it prints its report,
    // then it exits. Waiting for the exit before closing would block forever.
    fakes.close_stdin();
    const nlohmann::json report = nlohmann::json::parse(read_line(fakes.stdout_pipe().get()));
    const core::ExitStatus fake_status = fakes.wait();
    // Twice the turns, because the session and curl each completed the full set: 120 chunks must
    // give 240.
    if (!fake_status.success() || report["completed_chunks"] != 2 * turns.size()) {
        throw std::runtime_error("the fake cloud found mismatching chunks: " + report.dump());
    }
    // Both rates use the same megabytes (1048576 bytes), so the ratio comes down to curl_s /
    // session_s; above 1 the program was faster than curl.
    const double session_mb_s = upload_mb / session_s;
    const double curl_mb_s = upload_mb / curl_s;
    std::cout << nlohmann::ordered_json{{"audio_s", audio_s},
                                        {"chunks", turns.size()},
                                        {"upload_mb", round1(upload_mb)},
                                        {"session_s", round3(session_s)},
                                        {"session_mb_s", round1(session_mb_s)},
                                        {"curl_s", round3(curl_s)},
                                        {"curl_mb_s", round1(curl_mb_s)},
                                        {"ratio", round3(session_mb_s / curl_mb_s)},
                                        {"rss_before_mb", rss_before_mb},
                                        {"peak_rss_mb", peak_rss_mb},
                                        {"largest_chunk_mb", round1(largest_chunk_mb)}}
                     .dump()
              << std::endl;
    fs::remove(recording);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Checked before the normal command line, whose parser would refuse this option. The result
    // becomes the child's exit status, which the parent tests.
    if (argc == 2 && std::string_view(argv[1]) == "--serve-fakes") return serve_fakes();
    return tindrel::bench::bench_main("tindrel_cloud_bench", USAGE, [&] { return run(argc, argv); });
}
