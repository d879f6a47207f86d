/*
 * Builds lines byte by byte in a pending buffer, so a line may span many pieces. The view given to
 * the handler points into that buffer and holds only during the call.
 */
#include "summaries/internal/line_splitter.h"

#include <stdexcept>

namespace tindrel::summaries::internal {

LineSplitter::LineSplitter(bool carriage_return_ends_lines, std::size_t max_line_bytes)
    : carriage_return_ends_lines_(carriage_return_ends_lines), max_line_bytes_(max_line_bytes) {}

void LineSplitter::feed(std::string_view piece, const LineHandler& on_line) {
    for (const char c : piece) {
        // Kept across calls, as the "\r" may end one piece and its "\n" begin the next.
        const bool follows_carriage_return = after_carriage_return_;
        after_carriage_return_ = false;
        if (c == '\n') {
            if (follows_carriage_return) continue;  // the "\n" of a "\r\n" already ended
            // Reached when "\r" does not end lines by itself: it was stored as text and is dropped
            // here.
            if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
            on_line(pending_);
            pending_.clear();
        } else if (c == '\r' && carriage_return_ends_lines_) {
            on_line(pending_);
            pending_.clear();
            after_carriage_return_ = true;
        } else {
            if (pending_.size() >= max_line_bytes_) {
                throw std::length_error("a line of the stream is longer than " +
                                        std::to_string(max_line_bytes_) + " bytes");
            }
            pending_.push_back(c);
        }
    }
}

void LineSplitter::finish(const LineHandler& on_line) {
    // A lone "\r" left at the end yields no line.
    if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
    if (!pending_.empty()) on_line(pending_);
    pending_.clear();
    after_carriage_return_ = false;
}

}  // namespace tindrel::summaries::internal
