#pragma once

// Turns the byte pieces of a streamed answer into chunks of whole UTF-8 characters: a piece may
// end inside a character (byte tokens split them all the time), so an incomplete tail is held
// until it completes, and bytes that never complete become U+FFFD. Stop texts are matched across
// pieces; the text from a stop text on never reaches a chunk.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tindrel::summaries::internal {

class AnswerStream {
public:
    using ChunkSink = std::function<void(const std::string& chunk)>;

    AnswerStream(std::vector<std::string> stop_texts, ChunkSink sink);

    // False once a stop text has been seen: the text before it went out, nothing after it will.
    bool add(std::string_view piece);
    // The answer has ended: what is held goes out (an unfinished character as U+FFFD).
    void finish();
    bool stopped() const { return stopped_; }

private:
    void send(std::string_view bytes);

    std::vector<std::string> stop_texts_;
    ChunkSink sink_;
    std::string held_;
    bool stopped_ = false;
};

}  // namespace tindrel::summaries::internal
