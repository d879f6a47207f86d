// The live window benchmark (tools/bench-live-window): the real window on the X server of $DISPLAY
// over a data directory of sample dialogs, recording a call from a private sound server into a
// dialog of its own. The benchmark presses Start, agrees to load the live model "base" (MODEL.bin,
// put into the model cache of the data directory), waits for "Прослушивание" and for both sides'
// levels, then plays REMOTE.wav into the default output (heard as the remote side) and MIC.wav into
// the microphone, each in real time, presses Stop four seconds after the end and waits for the
// final status. The window's recognition workers are the program's own (PROGRAM).
//
//   tindrel_live_window_bench PROGRAM REMOTE.wav [MIC.wav] MODEL.bin DATA_DIR [--dialogs N]
//
// One JSON line per batch: its side, its times from the start of its side's playback, when its
// last speech sounded (found by its sound in the file), the rows stored of it and, for a batch
// with rows, the seconds from that end of speech to its last row shown as a bubble (latency_s),
// the same from the segment's close 1.5 s of silence later (after_segment_s), and how long
// whisper-cli takes for the batch's stretch of the played file with the same model, threads and
// decoding options. Then a last line with the figures. Asserts nothing.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <nlohmann/json.hpp>

#include "audio/live_session.h"
#include "audio/pulse/linux_pulse_backend.h"
#include "audio/pulse/pulse_commands.h"
#include "bench_data_dir.h"
#include "bench_main.h"
#include "core/constants.h"
#include "core/logging.h"
#include "core/wall_clock.h"
#include "credentials/memory_credential_store.h"
#include "recognition/temp_wav.h"
#include "recognition/transcription_service.h"
#include "sample_dialogs.h"
#include "store/transcript_repository.h"
#include "support/children_cpu.h"
#include "support/live_call.h"
#include "support/pulse_server.h"
#include "ui/chat/chat_panel.h"
#include "ui/internal/wrapped_text.h"
#include "ui/main_window.h"
#include "ui/processing/level_meters.h"
#include "ui/processing/live_controller.h"
#include "ui/processing/live_figures.h"
#include "ui/processing/model_load_controller.h"
#include "whisper_cli.h"

namespace {

namespace fs = std::filesystem;
using tindrel::core::Source;
using tindrel::ui::MainWindow;
using json = nlohmann::ordered_json;

constexpr const char* USAGE =
    "usage: tindrel_live_window_bench PROGRAM REMOTE.wav [MIC.wav] MODEL.bin DATA_DIR [--dialogs N]";
constexpr const char* MODEL = "base";
constexpr int RATE = 16000;
constexpr double STOP_AFTER_SECONDS = 4.0;
// A sample louder than this is speech (espeak-ng's pauses are digital silence).
constexpr int SPEECH_LEVEL = 64;
// Model loads and drains on a busy machine.
constexpr double WAIT_SECONDS = 900.0;

struct Arguments {
    fs::path program;
    fs::path remote;
    std::optional<fs::path> mic;
    fs::path model;
    fs::path data;
    int dialogs = 5000;
};

Arguments parse(int argc, char** argv) {
    tindrel::bench::CommandLine line(argc, argv);
    Arguments arguments;
    std::vector<fs::path> files;
    while (line.more()) {
        const std::string argument(line.next());
        if (argument == "--dialogs") {
            arguments.dialogs = tindrel::bench::whole_number_argument(argument, line.value_of(argument), 0, 1'000'000);
        } else if (argument.starts_with("--")) {
            throw tindrel::bench::UsageError("unknown option " + argument);
        } else {
            files.emplace_back(argument);
        }
    }
    if (files.size() < 4 || files.size() > 5) throw tindrel::bench::UsageError("four or five paths are needed");
    arguments.program = files.front();
    arguments.remote = files[1];
    if (files.size() == 5) arguments.mic = files[2];
    arguments.model = files[files.size() - 2];
    arguments.data = files.back();
    return arguments;
}

double seconds_of(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

double own_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
}

std::vector<std::uint8_t> pcm_bytes(const std::vector<std::int16_t>& samples) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(samples.size() * 2);
    for (const std::int16_t sample : samples) {
        const auto bits = static_cast<std::uint16_t>(sample);
        bytes.push_back(static_cast<std::uint8_t>(bits & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(bits >> 8));
    }
    return bytes;
}

std::int16_t sample_at(const tindrel::core::PcmBytes& pcm, std::size_t index) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(pcm[2 * index]) |
                                     static_cast<std::uint16_t>(pcm[2 * index + 1] << 8));
}

// Seconds from a batch's first sample to the end of its last speech.
double speech_length(const tindrel::core::PcmBytes& pcm) {
    for (std::size_t i = pcm.size() / 2; i > 0; --i) {
        if (std::abs(static_cast<int>(sample_at(pcm, i - 1))) > SPEECH_LEVEL) return static_cast<double>(i) / RATE;
    }
    return 0.0;
}

// Answers the window's popups as the user of the benchmark: "Да" to loading the model, "OK" to
// anything else, noting each message.
class PopupAnswerer {
public:
    PopupAnswerer() {
        timer_.setInterval(50);
        QObject::connect(&timer_, &QTimer::timeout, [this] { answer(); });
        timer_.start();
    }
    const std::vector<std::string>& messages() const { return messages_; }

private:
    void answer() {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible()) return;
        std::string message;
        for (const auto* text : dialog->findChildren<tindrel::ui::internal::WrappedText*>()) {
            if (!text->text().isEmpty()) message += (message.empty() ? "" : " | ") + text->text().toStdString();
        }
        QAbstractButton* chosen = nullptr;
        for (QAbstractButton* button : dialog->findChildren<QAbstractButton*>()) {
            const QString text = button->text();
            if (text == QStringLiteral("Да")) chosen = button;
            if (!chosen && text == QStringLiteral("OK")) chosen = button;
        }
        messages_.push_back(message);
        std::fprintf(stderr, "popup: %s\n", message.c_str());
        if (chosen) {
            chosen->click();
        } else {
            dialog->reject();
        }
    }

    QTimer timer_;
    std::vector<std::string> messages_;
};

// Runs the event loop until `done` holds; throws after `limit` seconds.
template <typename Done>
void wait_for(const char* what, Done done, double limit = WAIT_SECONDS) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
    while (!done()) {
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        if (std::chrono::steady_clock::now() > until) throw std::runtime_error(std::string("waited in vain for ") + what);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

double median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::ranges::sort(values);
    return values[values.size() / 2];
}

double rounded(double value) {
    return std::round(value * 1000.0) / 1000.0;
}

// A batch the capture delivered, and what became of it.
struct SeenBatch {
    tindrel::audio::LiveBatchEnvelope envelope;
    bool submitted = false;
    std::optional<double> played_at;  // seconds into its side's file
    double speech_end_wall = 0.0;     // wall clock when its last speech sounded
    std::vector<std::int64_t> rows;
    std::optional<double> shown_at;  // wall clock when its last row was shown
    std::optional<double> whisper_cli_s;
};

// Sample dialogs up to `count` (a kept data directory may hold them already), then the call's own.
std::int64_t prepare_dialogs(tindrel::store::TranscriptRepository& repository, int count) {
    const auto existing = static_cast<int>(repository.list_dialogs().size());
    const double day = 86'400.0;
    const double start = tindrel::core::wall_clock_seconds() - 14 * day;
    for (int i = existing; i < count; ++i) {
        const std::int64_t id = repository.create_dialog("Звонок " + std::to_string(i + 1)).id;
        tindrel::bench::fill_dialog(repository, id, 3, start + i * 200.0, 3);
    }
    return repository.create_dialog("Созвон, замер live").id;
}

// whisper-cli's wall time on the stretch of `played` a batch covers.
std::optional<double> whisper_cli_seconds(const std::vector<std::int16_t>& played, double from_s, std::size_t samples,
                                          const fs::path& model, int threads) {
    // A batch's pre-roll may reach back before the playback's start: silence nobody played.
    const auto first = static_cast<std::size_t>(std::llround(std::max(0.0, from_s) * RATE));
    if (first >= played.size()) return std::nullopt;
    const std::size_t count = std::min(samples, played.size() - first);
    tindrel::core::AudioBatch stretch;
    stretch.sample_rate = RATE;
    stretch.pcm_bytes.resize(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        const auto bits = static_cast<std::uint16_t>(played[first + i]);
        stretch.pcm_bytes[2 * i] = static_cast<std::uint8_t>(bits & 0xFF);
        stretch.pcm_bytes[2 * i + 1] = static_cast<std::uint8_t>(bits >> 8);
    }
    const tindrel::recognition::TemporaryWav wav = tindrel::recognition::write_temp_wav(stretch);
    return tindrel::bench::whisper_cli_seconds(wav.path(), model, threads);
}

int run(const Arguments& arguments) {
    fs::create_directories(arguments.data);
    const fs::path data = fs::absolute(arguments.data);
    ::setenv("TINDREL_DATA_DIR", data.c_str(), 1);
    ::setenv("HF_HOME", (data / "hf-home").c_str(), 1);
    tindrel::core::configure_logging();
    tindrel::bench::update_settings(data, {{"live_model_size", MODEL}, {"device_mode", "cpu"}});
    tindrel::bench::place_cached_whisper_model(MODEL, arguments.model);

    const std::vector<std::int16_t> remote = tindrel::testing::mono_16k_samples(arguments.remote.string());
    const std::vector<std::int16_t> mic =
        arguments.mic ? tindrel::testing::mono_16k_samples(arguments.mic->string()) : std::vector<std::int16_t>{};

    tindrel::store::TranscriptRepository repository(data / "transcripts.sqlite3");
    std::fprintf(stderr, "writing %d sample dialogs through the store...\n", arguments.dialogs);
    const std::int64_t dialog_id = prepare_dialogs(repository, arguments.dialogs);

    tindrel::testing::PulseServer server;
    server.load_null_sink("call");
    server.set_default_sink("call");
    const std::string mic_sink = server.add_microphone("microphone");
    tindrel::audio::LinuxPulseAudioBackend backend(
        RATE, 1, 30, 2.0, std::nullopt,
        std::make_shared<tindrel::audio::PulseCommandLine>(server.client_environment()));
    tindrel::credentials::InMemoryCredentialStore credentials;
    MainWindow window(repository, backend, &credentials);
    window.model_load_controller().use_workers({.executable = arguments.program});
    window.resize(1100, 700);
    window.show();
    window.load_dialogs(dialog_id);
    window.open_dialog_in_chat(dialog_id);
    PopupAnswerer popups;
    const auto status = [&] { return window.widgets().status_label->text().toStdString(); };

    std::vector<SeenBatch> batches;
    QObject::connect(&window.app_signals(), &tindrel::ui::AppSignals::batch_ready, &window,
                     [&](const tindrel::audio::LiveBatchEnvelope& envelope) {
                         SeenBatch seen;
                         seen.envelope = envelope;
                         batches.push_back(std::move(seen));
                     });
    std::map<std::int64_t, double> shown_at;  // utterance id -> wall clock
    const tindrel::ui::LiveState& live = window.live_controller().state();
    // Every 10 ms: the bubbles shown so far and the batches handed to recognition.
    QTimer watch;
    watch.setInterval(10);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        const double now = tindrel::core::wall_clock_seconds();
        for (const tindrel::core::Utterance& shown : window.chat_panel().transcript().utterances) {
            shown_at.try_emplace(shown.id, now);
        }
        for (const auto& [job, envelope] : live.live_envelopes_by_job) {
            for (SeenBatch& seen : batches) {
                if (seen.envelope.sequence == envelope.sequence && seen.envelope.device_key() == envelope.device_key())
                    seen.submitted = true;
            }
        }
    });
    watch.start();

    std::fprintf(stderr, "Start; loading the live model...\n");
    window.widgets().start_button->click();
    wait_for("listening", [&] { return status() == "Прослушивание"; });
    wait_for("both sides' levels", [&] { return window.level_meters().activity_by_device().size() == 2; }, 60.0);
    const int threads = window.model_load_controller().transcription_service()->decode_threads();

    // The window's children (recognition workers, parec); the sound server and the players are the
    // call's.
    tindrel::testing::ChildrenCpu children([](const std::string& name) {
        return name != "pulseaudio" && name != "pacat" && name != "paplay";
    });
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
        while (sampling.load()) {
            children.sample();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    children.mark();
    const double own_before = own_cpu_seconds();

    std::fprintf(stderr, "playing the call...\n");
    tindrel::testing::RealTimeFeed remote_feed(server, "call", pcm_bytes(remote), RATE, 1);
    std::optional<tindrel::testing::RealTimeFeed> mic_feed;
    if (!mic.empty()) mic_feed.emplace(server, mic_sink, pcm_bytes(mic), RATE, 1);
    const double audio_seconds = static_cast<double>(std::max(remote.size(), mic.size())) / RATE;
    const double ends_at = std::max(remote_feed.ends_at(), mic_feed ? mic_feed->ends_at() : 0.0);
    const double remote_started = remote_feed.started_at();
    const double mic_started = mic_feed ? mic_feed->started_at() : remote_started;
    wait_for("the end of the call", [&] { return tindrel::core::wall_clock_seconds() >= ends_at + STOP_AFTER_SECONDS; },
             audio_seconds + 120.0);

    std::fprintf(stderr, "Stop\n");
    window.widgets().stop_button->click();
    wait_for("the final status", [&] { return !window.operation_state().live_stopping(); });
    QApplication::processEvents();
    watch.stop();
    children.sample();
    sampling = false;
    sampler.join();
    const double cpu = own_cpu_seconds() - own_before + children.total();
    const std::string final_status = status();
    std::fprintf(stderr, "final status: %s\n", final_status.c_str());
    remote_feed.wait();
    if (mic_feed) mic_feed->wait();

    // Each stored row belongs to the batch of its side whose time span holds its start.
    const std::vector<tindrel::core::Utterance> stored = repository.list_utterances(dialog_id);
    for (const tindrel::core::Utterance& row : stored) {
        for (SeenBatch& seen : batches) {
            const auto& batch = seen.envelope.batch;
            if (batch.source == row.source && row.started_at >= batch.started_at - 0.25 &&
                row.started_at <= batch.ended_at + 0.25) {
                seen.rows.push_back(row.id);
                if (const auto found = shown_at.find(row.id); found != shown_at.end())
                    seen.shown_at = std::max(seen.shown_at.value_or(0.0), found->second);
                break;
            }
        }
    }

    const fs::path model_copy = arguments.model;
    std::vector<double> latency;
    std::vector<double> after_segment;
    std::vector<double> whisper_cli;
    int without_rows = 0;
    for (SeenBatch& seen : batches) {
        const auto& batch = seen.envelope.batch;
        const bool is_remote = batch.source == Source::remote;
        const std::vector<std::int16_t>& played = is_remote ? remote : mic;
        const double started = is_remote ? remote_started : mic_started;
        seen.played_at = tindrel::testing::locate_in(batch.pcm_bytes, played, batch.started_at - started);
        const double from = seen.played_at.value_or(batch.started_at - started);
        seen.speech_end_wall = started + from + speech_length(batch.pcm_bytes);
        if (seen.rows.empty()) ++without_rows;
        json line{{"source", std::string(tindrel::core::to_text(batch.source))},
                  {"start_s", rounded(batch.started_at - started)},
                  {"end_s", rounded(batch.ended_at - started)},
                  {"speech_end_s", rounded(seen.speech_end_wall - started)},
                  {"submitted", seen.submitted},
                  {"rows", seen.rows.size()}};
        if (seen.played_at) line["played_at_s"] = rounded(*seen.played_at);
        if (seen.shown_at) {
            latency.push_back(*seen.shown_at - seen.speech_end_wall);
            after_segment.push_back(latency.back() - tindrel::core::SILENCE_END_MS / 1000.0);
            line["latency_s"] = rounded(latency.back());
            line["after_segment_s"] = rounded(after_segment.back());
        }
        if (seen.submitted) {
            seen.whisper_cli_s =
                whisper_cli_seconds(played, from, batch.pcm_bytes.size() / 2, model_copy, threads);
            if (seen.whisper_cli_s) {
                whisper_cli.push_back(*seen.whisper_cli_s);
                line["whisper_cli_s"] = rounded(*seen.whisper_cli_s);
            }
        }
        std::printf("%s\n", line.dump().c_str());
        std::fflush(stdout);
    }

    const std::int64_t echo_dropped = live.live_echo_suppressed;
    json summary{
        {"batches", batches.size()},
        {"stored_utterances", stored.size()},
        {"latency_p50_s", rounded(median(latency))},
        {"latency_max_s", rounded(latency.empty() ? 0.0 : *std::ranges::max_element(latency))},
        {"after_segment_p50_s", rounded(median(after_segment))},
        {"whisper_cli_p50_s", rounded(median(whisper_cli))},
        {"cpu_s_per_audio_s", rounded(cpu / audio_seconds)},
        {"lost_batches", std::max<std::int64_t>(0, without_rows - echo_dropped)},
        {"echo_dropped", echo_dropped},
        {"queue_overflow", live.live_queue_overflow},
        // Beyond the model prompt: warnings of failed jobs or saves.
        {"other_popups", std::max<std::size_t>(popups.messages().size(), 1) - 1},
        {"audio_s", rounded(audio_seconds)},
        {"dialogs", repository.list_dialogs().size()},
        {"decode_threads", threads},
        {"final_status", final_status},
    };
    std::printf("%s\n", summary.dump().c_str());
    window.close();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    static int qt_argc = 1;
    QApplication app(qt_argc, argv);
    return tindrel::bench::bench_main("tindrel_live_window_bench", USAGE, [&] { return run(parse(argc, argv)); });
}
