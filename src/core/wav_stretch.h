#pragma once

// A stretch of a kept recording: the frames between two times of a mono 16-bit PCM WAV file,
// read in order, without the whole file (or the whole stretch) in memory. Media import refers its
// speaker turns to such stretches instead of holding their samples.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

namespace tindrel::core {

// The referenced WAV is not mono 16-bit PCM at the expected sample rate.
inline constexpr const char* UNEXPECTED_WAV_FORMAT_MESSAGE = "Referenced audio has an unexpected WAV format.";

class Pcm16WavStretch {
public:
    // Opens the file and finds frames round(start x rate) to round(end x rate), halves to even,
    // clamped into the file (a stretch beyond its end is empty, an end before the start too). A
    // file in another format raises std::runtime_error UNEXPECTED_WAV_FORMAT_MESSAGE; one that
    // cannot be opened or read as audio a std::runtime_error naming it.
    Pcm16WavStretch(const std::filesystem::path& path, int sample_rate, double start_seconds,
                    double end_seconds);
    ~Pcm16WavStretch();
    Pcm16WavStretch(const Pcm16WavStretch&) = delete;
    Pcm16WavStretch& operator=(const Pcm16WavStretch&) = delete;

    // The frames of the stretch as the file's header promises them.
    std::int64_t frames() const { return end_ - start_; }

    // Up to `count` next frames of the stretch into `samples`; 0 once it is read (a file shorter
    // than its header says ends the stretch early). Raises std::runtime_error when seeking fails.
    std::size_t read(std::int16_t* samples, std::size_t count);

private:
    struct File;
    std::unique_ptr<File> file_;
    std::filesystem::path path_;
    std::int64_t start_ = 0;
    std::int64_t end_ = 0;
    std::int64_t position_ = 0;
    bool sought_ = false;
};

}  // namespace tindrel::core
