/*
 * Holds back just enough of a streamed answer to decide what may go out. Each piece is appended to
 * the held bytes, which are searched for a stop text; without one, everything but an undecided
 * tail is sent. The tail is undecided when it could still grow into a stop text or ends inside a
 * character. finish() has to follow the last piece, or that tail is lost.
 */
#include "summaries/internal/answer_stream.h"

#include <algorithm>

#include "core/text.h"

namespace tindrel::summaries::internal {

namespace {

// Bytes at the end that begin a character without completing it (at most three).
std::size_t incomplete_tail(std::string_view bytes) {
    // A UTF-8 character has at most four bytes, so its lead is within the last three if it is
    // incomplete.
    const std::size_t look = std::min<std::size_t>(3, bytes.size());
    for (std::size_t back = 1; back <= look; ++back) {
        const auto byte = static_cast<unsigned char>(bytes[bytes.size() - back]);
        if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: the lead is further back
        std::size_t length = 0;
        if ((byte & 0xE0) == 0xC0)
            length = 2;
        else if ((byte & 0xF0) == 0xE0)
            length = 3;
        else if ((byte & 0xF8) == 0xF0)
            length = 4;
        // For a tail E2 82 the lead is two back and announces three bytes, so 2 are held.
        return length > back ? back : 0;
    }
    return 0;
}

// The longest end of the text that is the beginning of a stop text (but not a whole one).
std::size_t stop_prefix_tail(std::string_view text, const std::vector<std::string>& stops) {
    std::size_t longest = 0;
    for (const auto& stop : stops) {
        // The subtraction needs a stop text that is not empty; the constructor keeps empty ones
        // out.
        for (std::size_t length = std::min(text.size(), stop.size() - 1); length > longest; --length) {
            if (text.substr(text.size() - length) == std::string_view(stop).substr(0, length)) {
                longest = length;
                break;
            }
        }
    }
    return longest;
}

}  // namespace

AnswerStream::AnswerStream(std::vector<std::string> stop_texts, ChunkSink sink) : sink_(std::move(sink)) {
    for (auto& stop : stop_texts) {
        if (!stop.empty()) stop_texts_.push_back(std::move(stop));
    }
}

bool AnswerStream::add(std::string_view piece) {
    if (stopped_) return false;
    held_.append(piece);
    std::size_t first_stop = std::string::npos;
    // The earliest stop text wins, whatever its place in the list; npos is the largest value, so a
    // miss never lowers the minimum.
    for (const auto& stop : stop_texts_) first_stop = std::min(first_stop, held_.find(stop));
    if (first_stop != std::string::npos) {
        send(std::string_view(held_).substr(0, first_stop));
        held_.clear();
        stopped_ = true;
        return false;
    }
    // With the stop text "###" and "ab#" held, "ab" goes out and "#" waits.
    const std::size_t keep = std::max(stop_prefix_tail(held_, stop_texts_), incomplete_tail(held_));
    send(std::string_view(held_).substr(0, held_.size() - keep));
    held_.erase(0, held_.size() - keep);
    return true;
}

void AnswerStream::finish() {
    if (!stopped_) send(held_);
    held_.clear();
}

void AnswerStream::send(std::string_view bytes) {
    if (bytes.empty()) return;
    const std::string text = core::repair_utf8(bytes);
    if (!text.empty()) sink_(text);
}

}  // namespace tindrel::summaries::internal
