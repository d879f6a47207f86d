// The pieces that turn streams into records: lines of a byte stream, and the chunks of a model's
// answer (whole characters only, stop texts held back and cut, passed on at a bounded rate).
#include <gtest/gtest.h>

#include "summaries/internal/answer_stream.h"
#include "summaries/internal/chunk_pacer.h"
#include "summaries/internal/line_splitter.h"
#include "summaries/internal/schema_grammar.h"

namespace tindrel::summaries::internal {
namespace {

std::vector<std::string> lines_of(const std::vector<std::string>& pieces, bool carriage_return) {
    LineSplitter splitter(carriage_return);
    std::vector<std::string> lines;
    const auto keep = [&](std::string_view line) { lines.emplace_back(line); };
    for (const auto& piece : pieces) splitter.feed(piece, keep);
    splitter.finish(keep);
    return lines;
}

TEST(LineSplitter, LinesAcrossPiecesWithEveryLineEnd) {
    EXPECT_EQ(lines_of({"{\"a\":", "1}\n{\"b\"", ":2}\r\n", "\nlast"}, false),
              (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}", "", "last"}));
    EXPECT_EQ(lines_of({"10%\r20%\r", "\n30%\n"}, true), (std::vector<std::string>{"10%", "20%", "30%"}));
    EXPECT_EQ(lines_of({"a\rb\n"}, false), (std::vector<std::string>{"a\rb"}));
    LineSplitter bounded(false, 8);
    EXPECT_THROW(bounded.feed("123456789", [](std::string_view) {}), std::length_error);
}

std::vector<std::string> chunks_of(const std::vector<std::string>& pieces, std::vector<std::string> stops,
                                   bool* stopped = nullptr) {
    std::vector<std::string> chunks;
    AnswerStream stream(std::move(stops), [&](const std::string& chunk) { chunks.push_back(chunk); });
    for (const auto& piece : pieces) {
        if (!stream.add(piece)) break;
    }
    stream.finish();
    if (stopped) *stopped = stream.stopped();
    return chunks;
}

TEST(AnswerStream, ChunksHoldWholeCharactersOnly) {
    // "Привет" split inside its letters, as byte tokens split it.
    const std::string word = "Привет";
    EXPECT_EQ(chunks_of({word.substr(0, 1), word.substr(1, 2), word.substr(3)}, {}),
              (std::vector<std::string>{"П", "ривет"}));
    // Bytes that never complete a character become U+FFFD, at the end and in the middle.
    EXPECT_EQ(chunks_of({"a\xD0"}, {}), (std::vector<std::string>{"a", "\xEF\xBF\xBD"}));
    EXPECT_EQ(chunks_of({"a\xE2\x82", "x"}, {}), (std::vector<std::string>{"a", "\xEF\xBF\xBDx"}));
    EXPECT_EQ(chunks_of({"\xF0\x9F", "\x98", "\x80!"}, {}), (std::vector<std::string>{"\xF0\x9F\x98\x80!"}));
}

TEST(AnswerStream, StopTextsAreMatchedAcrossPiecesAndNeverSent) {
    bool stopped = false;
    EXPECT_EQ(
        chunks_of({"{\"facts\": []}<|im", "_e", "nd|>ignored"}, {"<|im_end|>", "<|endoftext|>"}, &stopped),
        (std::vector<std::string>{"{\"facts\": []}"}));
    EXPECT_TRUE(stopped);
    // A held beginning that turns out not to be a stop text goes out after all.
    EXPECT_EQ(chunks_of({"a <|i", "x"}, {"<|im_end|>"}, &stopped), (std::vector<std::string>{"a ", "<|ix"}));
    EXPECT_FALSE(stopped);
    EXPECT_EQ(chunks_of({"ab<|im"}, {"<|im_end|>"}), (std::vector<std::string>{"ab", "<|im"}));
    EXPECT_EQ(chunks_of({"<|endoftext|>"}, {"<|im_end|>", "<|endoftext|>"}), (std::vector<std::string>{}));
    // The earliest stop text wins; an empty stop text stops nothing.
    EXPECT_EQ(chunks_of({"xENDySTOP"}, {"STOP", "END", ""}), (std::vector<std::string>{"x"}));
}

// Chunks given at the times (ms) in the table, then the end of the answer: what is passed on.
struct PacedCase {
    std::vector<std::pair<int, std::string>> chunks;
    std::vector<std::string> passed;
};

TEST(ChunkPacer, FirstChunkAtOnceThenAtMostOncePerIntervalAndTheRestAtTheEnd) {
    const std::vector<PacedCase> cases{
        {{{0, "a"}}, {"a"}},
        // Gathered within the interval, passed on with the chunk that comes after it.
        {{{0, "a"}, {10, "b"}, {60, "c"}, {100, "d"}, {150, "e"}}, {"a", "bcd", "e"}},
        // What is still gathered goes at the end; nothing empty is ever passed on.
        {{{0, "П"}, {1, "ри"}, {2, ""}, {3, "вет"}}, {"П", "ривет"}},
        {{{5, ""}, {6, "x"}, {500, "y"}}, {"x", "y"}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        ChunkPacer::Clock::time_point now{};
        std::vector<std::string> passed;
        ChunkPacer pacer(
            std::chrono::milliseconds(100), [&](const std::string& chunk) { passed.push_back(chunk); },
            [&] { return now; });
        for (const auto& [at, chunk] : c.chunks) {
            now = ChunkPacer::Clock::time_point{} + std::chrono::milliseconds(at);
            pacer.add(chunk);
        }
        pacer.flush();
        pacer.flush();
        EXPECT_EQ(passed, c.passed) << c.chunks.size() << " chunks";
    }
}

TEST(SchemaGrammar, RefusesWhatItCannotTurnIntoAGrammar) {
    using Json = nlohmann::ordered_json;
    for (const char* schema :
         {R"([1])", R"({"type": "tuple"})", R"({"type": 3})", R"({"enum": []})", R"({"$ref": "#/x"})",
          R"({"type": "array", "minItems": 3, "maxItems": 2})", R"({"type": "string", "maxLength": -1})"}) {
        EXPECT_THROW(json_schema_to_gbnf(Json::parse(schema)), std::invalid_argument) << schema;
    }
    const std::string grammar = json_schema_to_gbnf(Json::parse(
        R"({"type":"object","properties":{"say \"hi\"":{"type":"string","maxLength":3}},"required":["say \"hi\""]})"));
    EXPECT_NE(grammar.find(R"("\"say \\\"hi\\\"\"")"), std::string::npos) << grammar;
    EXPECT_NE(grammar.find("char{0,3}"), std::string::npos) << grammar;
    EXPECT_TRUE(grammar.starts_with("root ::= ")) << grammar;
}

}  // namespace
}  // namespace tindrel::summaries::internal
