#pragma once

// Where a turn's samples lie while the analysis runs: stretches of the analysed buffer and runs of
// silence, in order. The analysis refers to its buffer instead of copying each turn out of it
// (and each join out of its parts); a turn's bytes are put together once, when it is handed back.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/records.h"
#include "speakers/voiceprint.h"

namespace tindrel::speakers::internal {

class TurnAudio {
public:
    TurnAudio() = default;
    // The slice, which lies within the buffer.
    TurnAudio(std::span<const std::uint8_t> buffer, std::span<const std::uint8_t> slice);

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    // A stretch that continues the last one in the buffer becomes part of it.
    void append(const TurnAudio& other);
    void append_silence(std::size_t bytes);

    // Bytes [from, to) of this audio, cut short at its end.
    TurnAudio part(std::size_t from, std::size_t to) const;

    // The bytes put together.
    core::PcmBytes bytes(std::span<const std::uint8_t> buffer) const;
    // The bytes as pieces read where they lie: stretches of the buffer, silence from a block of
    // zeros.
    PcmPieces pieces(std::span<const std::uint8_t> buffer) const;

    // Calls `read` with the bytes: where they lie in the buffer when they are one stretch of it,
    // else put together for the call.
    template <typename Read>
    auto read(std::span<const std::uint8_t> buffer, Read&& read) const {
        if (pieces_.size() == 1 && !pieces_.front().silence) {
            return read(buffer.subspan(pieces_.front().offset, pieces_.front().size));
        }
        const core::PcmBytes joined = bytes(buffer);
        return read(std::span<const std::uint8_t>(joined));
    }

private:
    struct Piece {
        std::size_t offset = 0;  // in the buffer; unused for silence
        std::size_t size = 0;
        bool silence = false;
    };
    void add(const Piece& piece);

    std::vector<Piece> pieces_;
    std::size_t size_ = 0;
};

}  // namespace tindrel::speakers::internal
