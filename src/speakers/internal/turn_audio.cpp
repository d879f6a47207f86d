/*
 * Describes a turn's audio as a list of pieces, each a byte range of one shared buffer or a run of
 * silence, so joining and cutting copy no samples. The buffer itself is not kept: bytes and pieces
 * must be given the one the offsets were measured in.
 */
#include "speakers/internal/turn_audio.h"

#include <algorithm>
#include <array>

namespace tindrel::speakers::internal {

namespace {

// Silence is read from here, a whole number of samples at a time.
constexpr std::array<std::uint8_t, 65536> ZEROS{};

}  // namespace

// `slice` must be a view into `buffer`, since its offset is the distance between the two pointers.
TurnAudio::TurnAudio(std::span<const std::uint8_t> buffer, std::span<const std::uint8_t> slice) {
    if (!slice.empty()) add({static_cast<std::size_t>(slice.data() - buffer.data()), slice.size(), false});
}

// Keeps the list short: empty pieces are skipped, and a piece that continues the last one extends
// it. Bytes 0 to 100 followed by 100 to 150 become one piece of 150.
void TurnAudio::add(const Piece& piece) {
    if (piece.size == 0) return;
    size_ += piece.size;
    if (!pieces_.empty()) {
        Piece& last = pieces_.back();
        if (last.silence && piece.silence) {
            last.size += piece.size;
            return;
        }
        if (!last.silence && !piece.silence && last.offset + last.size == piece.offset) {
            last.size += piece.size;
            return;
        }
    }
    pieces_.push_back(piece);
}

void TurnAudio::append(const TurnAudio& other) {
    for (const Piece& piece : other.pieces_) add(piece);
}

void TurnAudio::append_silence(std::size_t bytes) {
    add({0, bytes, true});
}

TurnAudio TurnAudio::part(std::size_t from, std::size_t to) const {
    TurnAudio result;
    std::size_t at = 0;  // where the piece starts in this audio
    for (const Piece& piece : pieces_) {
        const std::size_t begin = std::max(from, at);
        const std::size_t end = std::min(to, at + piece.size);
        // With 100 bytes at offset 1000 and then 50 of silence, the part from 80 to 120 is 20
        // bytes at 1080 and 20 of silence. A range past the end is clipped.
        if (begin < end) result.add({piece.offset + (begin - at), end - begin, piece.silence});
        at += piece.size;
        if (at >= to) break;
    }
    return result;
}

core::PcmBytes TurnAudio::bytes(std::span<const std::uint8_t> buffer) const {
    core::PcmBytes joined;
    joined.reserve(size_);
    for (const Piece& piece : pieces_) {
        if (piece.silence) {
            joined.insert(joined.end(), piece.size, std::uint8_t{0});
        } else {
            const std::span<const std::uint8_t> stretch = buffer.subspan(piece.offset, piece.size);
            joined.insert(joined.end(), stretch.begin(), stretch.end());
        }
    }
    return joined;
}

PcmPieces TurnAudio::pieces(std::span<const std::uint8_t> buffer) const {
    PcmPieces result;
    for (const Piece& piece : pieces_) {
        if (!piece.silence) {
            result.push_back(buffer.subspan(piece.offset, piece.size));
            continue;
        }
        // Long silence becomes several views of the same zeros: 150000 bytes give 65536, 65536 and
        // 18928.
        for (std::size_t left = piece.size; left > 0;) {
            const std::size_t size = std::min(left, ZEROS.size());
            result.emplace_back(ZEROS.data(), size);
            left -= size;
        }
    }
    return result;
}

}  // namespace tindrel::speakers::internal
