/*
 * Checks the WAV format, then exposes its samples as a span, either over a read-only mapping of
 * the file or over a buffer held in the object. The constructor tries the mapping first and walks
 * the RIFF chunks to find the samples; if either step gives nothing, it reads the file into the
 * buffer. The span points into whichever storage was used, so it is valid only while the view
 * lives.
 */
#include "recognition/internal/media_wav_view.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <string>

#include "core/constants.h"
#include "recognition/internal/timed_window_cut.h"

namespace tindrel::recognition::internal {

namespace {

std::uint32_t little_endian_32(const std::uint8_t* bytes) {
    // Each byte is widened before its shift, so the top byte cannot run into the sign bit of an
    // int. Bytes 24 08 00 00 (hex) give 2084.
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

struct DataChunk {
    std::size_t offset = 0;
    std::size_t size = 0;
};

// The data chunk of a RIFF/WAVE file, cut short at the end of the file (a
// writer that could not go back to its header leaves its size unset).
std::optional<DataChunk> data_chunk(std::span<const std::uint8_t> file) {
    constexpr std::size_t HEADER = 12;
    constexpr std::size_t CHUNK_HEADER = 8;
    if (file.size() < HEADER || std::memcmp(file.data(), "RIFF", 4) != 0 ||
        std::memcmp(file.data() + 8, "WAVE", 4) != 0) {
        return std::nullopt;
    }
    std::size_t position = HEADER;
    // The subtraction is unsigned; `position` never exceeds the file size here, because the end of
    // the loop body checks it.
    while (file.size() - position >= CHUNK_HEADER) {
        const std::uint8_t* chunk = file.data() + position;
        const std::size_t size = little_endian_32(chunk + 4);
        const std::size_t body = position + CHUNK_HEADER;
        if (std::memcmp(chunk, "data", 4) == 0) return DataChunk{body, std::min(size, file.size() - body)};
        // Another chunk that runs past the end leaves no place to look for the data, so the caller
        // falls back to reading.
        if (size > file.size() - body) return std::nullopt;
        // A 5-byte chunk at position 12 has its body at 20, and the next chunk starts at 26.
        position = body + size + (size % 2);  // chunks are padded to an even length
        if (position > file.size()) return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

long long checked_wav_frames(const std::filesystem::path& wav_path) {
    WavFacts facts;
    try {
        facts = inspect_wav(wav_path);
    } catch (const WavReadError& error) {
        // Read failures reach callers as MediaWavError, the same type as a wrong format.
        throw MediaWavError(std::string("Cannot read the extracted audio: ") + error.what());
    }
    if (!facts.riff_wave || !facts.integer_pcm || facts.sample_width_bytes != core::SAMPLE_WIDTH_BYTES ||
        facts.channels != core::CHANNELS || facts.sample_rate != core::SAMPLE_RATE) {
        throw MediaWavError("Extracted audio has an unexpected WAV format.");
    }
    return facts.frames;
}

MediaWavView::MediaWavView(const std::filesystem::path& wav_path) {
    // Runs before anything is opened or mapped, so a throw here leaves nothing to release.
    const long long frames = checked_wav_frames(wav_path);
    // WAV samples are little-endian, so the mapped bytes match native samples only on such a
    // machine.
    if constexpr (std::endian::native == std::endian::little) {
        const int descriptor = ::open(wav_path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat facts{};
        // An empty file is left out because mmap refuses a length of zero.
        if (descriptor >= 0 && ::fstat(descriptor, &facts) == 0 && facts.st_size > 0) {
            void* mapping = ::mmap(nullptr, static_cast<std::size_t>(facts.st_size), PROT_READ, MAP_PRIVATE,
                                   descriptor, 0);
            if (mapping != MAP_FAILED) {
                mapping_ = mapping;
                mapping_size_ = static_cast<std::size_t>(facts.st_size);
            }
        }
        // The mapping stays valid after its descriptor is closed.
        if (descriptor >= 0) ::close(descriptor);
    }
    const std::span<const std::uint8_t> file(static_cast<const std::uint8_t*>(mapping_), mapping_size_);
    const std::optional<DataChunk> data = mapping_ != nullptr ? data_chunk(file) : std::nullopt;
    if (!data) {
        if (mapping_ != nullptr) ::munmap(mapping_, mapping_size_);
        // Cleared so that the destructor does not unmap again. The unmapping comes before the read
        // because a throwing constructor never reaches the destructor.
        mapping_ = nullptr;
        read_ = read_wav_pcm(wav_path);
        pcm_ = read_.pcm_bytes;
        duration_seconds_ = read_.duration_seconds;
        return;
    }
    // Whole samples, as many as the header counts and the file holds.
    const std::size_t bytes = std::min(static_cast<std::size_t>(std::max(0LL, frames)) * core::SAMPLE_WIDTH_BYTES,
                                       data->size - data->size % core::SAMPLE_WIDTH_BYTES);
    // If the header counts 1000 frames but the chunk holds 1501 bytes, 1500 bytes are used: 750
    // samples, or 0.046875 s.
    pcm_ = file.subspan(data->offset, bytes);
    duration_seconds_ = static_cast<double>(bytes / core::SAMPLE_WIDTH_BYTES) / core::SAMPLE_RATE;
}

MediaWavView::~MediaWavView() {
    if (mapping_ != nullptr) ::munmap(mapping_, mapping_size_);
}

}  // namespace tindrel::recognition::internal
