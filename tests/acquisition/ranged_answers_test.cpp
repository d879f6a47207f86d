#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "acquisition/ranged_download.h"
#include "ranged_fixture.h"
#include "ranged_scripted_server.h"
#include "support/files.h"

namespace tindrel::acquisition {
namespace {

using namespace ranged_testing;
using tindrel::testing::read_file;

constexpr std::int64_t TOTAL = THREE_CHUNKS;

struct Range {
    std::int64_t first = 0;
    std::int64_t last = 0;
};

Range parse_range(const std::string& header) {
    const auto dash = header.find('-');
    return {std::stoll(header.substr(6, dash - 6)), std::stoll(header.substr(dash + 1))};
}

std::string content_range(std::int64_t first, std::int64_t last, std::int64_t total) {
    return "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(total);
}

// The size query is answered truthfully (size and tag); each chunk request as `chunk` says.
ScriptedServer::Script answering_chunks(
    std::function<std::string(const Range&, const std::string& bytes)> chunk) {
    return [chunk = std::move(chunk)](const std::optional<std::string>& range) {
        const std::string bytes = generated(TOTAL);
        if (!range) return raw_response(400, {}, "");
        if (*range == "bytes=0-0") {
            return raw_response(206, {{"ETag", "\"tag\""}, {"Content-Range", content_range(0, 0, TOTAL)}},
                                bytes.substr(0, 1));
        }
        const Range asked = parse_range(*range);
        return chunk(asked, bytes.substr(static_cast<std::size_t>(asked.first),
                                         static_cast<std::size_t>(asked.last - asked.first + 1)));
    };
}

TEST_F(RangedDownloadTest, AChunkAnswerThatIsNotExactlyTheAskedRangeOfTheSameFileIsNeverWritten) {
    struct Case {
        const char* name;
        std::function<std::string(const Range&, const std::string&)> chunk;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"another range",
         [](const Range& r, const std::string& body) {
             return raw_response(
                 206, {{"ETag", "\"tag\""}, {"Content-Range", content_range(r.first + 1, r.last + 1, TOTAL)}},
                 body);
         },
         "Server answered the range 0-65535 of model.bin (chunk 0) with Content-Range \"bytes "
         "1-65536/163840\""},
        {"no Content-Range",
         [](const Range&, const std::string& body) {
             return raw_response(206, {{"ETag", "\"tag\""}}, body);
         },
         "Server answered the range 0-65535 of model.bin (chunk 0) with Content-Range none"},
        {"another total",
         [](const Range& r, const std::string& body) {
             return raw_response(
                 206, {{"ETag", "\"tag\""}, {"Content-Range", content_range(r.first, r.last, TOTAL + 1)}},
                 body);
         },
         "Size of model.bin changed on the server: 163841 != 163840"},
        {"another entity tag",
         [](const Range& r, const std::string& body) {
             return raw_response(
                 206, {{"ETag", "\"other\""}, {"Content-Range", content_range(r.first, r.last, TOTAL)}},
                 body);
         },
         "Entity tag of model.bin changed on the server: other != tag"},
        {"a body longer than the range",
         [](const Range& r, const std::string& body) {
             return raw_response(
                 206, {{"ETag", "\"tag\""}, {"Content-Range", content_range(r.first, r.last, TOTAL)}},
                 body + std::string(100, 'x'));
         },
         "Неполный блок 0: "},
        {"no content",
         [](const Range&, const std::string&) {
             return raw_response(204, {{"ETag", "\"tag\""}}, "");
         },
         "Server ignored Range for model.bin: 204"},
    };
    // Pieces larger than a chunk, so a body that proves wrong only at its end has had nothing
    // written yet and the partial file itself shows that none of it was taken.
    RangedDownloadOptions whole_pieces = options();
    whole_pieces.piece_bytes = 4 * CHUNK;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        const ScriptedServer server(answering_chunks(c.chunk));

        EXPECT_EQ(
            [&] {
                try {
                    resumable_http_download(server.url("/model.bin"), destination, whole_pieces);
                } catch (const std::runtime_error& error) {
                    return std::string(error.what());
                }
                return std::string("no error");
            }(),
            "Не удалось скачать 3 блоков model.bin; прогресс сохранён.");

        EXPECT_THAT(log.text(), HasSubstr(c.logged));
        EXPECT_EQ(read_file(part()), std::string(TOTAL, '\0'));
        EXPECT_TRUE(load_partial_state(destination)->partial_chunks.empty());
        EXPECT_FALSE(fs::exists(destination));
        fs::remove(part());
        fs::remove(state());
    }
}

TEST_F(RangedDownloadTest, ASizeQueryWithoutAnySizeFailsBeforeAnyFileExists) {
    const ScriptedServer server([](const std::optional<std::string>&) {
        return std::string(
            "HTTP/1.1 200 OK\r\nConnection: close\r\nETag: \"tag\"\r\nTransfer-Encoding: chunked\r\n\r\n"
            "1\r\nx\r\n0\r\n\r\n");
    });
    try {
        resumable_http_download(server.url("/model.bin"), destination, options());
        ADD_FAILURE() << "the download went on";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Сервер не сообщил размер файла модели.");
    }
    EXPECT_FALSE(fs::exists(part()));
    EXPECT_FALSE(fs::exists(state()));
}

}  // namespace
}  // namespace tindrel::acquisition
