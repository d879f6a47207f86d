// Segmenter benchmark: runs one speech detector and the segmenter over a WAV file as fast as one
// thread allows. Prints one JSON line per batch, times measured from the file's start, then one
// line of figures. Asserts nothing.
//
//   tindrel_segment_bench WAV|- [--detector silero|webrtc] [--source remote|self] [--name NAME]
//
// "-" reads the file from standard input; NAME is what messages call it.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/audio_segmenter.h"
#include "audio/silero_vad.h"
#include "audio/webrtc_vad.h"
#include "bench_main.h"
#include "core/records.h"

namespace {

using tindrel::core::PcmBytes;
using tindrel::core::Source;

constexpr const char* USAGE =
    "usage: tools/bench-segment WAV [--detector silero|webrtc] [--source remote|self]";

using tindrel::bench::UsageError;

// Defaults stand when a flag is absent. An empty `input` marks that no file has been named yet,
// and an empty `name` is filled in from `input` once parsing ends.
struct Arguments {
    std::string input;
    std::string name;
    std::string detector = "silero";
    Source source = Source::remote;
};

// Takes flags and the file in either order. A repeated flag overwrites the earlier one, while a
// second file is refused, because `input` is then no longer empty.
Arguments parse_arguments(int argc, char** argv) {
    Arguments arguments;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        // Moves `i` on to the flag's value, so the loop does not read that value as an argument of
        // its own. The value is taken as it stands, even when it begins with two dashes.
        // `argument` still shows the flag after the step, as it views the old argv entry.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw UsageError(std::string(argument) + " needs a value");
            return argv[++i];
        };
        if (argument == "--detector") {
            arguments.detector = value();
            if (arguments.detector != "silero" && arguments.detector != "webrtc") {
                throw UsageError("unknown detector: " + arguments.detector);
            }
        } else if (argument == "--source") {
            const std::string source = value();
            // Checked first, so that source_from_text is given one of these two words and nothing
            // else.
            if (source != "remote" && source != "self") throw UsageError("unknown source: " + source);
            arguments.source = tindrel::core::source_from_text(source);
        } else if (argument == "--name") {
            arguments.name = value();
        } else if (arguments.input.empty() && (argument == "-" || !argument.starts_with("--"))) {
            arguments.input = argument;
        } else {
            throw UsageError("unexpected argument: " + std::string(argument));
        }
    }
    if (arguments.input.empty()) throw UsageError("no WAV file given");
    if (arguments.name.empty()) arguments.name = arguments.input == "-" ? "standard input" : arguments.input;
    return arguments;
}

// Works from the last byte down, shifting what it has by 8 bits each time: 80 3E 00 00 gives
// 0x3E80, which is 16000. `count` may be at most 4, the width of the result, and the caller must
// know that many bytes are there.
std::uint32_t little_endian(const std::uint8_t* bytes, int count) {
    std::uint32_t value = 0;
    for (int i = count - 1; i >= 0; --i) value = value << 8 | bytes[i];
    return value;
}

// The samples of a RIFF WAVE file of 16 kHz mono signed 16-bit PCM; anything else is refused.
PcmBytes read_wav_pcm(const std::vector<std::uint8_t>& file, const std::string& name) {
    const auto refuse = [&](const std::string& why) { return std::runtime_error(name + ": " + why); };
    // The length test has to come first: it keeps both comparisons inside the 12-byte header. The
    // length field in bytes 4 to 7 is not looked at.
    if (file.size() < 12 || std::memcmp(file.data(), "RIFF", 4) != 0 ||
        std::memcmp(file.data() + 8, "WAVE", 4) != 0) {
        throw refuse("not a WAV file");
    }
    // Holds the reason for refusing the file until a good format chunk clears it. A data chunk
    // that comes before the format chunk is therefore refused too.
    std::optional<std::string> format_problem = "has no format chunk";
    std::size_t offset = 12;
    while (offset + 8 <= file.size()) {
        const std::uint8_t* chunk = file.data() + offset;
        const std::size_t size = little_endian(chunk + 4, 4);
        const std::size_t body = offset + 8;
        // The loop condition guarantees that `body` is within the file, so the subtraction cannot
        // wrap below zero. Every read of a chunk's body relies on this check.
        if (size > file.size() - body) throw refuse("a chunk runs past the end of the file");
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            // The fields read below end with the sample width in bytes 14 and 15, so 16 bytes
            // cover them.
            if (size < 16) throw refuse("its format chunk is too short");
            auto tag = little_endian(file.data() + body, 2);
            const auto channels = little_endian(file.data() + body + 2, 2);
            const auto rate = little_endian(file.data() + body + 4, 4);
            const auto bits = little_endian(file.data() + body + 14, 2);
            // WAVE_FORMAT_EXTENSIBLE keeps the real format tag at the start of its sub-format.
            if (tag == 0xfffe && size >= 26) tag = little_endian(file.data() + body + 24, 2);
            format_problem.reset();
            // An unfit format is only noted here. It is thrown at the data chunk, or after the
            // loop if no data chunk comes.
            if (tag != 1 || channels != 1 || rate != 16000 || bits != 16) {
                format_problem = "is " + std::to_string(rate) + " Hz, " + std::to_string(channels) +
                                 " channel(s), " + std::to_string(bits) + "-bit" +
                                 (tag == 1 ? " PCM" : " non-PCM");
            }
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (format_problem) throw refuse(*format_problem + "; 16 kHz mono 16-bit PCM is needed");
            // The first data chunk ends the search. An odd last byte is half a sample and is
            // dropped: a size of 5 gives 4 bytes.
            return PcmBytes(file.begin() + static_cast<std::ptrdiff_t>(body),
                            file.begin() + static_cast<std::ptrdiff_t>(body + size - size % 2));
        }
        // RIFF chunks are padded to an even length, which the size field leaves out: a chunk of
        // size 5 takes 6 bytes. Without the padding, each later chunk header would be read one
        // byte too early.
        offset = body + size + size % 2;
    }
    throw refuse(format_problem ? *format_problem : std::string("has no data chunk"));
}

std::vector<std::uint8_t> read_input(const std::string& input, const std::string& name) {
    std::ifstream file;
    std::istream* in = &std::cin;
    if (input != "-") {
        file.open(input, std::ios::binary);
        if (!file) throw std::runtime_error(name + ": cannot be opened");
        in = &file;
    }
    // Stream buffer iterators pass on raw bytes, whitespace included. Empty input gives an empty
    // vector, which read_wav_pcm then refuses as not a WAV file.
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(*in), std::istreambuf_iterator<char>()};
    return bytes;
}

// Takes and returns seconds, rounded to three decimals: 1.23456 becomes 1.235.
double milliseconds(double seconds) {
    return std::round(seconds * 1000.0) / 1000.0;
}

void print_batch(const tindrel::core::AudioBatch& batch) {
    nlohmann::ordered_json line;
    line["source"] = tindrel::core::to_text(batch.source);
    line["start_s"] = milliseconds(batch.started_at);
    line["end_s"] = milliseconds(batch.ended_at);
    std::cout << line.dump() << '\n';
}

int run(const Arguments& arguments) {
    // The whole file is read and checked before the clock starts, so disk time stays out of the
    // figures.
    const PcmBytes pcm = read_wav_pcm(read_input(arguments.input, arguments.name), arguments.name);
    std::unique_ptr<tindrel::audio::SpeechDetector> detector;
    if (arguments.detector == "silero") {
        detector = std::make_unique<tindrel::audio::SileroStreamingVad>();
    } else {
        detector = std::make_unique<tindrel::audio::WebRtcSpeechDetector>(arguments.source);
    }
    // The segmenter takes over the detector here, and `detector` is empty afterwards. Frame size
    // and length are then asked of the segmenter, so the loop cuts the audio just as it expects.
    tindrel::audio::AudioSegmenter segmenter(
        arguments.source, tindrel::audio::SegmenterOptions{.speech_detector = std::move(detector)});
    const auto frame_bytes = static_cast<std::size_t>(segmenter.frame_bytes());
    const double frame_seconds = segmenter.config().frame_seconds();

    const auto started = std::chrono::steady_clock::now();
    std::size_t frames = 0;
    int batches = 0;
    // Only whole frames are fed; a shorter tail is left out, though `audio_s` still counts it. A
    // frame's time is its number times the frame length, not a running sum, so rounding errors do
    // not pile up over a long file.
    for (std::size_t offset = 0; offset + frame_bytes <= pcm.size(); offset += frame_bytes, ++frames) {
        const auto frame = tindrel::audio::PcmView(pcm).subspan(offset, frame_bytes);
        if (const auto batch = segmenter.process_frame(frame, static_cast<double>(frames) * frame_seconds)) {
            print_batch(*batch);
            ++batches;
        }
    }
    // Speech that runs up to the end of the file may still be held as an open batch, which would
    // go unprinted and uncounted without this call.
    if (const auto batch = segmenter.flush()) {
        print_batch(*batch);
        ++batches;
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    // Two bytes a sample at 16,000 samples a second: 320,000 bytes are 10 s.
    const double audio = static_cast<double>(pcm.size()) / 2.0 / 16000.0;
    nlohmann::ordered_json figures;
    figures["detector"] = arguments.detector;
    figures["batches"] = batches;
    figures["audio_s"] = milliseconds(audio);
    figures["wall_s"] = milliseconds(wall);
    // Seconds of audio handled per second of work, to one decimal: 60 s done in 0.5 s gives 120.
    // The time includes printing the batches.
    figures["realtime_factor"] = wall > 0.0 ? std::round(audio / wall * 10.0) / 10.0 : 0.0;
    figures["peak_rss_mb"] = tindrel::bench::peak_rss_mb();
    std::cout << figures.dump() << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Parsing runs inside the callback, so a UsageError is thrown within bench_main, which also
    // holds the usage text.
    return tindrel::bench::bench_main("bench-segment", USAGE, [&] { return run(parse_arguments(argc, argv)); });
}
