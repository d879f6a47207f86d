#pragma once

// Cuts a byte stream into lines as it arrives, so a streamed JSON-lines answer or a program's
// output is handled line by line without keeping the stream.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tindrel::summaries::internal {

class LineSplitter {
public:
    using LineHandler = std::function<void(std::string_view line)>;

    // `carriage_return_ends_lines`: "\r" ends a line too ("\r\n" still ends one line), as progress
    // bars write them. A line longer than `max_line_bytes` raises std::length_error.
    explicit LineSplitter(bool carriage_return_ends_lines = false,
                          std::size_t max_line_bytes = 16 * 1024 * 1024);

    // Hands every line the piece completes to `on_line`, without its line end.
    void feed(std::string_view piece, const LineHandler& on_line);
    // The stream has ended: a last line without a line end is handed on.
    void finish(const LineHandler& on_line);

private:
    bool carriage_return_ends_lines_;
    std::size_t max_line_bytes_;
    std::string pending_;
    bool after_carriage_return_ = false;
};

}  // namespace tindrel::summaries::internal
