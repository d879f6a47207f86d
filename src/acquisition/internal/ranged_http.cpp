#include "acquisition/internal/ranged_http.h"

#include <algorithm>
#include <charconv>

#include "acquisition/hub_client.h"
#include "acquisition/internal/ranged_file.h"
#include "core/digest.h"
#include "core/logging.h"
#include "core/numbers.h"
#include "core/text.h"

namespace tindrel::acquisition {

namespace http = core::http;

namespace {

// The size query moves at least the floor of every hub request.
constexpr http::HttpTimeouts SIZE_QUERY_TIMEOUTS{.connect = std::chrono::seconds(15),
                                                 .read = std::chrono::seconds(30),
                                                 .floor_bytes_per_second = HUB_DOWNLOAD_FLOOR_BYTES_PER_SECOND,
                                                 .stall_window = HUB_DOWNLOAD_STALL_WINDOW};

http::HttpRequest range_request(const std::string& url, const std::optional<std::string>& token,
                                http::ProxyMode proxy, const http::HttpTimeouts& timeouts, std::int64_t first,
                                std::int64_t last) {
    http::HttpRequest request;
    request.url = url;
    request.headers.emplace_back("Range", "bytes=" + std::to_string(first) + "-" + std::to_string(last));
    request.bearer_token = token;
    request.proxy = proxy;
    request.timeouts = timeouts;
    return request;
}

std::optional<std::int64_t> digits_value(std::string_view text) {
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The total after the last "/" of a Content-Range, when the header ends in "/" and digits.
std::optional<std::int64_t> content_range_total(const http::HttpResponse& response) {
    const auto header = response.header("Content-Range");
    if (!header) return std::nullopt;
    const std::string_view value = core::strip_blanks(*header);
    const auto slash = value.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    return digits_value(value.substr(slash + 1));
}

struct ContentRange {
    std::int64_t first = 0;
    std::int64_t last = 0;
    std::int64_t total = 0;
};

// "bytes FIRST-LAST/TOTAL", nothing else.
std::optional<ContentRange> parse_content_range(std::string_view value) {
    value = core::strip_blanks(value);
    constexpr std::string_view unit = "bytes ";
    if (core::ascii_lower(value.substr(0, unit.size())) != unit) return std::nullopt;
    value.remove_prefix(unit.size());
    const auto dash = value.find('-');
    const auto slash = value.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
        return std::nullopt;
    const auto first = digits_value(value.substr(0, dash));
    const auto last = digits_value(value.substr(dash + 1, slash - dash - 1));
    const auto total = digits_value(value.substr(slash + 1));
    if (!first || !last || !total) return std::nullopt;
    return ContentRange{*first, *last, *total};
}

std::string range_text(std::int64_t first, std::int64_t last) {
    return std::to_string(first) + "-" + std::to_string(last);
}

std::string incomplete_chunk(std::int64_t index, std::int64_t received, std::int64_t length) {
    return "Неполный блок " + std::to_string(index) + ": " + std::to_string(received) + "/" +
           std::to_string(length);
}

std::optional<std::string> last_modified_of(const http::HttpResponse& response) {
    auto value = response.header("Last-Modified");
    if (value && core::strip_blanks(*value).empty()) value.reset();
    return value;
}

// A chunk is written only from a 206 that answers exactly the range asked for, of the same remote
// file (same size, same tag, and without a tag the same Last-Modified).
void check_chunk_head(const http::HttpResponse& head, const internal::ChunkSource& source, std::int64_t index,
                      const ChunkRange& range) {
    if (head.status != 206) {
        http::raise_for_status(head);
        throw std::runtime_error("Server ignored Range for " + source.file_name + ": " +
                                 std::to_string(head.status));
    }
    const auto header = head.header("Content-Range");
    const auto answered = header ? parse_content_range(*header) : std::nullopt;
    if (!answered || answered->first != range.first || answered->last != range.last) {
        throw std::runtime_error("Server answered the range " + range_text(range.first, range.last) + " of " +
                                 source.file_name + " (chunk " + std::to_string(index) +
                                 ") with Content-Range " +
                                 (header ? "\"" + *header + "\"" : std::string("none")));
    }
    if (answered->total != source.remote.total_size) {
        throw std::runtime_error("Size of " + source.file_name +
                                 " changed on the server: " + std::to_string(answered->total) +
                                 " != " + std::to_string(source.remote.total_size));
    }
    const auto tag = internal::entity_tag_of(head);
    if (tag != source.remote.etag) {
        throw std::runtime_error("Entity tag of " + source.file_name + " changed on the server: " +
                                 tag.value_or("none") + " != " + source.remote.etag.value_or("none"));
    }
    if (!source.remote.etag && source.remote.last_modified && last_modified_of(head) != source.remote.last_modified) {
        throw std::runtime_error("Last-Modified of " + source.file_name + " changed on the server: " +
                                 last_modified_of(head).value_or("none") + " != " + *source.remote.last_modified);
    }
}

}  // namespace

std::int64_t chunk_count(std::int64_t total_size, std::int64_t chunk_size) {
    if (total_size <= 0 || chunk_size <= 0) return 0;
    return total_size / chunk_size + (total_size % chunk_size != 0 ? 1 : 0);
}

ChunkRange chunk_range(std::int64_t index, std::int64_t total_size, std::int64_t chunk_size) {
    const std::int64_t first = index * chunk_size;
    return ChunkRange{first, std::min(total_size - 1, first + (chunk_size - 1))};
}

RemoteFileInfo remote_file_info(const std::string& url, const std::optional<std::string>& token,
                                std::string_view route, std::chrono::milliseconds time_limit) {
    const http::HttpClient client;
    http::HttpTimeouts timeouts = SIZE_QUERY_TIMEOUTS;
    timeouts.total = time_limit;
    const auto request = range_request(url, token, internal::proxy_mode_for(route), timeouts, 0, 0);
    const http::HttpResponse head = client.stream(
        request, [](const http::HttpResponse&) { return false; }, [](std::string_view) {});
    http::raise_for_status(head);

    RemoteFileInfo info;
    if (const auto total = content_range_total(head)) {
        info.total_size = *total;
    } else if (const auto length = head.header("Content-Length")) {
        info.total_size = core::parse_whole_number(*length).value_or(0);
    }
    if (info.total_size <= 0) throw std::runtime_error("Сервер не сообщил размер файла модели.");
    info.etag = internal::entity_tag_of(head);
    if (info.etag && core::is_sha256_hex(*info.etag)) info.sha256 = info.etag;
    info.last_modified = last_modified_of(head);
    return info;
}

namespace internal {

http::ProxyMode proxy_mode_for(std::string_view route) {
    return route == ROUTE_PROXY ? http::ProxyMode::environment : http::ProxyMode::direct;
}

std::optional<std::string> entity_tag_of(const http::HttpResponse& response) {
    auto tag = response.header("X-Linked-Etag");
    if (!tag) tag = response.header("ETag");
    if (!tag) return std::nullopt;
    const auto first = tag->find_first_not_of('"');
    if (first == std::string::npos) return std::nullopt;
    return tag->substr(first, tag->find_last_not_of('"') - first + 1);
}

namespace {

// The body ran past the range it answers: the answer is broken as a whole.
class BodyPastRange : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One request for the rest of a chunk, from its last byte on disk. Returns the bytes it brought;
// raises what ended it early, after the bytes that did arrive are on disk.
std::int64_t fetch_rest_of_chunk(const ChunkSource& source, std::int64_t index, const ChunkRange& chunk,
                                 ChunkWriter& writer, const std::atomic<bool>& stop) {
    const std::int64_t start = source.tracker.written(index);
    // Every byte arrived before the request broke (its end was all that failed): nothing is left.
    if (start >= chunk.length()) return 0;
    const ChunkRange range{chunk.first + start, chunk.last};
    auto request = range_request(source.url, source.token, source.proxy, source.timeouts, range.first, range.last);
    request.check_cancelled = [&] {
        if (stop) throw PassStopped();
        check_cancelled(source.cancel_event);
    };

    std::string piece;
    piece.reserve(source.piece_bytes);
    std::int64_t received = 0;
    std::int64_t written = 0;
    const auto write_piece = [&] {
        writer.write_at(range.first + written, piece);
        written += static_cast<std::int64_t>(piece.size());
        piece.clear();
        source.tracker.bytes_written(index, start + written);
    };
    try {
        source.client.stream(
            request,
            [&](const http::HttpResponse& head) {
                check_chunk_head(head, source, index, range);
                return true;
            },
            [&](std::string_view bytes) {
                // Bytes past the range are never written: the chunk fails before they are kept.
                if (received + static_cast<std::int64_t>(bytes.size()) > range.length()) {
                    throw BodyPastRange(incomplete_chunk(
                        index, start + received + static_cast<std::int64_t>(bytes.size()), chunk.length()));
                }
                received += static_cast<std::int64_t>(bytes.size());
                while (!bytes.empty()) {
                    const std::size_t take = std::min(source.piece_bytes - piece.size(), bytes.size());
                    piece.append(bytes.substr(0, take));
                    bytes.remove_prefix(take);
                    if (piece.size() >= source.piece_bytes) {
                        check_cancelled(source.cancel_event);
                        write_piece();
                    }
                }
                source.tracker.bytes_arrived(index, start + received);
            });
    } catch (const NoSpaceLeft&) {
        throw;
    } catch (const BodyPastRange&) {
        // None of a body that proves itself wrong is taken, not even what was written of it: the
        // chunk counts from where this request began (the next one writes over those bytes).
        source.tracker.bytes_written(index, start);
        source.tracker.bytes_arrived(index, start);
        throw;
    } catch (...) {
        // What arrived before the request broke belongs to this range of this version of the file
        // (its head was checked): it is kept, and the next request continues after it.
        if (!piece.empty()) write_piece();
        throw;
    }
    if (!piece.empty()) write_piece();
    if (received != range.length())
        throw std::runtime_error(incomplete_chunk(index, start + received, chunk.length()));
    return received;
}

}  // namespace

std::int64_t download_chunk(const ChunkSource& source, std::int64_t index, const std::atomic<bool>& stop) {
    const ChunkRange chunk = chunk_range(index, source.remote.total_size, source.chunk_size);
    ChunkWriter writer(source.part_path, source.file_lock);
    std::int64_t brought = 0;
    for (;;) {
        const std::int64_t before = source.tracker.written(index);
        try {
            brought += fetch_rest_of_chunk(source, index, chunk, writer, stop);
            return brought;
        } catch (const core::CancelledError&) {
            throw;
        } catch (const PassStopped&) {
            throw;
        } catch (const NoSpaceLeft&) {
            throw;
        } catch (const std::exception& error) {
            const std::int64_t gained = source.tracker.written(index) - before;
            brought += gained;
            // A request that brought real progress before it broke is continued at once; one that
            // brought little or nothing (a stall, a refusal) fails the chunk for this pass.
            if (gained < source.min_resume_bytes) throw ChunkFailed(error.what(), brought);
            core::log_quietly(spdlog::level::debug, "model range download continues file=" + source.file_name +
                                                        " chunk=" + std::to_string(index) +
                                                        " at=" + std::to_string(before + gained) + " after: " +
                                                        http::mask_url_credentials(error.what()));
        }
    }
}

}  // namespace internal

}  // namespace tindrel::acquisition
