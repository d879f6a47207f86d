/*
 * Serves registered repository files over HTTP/1.1 on a loopback port, so a download client can be
 * tested against faults, redirects and access checks. One thread accepts connections and starts a
 * thread for each; that thread parses a request, lets the router build an answer and log it under
 * the shared mutex, then sends the answer with the mutex released. The public methods change the
 * same maps under that mutex, so they may be called while requests run. Sending works on copies of
 * the file and its fault. Destruction sets a stop flag, wakes the waiting threads and joins them
 * all.
 */
#include "support/fake_hub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <tuple>
#include <condition_variable>
#include <cstring>
#include <list>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/digest.h"
#include "core/logging.h"
#include "core/text.h"

// A hand-written HTTP/1.1 server rather than a library's: the faults below (a 206 with a body
// shorter than its range, a connection held open mid-body, bytes flipped in flight) need control
// over every byte that leaves, which a server library's own range handling takes away.

namespace tindrel::testing {

namespace {

// Upper bound of one body write. Large files are produced piece by piece in a buffer of this size,
// and delays are applied between pieces.
constexpr std::size_t PIECE = 64 * 1024;
// Tested before a read, not after it, so the buffer can pass this limit by up to one 8192-byte
// read before the connection is dropped.
constexpr std::size_t MAX_HEAD = 64 * 1024;

// Malformed escapes are copied unchanged instead of failing: "a%20b" gives "a b", while "100%" and
// "%zz" stay as they are. A plus sign is not turned into a space.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Empty parts are kept and the result has at least one element, so callers may use front() without
// a check. "/a/b" split at '/' gives "", "a", "b", which is why route counts its segments from
// index 1.
std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find(separator, start);
        parts.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return parts;
}

// Statuses outside this table still get a phrase, because a fault may ask for an arbitrary number;
// 418 would go out as "418 Status".
const char* reason_phrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 206: return "Partial Content";
        case 302: return "Found";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 416: return "Range Not Satisfiable";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

struct ParsedRequest {
    std::string method;
    std::string target;  // raw, with the query
    std::string path;    // raw, without the query
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
    bool keep_alive = true;

    // The comparison is exact and the stored names are lower-cased, so the name must be passed in
    // lower case. When a header is repeated, the first value wins.
    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [key, value] : headers)
            if (key == name) return value;
        return std::nullopt;
    }
};

// A file and its current fault sit together, which lets replace_file swap the content while the
// fault stays in force.
struct Entry {
    FakeHubFile file;
    FakeHubFault fault;
};

// Joins the three parts with newlines so that slashes inside them cannot make two different files
// share a key: "a/b", "main" and "c/d.bin" become "a/b\nmain\nc/d.bin".
std::string file_key(const std::string& repo, const std::string& revision, const std::string& path) {
    return repo + '\n' + revision + '\n' + path;
}

}  // namespace

struct FakeHub::Impl {
    int listener = -1;
    int port = 0;
    std::thread acceptor;

    // Guards the fields below it apart from the atomic counter. It is not recursive, so
    // is_stopping must not be called while it is held, and the helpers called by route rely on
    // serve's lock instead of taking their own.
    mutable std::mutex mutex;
    // Shared by stalled bodies and by the pauses between pieces. Each wait has its own predicate,
    // so a release wakes both kinds but ends the stalls alone.
    std::condition_variable stall_released;
    // Raised by release_stalls. A stalled body remembers the value it saw on entering the wait and
    // leaves when it changes, so a release does not carry over to stalls that begin later.
    std::uint64_t stall_generation = 0;
    bool stopping = false;
    std::map<std::string, Entry> files;
    // Entries that appear in listings without a file behind them. resolve looks in files alone, so
    // a path known just from here is listed but answers 404 on download.
    std::map<std::string, std::vector<std::tuple<std::string, std::int64_t, std::string>>> raw_listing;  // repo -> (path, size, rev)
    std::set<std::string> gated;
    std::map<std::string, int> failing_listings;
    std::optional<std::string> token;
    std::string account = "tester";
    int page_size = 1000;
    std::vector<FakeHubRequest> log;
    // Threads of finished connections stay here too until the destructor joins them; a list grows
    // without moving the existing ones.
    std::list<std::thread> connections;
    // Sockets the destructor has to shut down to wake threads blocked in recv or send. A
    // descriptor is removed in the same locked section that closes it.
    std::set<int> open_sockets;
    std::atomic<std::int64_t> sent{0};

    void accept_loop() {
        while (true) {
            // The 100 ms timeout bounds how long the loop can go without looking at the stop flag,
            // since an idle listener would otherwise block here for good.
            pollfd watch{listener, POLLIN, 0};
            const int ready = ::poll(&watch, 1, 100);
            {
                std::lock_guard lock(mutex);
                if (stopping) return;
            }
            if (ready <= 0) continue;
            const int socket = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (socket < 0) continue;
            // Heads and small pieces are written separately; without TCP_NODELAY the kernel could
            // hold a small write back and distort the timing of trickled or delayed bodies.
            const int one = 1;
            ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::lock_guard lock(mutex);
            // Registered before the thread starts and under one lock with it, so serve cannot
            // erase the socket before it has been added, and the destructor sees both the socket
            // and its thread.
            open_sockets.insert(socket);
            connections.emplace_back(core::logged_thread("fake-hub-connection", [this, socket] { serve(socket); }));
        }
    }

    bool is_stopping() const {
        std::lock_guard lock(mutex);
        return stopping;
    }

    // Reads one request head; false when the peer closed, broke the connection or the hub stops.
    bool read_request(int socket, std::string& buffer, ParsedRequest& request) {
        std::size_t end;
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
            if (buffer.size() > MAX_HEAD) return false;
            pollfd watch{socket, POLLIN, 0};
            const int ready = ::poll(&watch, 1, 100);
            // Checked after every poll, whether it timed out or not, so an idle keep-alive
            // connection ends within about 100 ms of a stop.
            if (is_stopping()) return false;
            if (ready <= 0) continue;
            char chunk[8192];
            const ssize_t got = ::recv(socket, chunk, sizeof chunk, 0);
            if (got <= 0) return false;
            buffer.append(chunk, static_cast<std::size_t>(got));
        }
        const std::string head = buffer.substr(0, end);
        buffer.erase(0, end + 4);
        std::vector<std::string> lines = split(head, '\n');
        for (std::string& line : lines)
            if (!line.empty() && line.back() == '\r') line.pop_back();
        // A request line needs exactly three parts, as in "GET /a?b=1 HTTP/1.1". Anything else, an
        // empty line included, ends the connection without an answer.
        const std::vector<std::string> first = split(lines.front(), ' ');
        if (first.size() != 3) return false;
        // serve passes the same object for every request of a connection, so without this reset
        // the headers of the previous request would still be found in this one.
        request = ParsedRequest{};
        request.method = first[0];
        request.target = first[1];
        const std::size_t question = request.target.find('?');
        request.path = request.target.substr(0, question);
        if (question != std::string::npos) request.query = request.target.substr(question + 1);
        // HTTP/1.1 keeps the connection by default and other versions close it. A Connection
        // header read below overrides this: "close" ends it after the answer, and another value
        // keeps it.
        request.keep_alive = first[2] == "HTTP/1.1";
        std::size_t content_length = 0;
        for (std::size_t i = 1; i < lines.size(); ++i) {
            const std::size_t colon = lines[i].find(':');
            if (colon == std::string::npos) continue;
            std::string name = core::ascii_lower(lines[i].substr(0, colon));
            std::string value(core::strip_blanks(lines[i].substr(colon + 1)));
            if (name == "connection") request.keep_alive = core::ascii_lower(value) != "close";
            if (name == "content-length") content_length = static_cast<std::size_t>(std::stoull(value));
            request.headers.emplace_back(std::move(name), std::move(value));
        }
        // Bodies are not used by any route; read and drop them.
        while (buffer.size() < content_length) {
            char chunk[8192];
            const ssize_t got = ::recv(socket, chunk, sizeof chunk, 0);
            if (got <= 0) return false;
            buffer.append(chunk, static_cast<std::size_t>(got));
        }
        // Removes just the declared body; what follows belongs to the next request and must
        // survive for the next call.
        buffer.erase(0, content_length);
        return true;
    }

    // send may accept fewer bytes than offered, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed peer into an error return; otherwise SIGPIPE could end the whole test process.
    static bool send_all(int socket, std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t put = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (put <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(put));
        }
        return true;
    }

    // Carries all that send_answer needs, so nothing in the shared maps is read during sending.
    // When file is set it supplies the body and the body text is ignored; first and length then
    // select the range.
    struct Answer {
        int status = 200;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;                  // a small body
        std::optional<FakeHubFile> file;   // or a file's bytes [first, first + length)
        std::int64_t first = 0;
        std::int64_t length = 0;
        FakeHubFault fault;
    };

    // Runs one connection until the peer leaves, the request or the answer asks for a close, or
    // sending returns false, which is how a fault cuts the connection.
    void serve(int socket) {
        std::string buffer;
        ParsedRequest request;
        while (read_request(socket, buffer, request)) {
            FakeHubRequest record;
            record.method = request.method;
            record.host = request.header("host").value_or("");
            record.path = request.path;
            record.query = request.query;
            record.range = request.header("range");
            const auto authorization = request.header("authorization");
            record.had_authorization = authorization.has_value();
            Answer answer;
            {
                // Routing and logging form one step: route changes fault counters, and the record
                // is stored before a byte is sent. A client that has received an answer, or is
                // stuck in a stalled one, therefore already finds its request in the log.
                std::lock_guard lock(mutex);
                record.authorization_matched = authorization && token && *authorization == "Bearer " + *token;
                answer = route(request, record);
                record.status = answer.status;
                log.push_back(record);
            }
            if (!send_answer(socket, request, answer) || !request.keep_alive) break;
        }
        ::shutdown(socket, SHUT_RDWR);
        // Erasing and closing happen under the lock that the destructor holds while it shuts
        // sockets down. If they were split, the number could be reused by another descriptor, and
        // the destructor would shut that one down.
        std::lock_guard lock(mutex);
        open_sockets.erase(socket);
        ::close(socket);
    }

    bool send_answer(int socket, const ParsedRequest& request, const Answer& answer) {
        const bool has_file_body = answer.file.has_value();
        std::int64_t body_length = has_file_body ? answer.length : static_cast<std::int64_t>(answer.body.size());
        // The reduced length also goes into Content-Length, while Content-Range keeps the full
        // range. With a 1000-byte range and short_by 100, the client gets a well-formed message of
        // 900 bytes that contradicts its own range.
        if (has_file_body) body_length = std::max<std::int64_t>(0, body_length - answer.fault.short_by);
        std::ostringstream head;
        head << "HTTP/1.1 " << answer.status << ' ' << reason_phrase(answer.status) << "\r\n";
        for (const auto& [name, value] : answer.headers) head << name << ": " << value << "\r\n";
        // Without a length the end of the connection marks the end of the body, so the head
        // announces the close and the function returns false after the last piece.
        const bool close_delimited = has_file_body && answer.fault.no_content_length;
        if (!close_delimited) head << "Content-Length: " << body_length << "\r\n";
        if (!request.keep_alive || close_delimited) head << "Connection: close\r\n";
        head << "\r\n";
        if (answer.fault.no_answer) {
            // Hold the connection without a byte until the client gives up or the hub stops.
            while (!is_stopping()) {
                pollfd watch{socket, POLLIN, 0};
                if (::poll(&watch, 1, 100) > 0) {
                    // Peeking tells a closed connection from one with pending bytes without
                    // consuming anything.
                    char byte;
                    if (::recv(socket, &byte, 1, MSG_PEEK) <= 0) break;
                }
            }
            return false;
        }
        if (!send_all(socket, head.str())) return false;
        if (request.method == "HEAD") return true;
        if (!has_file_body) return send_all(socket, answer.body);

        const FakeHubFile& file = *answer.file;
        const FakeHubFault& fault = answer.fault;
        std::string piece;
        std::int64_t done = 0;
        while (done < body_length) {
            std::int64_t size = std::min<std::int64_t>(static_cast<std::int64_t>(PIECE), body_length - done);
            if (fault.trickle_bytes_per_second > 0) size = std::min(size, fault.trickle_bytes_per_second);
            // Cuts the piece so that the body stops exactly at the limit. With a drop after 100000
            // bytes the pieces are 65536 and 34464; with a limit of 0 the size becomes 0 and the
            // client sees the head alone.
            if (fault.drop_after_bytes && done + size > *fault.drop_after_bytes) size = *fault.drop_after_bytes - done;
            if (fault.stall_after_bytes && done + size > *fault.stall_after_bytes) size = *fault.stall_after_bytes - done;
            if (size > 0) {
                piece.resize(static_cast<std::size_t>(size));
                // Content is addressed by its place in the file, not in the answer, so a range
                // starting at 1000 yields the same bytes as that part of a full download.
                const std::int64_t offset = answer.first + done;
                if (file.content) {
                    std::memcpy(piece.data(), file.content->data() + offset, piece.size());
                } else {
                    for (std::size_t i = 0; i < piece.size(); ++i)
                        piece[i] = generated_byte(offset + static_cast<std::int64_t>(i));
                }
                // Inverting all bits changes every byte (0x41 becomes 0xBE) while length and
                // headers stay right, so the damage shows in the content or its digest and nowhere
                // else.
                if (fault.wrong_bytes)
                    for (char& c : piece) c = static_cast<char>(~static_cast<unsigned char>(c));
                // Counted before the write, so a client that has the bytes never sees a count behind it.
                sent += size;
                if (!send_all(socket, piece)) return false;
                done += size;
            }
            if (fault.drop_after_bytes && done >= *fault.drop_after_bytes) return false;
            if (fault.stall_after_bytes && done >= *fault.stall_after_bytes) {
                std::unique_lock lock(mutex);
                // Read under the lock that the wait releases, so a release_stalls call can fall
                // either before this stall or during it, but cannot slip between the read and the
                // wait. The body is not resumed afterwards: returning false closes the connection.
                const std::uint64_t generation = stall_generation;
                stall_released.wait(lock, [&] { return stopping || stall_generation != generation; });
                return false;
            }
            if (fault.piece_delay.count() > 0 && done < body_length) {
                std::unique_lock lock(mutex);
                // wait_for returns the predicate's value, so true means the hub is stopping, and a
                // plain timeout goes on to the next piece.
                if (stall_released.wait_for(lock, fault.piece_delay, [&] { return stopping; })) return false;
            }
            if (fault.trickle_bytes_per_second > 0 && done < body_length) {
                // Paces by the piece just sent: at 262144 bytes per second a 65536-byte piece is
                // followed by 250 ms. For rates below the piece limit, the cut above makes it one
                // second's worth of bytes per second.
                const auto pause = std::chrono::milliseconds(1000 * size / fault.trickle_bytes_per_second);
                std::unique_lock lock(mutex);
                if (stall_released.wait_for(lock, pause, [&] { return stopping; })) return false;
            }
        }
        // A body without a length ends with the connection.
        return !fault.no_content_length;
    }

    static Answer text_answer(int status, std::string body) {
        Answer answer;
        answer.status = status;
        answer.headers.emplace_back("Content-Type", "text/plain");
        answer.body = std::move(body);
        return answer;
    }

    // Checks a gated repository's token; an answer when the request is refused.
    std::optional<Answer> refused(const std::string& repo, const FakeHubRequest& record) const {
        // An absent Authorization header gives 401 and a wrong one 403, so a client can tell "log
        // in" from "no access". While no token has been set, no header can match and a gated
        // repository refuses everyone.
        if (!gated.contains(repo)) return std::nullopt;
        if (!record.had_authorization) return text_answer(401, "authentication required");
        if (!record.authorization_matched) return text_answer(403, "access denied");
        return std::nullopt;
    }

    // Must run with the mutex held, as serve does, because it reads the maps and resolve counts
    // faults down. The method is not looked at here: HEAD is routed like GET, and send_answer
    // leaves out the body.
    Answer route(const ParsedRequest& request, const FakeHubRequest& record) {
        const std::vector<std::string> segments = split(request.path, '/');  // [0] is empty
        if (request.path == "/api/whoami-v2") {
            if (!record.had_authorization) return text_answer(401, "authentication required");
            if (!record.authorization_matched) return text_answer(401, "invalid token");
            Answer answer = text_answer(200, nlohmann::json{{"name", account}, {"type", "user"}}.dump());
            answer.headers.front().second = "application/json";
            return answer;
        }
        // /api/models/OWNER/NAME/tree/REVISION[/...]
        if (segments.size() >= 7 && segments[1] == "api" && segments[2] == "models" && segments[5] == "tree") {
            // Decoding comes after splitting, so an escaped slash stays inside its segment: a
            // revision sent as "refs%2Fpr%2F1" is one segment and becomes "refs/pr/1". Path parts
            // after the revision are ignored, and the whole revision is listed.
            const std::string repo = percent_decode(segments[3]) + "/" + percent_decode(segments[4]);
            std::string revision = percent_decode(segments[6]);
            return listing(repo, revision, request, record);
        }
        // [/cdn]/OWNER/NAME/resolve/REVISION/PATH...
        const bool cdn = segments.size() > 1 && segments[1] == "cdn";
        const std::size_t base = cdn ? 2 : 1;
        // The shortest match is OWNER/NAME/resolve/REVISION/PATH, five segments after the base.
        // Longer paths are joined again with slashes, each segment decoded by itself.
        if (segments.size() >= base + 5 && segments[base + 2] == "resolve") {
            const std::string repo = percent_decode(segments[base]) + "/" + percent_decode(segments[base + 1]);
            const std::string revision = percent_decode(segments[base + 3]);
            std::string path;
            for (std::size_t i = base + 4; i < segments.size(); ++i)
                path += (path.empty() ? "" : "/") + percent_decode(segments[i]);
            return resolve(repo, revision, path, cdn, request, record);
        }
        return text_answer(404, "no such route");
    }

    Answer listing(const std::string& repo, const std::string& revision, const ParsedRequest& request,
                   const FakeHubRequest& record) {
        // The token check comes first, so a gated repository refuses before a configured listing
        // failure or a 404 can show.
        if (auto refusal = refused(repo, record)) return *refusal;
        if (const auto failing = failing_listings.find(repo); failing != failing_listings.end())
            return text_answer(failing->second, "listing failed");
        std::vector<std::pair<std::string, std::int64_t>> entries;
        for (const auto& [key, entry] : files) {
            if (entry.file.repo_id != repo || entry.file.revision != revision) continue;
            entries.emplace_back(entry.file.path, entry.file.content ? static_cast<std::int64_t>(entry.file.content->size())
                                                                     : entry.file.generated_size);
        }
        if (const auto raw = raw_listing.find(repo); raw != raw_listing.end())
            for (const auto& [path, size, rev] : raw->second)
                if (rev == revision) entries.emplace_back(path, size);
        // A repository with a registered file under another revision is known, so an unmatched
        // revision gives 200 with an empty array; 404 is left for a repository with neither a file
        // nor a matching listing entry.
        if (entries.empty() && !std::any_of(files.begin(), files.end(), [&](const auto& item) {
                return item.second.file.repo_id == repo;
            }))
            return text_answer(404, "repository not found");
        // Folders appear as their own entries, as the hub lists them.
        nlohmann::json all = nlohmann::json::array();
        std::set<std::string> folders;
        for (const auto& [path, size] : entries) {
            // Visits every parent of the path: "a/b/c.bin" yields "a" and then "a/b". The set
            // keeps a folder shared by several files from being listed twice.
            for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
                const std::string folder = path.substr(0, slash);
                if (!folder.empty() && folders.insert(folder).second)
                    all.push_back({{"type", "directory"}, {"path", folder}, {"oid", "0"}, {"size", 0}});
            }
            nlohmann::json entry = {{"type", "file"}, {"path", path}, {"oid", "1"}, {"size", size}};
            if (const auto found = files.find(file_key(repo, revision, path)); found != files.end()) {
                // The listed size and digest can differ from what a download delivers, to present
                // false metadata. The size is replaced first because the lfs block copies it.
                if (found->second.file.listed_size) entry["size"] = *found->second.file.listed_size;
                if (found->second.file.listed_sha256)
                    entry["lfs"] = {{"oid", *found->second.file.listed_sha256}, {"size", entry["size"]}};
            }
            all.push_back(std::move(entry));
        }
        // The cursor is an index into the combined list of folders and files. The list is rebuilt
        // for each page from ordered maps, so indexes agree between pages as long as the
        // registered entries do not change.
        std::size_t cursor = 0;
        for (const std::string& part : split(request.query, '&'))
            if (part.starts_with("cursor=")) cursor = static_cast<std::size_t>(std::stoull(part.substr(7)));
        nlohmann::json page = nlohmann::json::array();
        for (std::size_t i = cursor; i < all.size() && i < cursor + static_cast<std::size_t>(page_size); ++i)
            page.push_back(all[i]);
        Answer answer = text_answer(200, page.dump());
        answer.headers.front().second = "application/json";
        // With five entries and a page size of 2, the pages start at 0, 2 and 4; the first two
        // carry a Link to the next start, and the last has none because 6 is past the end.
        const std::size_t next = cursor + static_cast<std::size_t>(page_size);
        if (next < all.size()) {
            const std::string url = "http://127.0.0.1:" + std::to_string(port) + request.path +
                                    "?recursive=true&cursor=" + std::to_string(next);
            answer.headers.emplace_back("Link", "<" + url + ">; rel=\"next\"");
        }
        return answer;
    }

    Answer resolve(const std::string& repo, const std::string& revision, const std::string& path, bool cdn,
                   const ParsedRequest& request, const FakeHubRequest& record) {
        // The /cdn form stands for the storage behind a redirect and is served without a token,
        // even for a gated repository.
        if (!cdn)
            if (auto refusal = refused(repo, record)) return *refusal;
        const auto found = files.find(file_key(repo, revision, path));
        if (found == files.end()) return text_answer(404, "entry not found");
        Entry& entry = found->second;
        // A fault that spares the first requests: those get the file's faultless answer.
        FakeHubFault spared{};
        // Every request that finds the file counts, HEAD and both hops of a redirect included. A
        // redirected download therefore uses up two spared requests, one here and one on its /cdn
        // address.
        const bool spare = entry.fault.spare_requests > 0;
        if (spare) {
            --entry.fault.spare_requests;
            spared.spare_requests = 0;
        }
        // A reference, so counting down status_count below changes the stored fault and lasts into
        // the next request.
        FakeHubFault& fault = spare ? spared : entry.fault;
        // A positive count is used up one request at a time, a negative one never runs out, and 0
        // switches the status off.
        if (fault.status != 0 && fault.status_count != 0) {
            if (fault.status_count > 0) --fault.status_count;
            return text_answer(fault.status, "fault");
        }
        const std::int64_t total =
            entry.file.content ? static_cast<std::int64_t>(entry.file.content->size()) : entry.file.generated_size;
        Answer answer;
        answer.headers.emplace_back("Content-Type", "application/octet-stream");
        answer.headers.emplace_back("Accept-Ranges", "bytes");
        answer.headers.emplace_back("X-Repo-Commit", "0123456789abcdef0123456789abcdef01234567");
        if (entry.file.etag) {
            answer.headers.emplace_back(entry.file.linked_etag ? "X-Linked-Etag" : "ETag", "\"" + *entry.file.etag + "\"");
            if (entry.file.linked_etag) answer.headers.emplace_back("X-Linked-Size", std::to_string(total));
        }
        if (entry.file.last_modified) answer.headers.emplace_back("Last-Modified", *entry.file.last_modified);
        if (!cdn && entry.file.redirect_to_other_host) {
            answer.status = 302;
            // Names the host "localhost" where endpoint() uses 127.0.0.1. The same listener
            // answers, but a client sees a change of host, and the /cdn prefix keeps the second
            // request from being redirected again.
            std::string location = "http://localhost:" + std::to_string(port) + "/cdn" + request.path;
            if (!entry.file.redirect_query.empty()) location += "?" + entry.file.redirect_query;
            answer.headers.emplace_back("Location", location);
            return answer;
        }
        answer.file = entry.file;  // a copy: the file may be replaced while its body is sent
        answer.fault = fault;
        answer.first = 0;
        answer.length = total;
        const auto range = request.header("range");
        // Without a range, or when ranges are ignored, the answer stays 200 with the whole file,
        // and a client that asked to resume has to notice the status.
        if (!range || fault.ignore_ranges) return answer;
        std::int64_t first = 0;
        std::int64_t last = total - 1;
        const std::string spec = range->starts_with("bytes=") ? range->substr(6) : std::string();
        const std::size_t dash = spec.find('-');
        try {
            if (dash == std::string::npos || spec.find(',') != std::string::npos) throw std::invalid_argument(spec);
            if (dash == 0) {
                // A suffix range counts from the end: "bytes=-500" of 2000 bytes gives 1500 to
                // 1999. A suffix longer than the file is clamped to its start.
                first = std::max<std::int64_t>(0, total - std::stoll(spec.substr(1)));
            } else {
                first = std::stoll(spec.substr(0, dash));
                // An open end such as "bytes=100-" keeps the last byte of the file, and an end
                // beyond the file is clamped to it.
                if (dash + 1 < spec.size()) last = std::min<std::int64_t>(last, std::stoll(spec.substr(dash + 1)));
            }
        } catch (const std::exception&) {
            return text_answer(400, "bad range");
        }
        // An empty file ends up here for any well-formed range, as its total is 0. The refusal is
        // a fresh answer, so it carries neither the file nor its fault.
        if (first >= total || first > last) {
            Answer refusal = text_answer(416, "range not satisfiable");
            refusal.headers.emplace_back("Content-Range", "bytes */" + std::to_string(total));
            return refusal;
        }
        answer.status = 206;
        answer.first = first;
        answer.length = last - first + 1;
        answer.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                                         std::to_string(total));
        return answer;
    }
};

FakeHub::FakeHub() : impl_(std::make_unique<Impl>()) {
    impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (impl_->listener < 0) throw std::runtime_error("fake hub: no socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, so several hubs can run at once; getsockname then
    // reads back the number that was chosen.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(impl_->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(impl_->listener, 128) != 0 ||
        ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(impl_->listener);
        throw std::runtime_error(std::string("fake hub: cannot listen: ") + std::strerror(errno));
    }
    impl_->port = ntohs(address.sin_port);
    // Started last, since the thread uses the listener and answers contain the port. Neither
    // changes afterwards, which is why port() and endpoint() read without a lock.
    impl_->acceptor = std::thread(core::logged_thread("fake-hub", [this] { impl_->accept_loop(); }));
}

FakeHub::~FakeHub() {
    {
        std::lock_guard lock(impl_->mutex);
        // Set under the mutex so that a thread between testing its predicate and going to sleep
        // cannot miss the notification that follows.
        impl_->stopping = true;
        for (const int socket : impl_->open_sockets) ::shutdown(socket, SHUT_RDWR);
    }
    impl_->stall_released.notify_all();
    // Joined before the connection list is taken, because the acceptor could still add a thread to
    // it.
    impl_->acceptor.join();
    // No new connection starts now; the running ones end at their next read or write.
    std::list<std::thread> connections;
    {
        std::lock_guard lock(impl_->mutex);
        // The threads are moved out and joined without the lock: each needs the mutex to finish,
        // so joining while holding it would deadlock.
        connections.swap(impl_->connections);
    }
    for (std::thread& connection : connections) connection.join();
    ::close(impl_->listener);
}

int FakeHub::port() const { return impl_->port; }

std::string FakeHub::endpoint() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void FakeHub::add_file(FakeHubFile file) {
    std::lock_guard lock(impl_->mutex);
    // Built before the move below, which may leave the strings of the file empty.
    const std::string key = file_key(file.repo_id, file.revision, file.path);
    // Adding a file that already exists replaces it and clears its fault; replace_file is the call
    // that keeps the fault.
    impl_->files.insert_or_assign(key, Entry{std::move(file), {}});
}

void FakeHub::replace_file(FakeHubFile file) {
    std::lock_guard lock(impl_->mutex);
    const std::string key = file_key(file.repo_id, file.revision, file.path);
    const auto found = impl_->files.find(key);
    if (found == impl_->files.end()) throw std::logic_error("fake hub: no such file to replace: " + file.path);
    found->second.file = std::move(file);
}

// Applies to the path in every registered revision and throws when there is none, so a mistyped
// path fails the test at once. Answers already being sent keep the fault they copied.
void FakeHub::set_fault(const std::string& repo_id, const std::string& path, FakeHubFault fault) {
    std::lock_guard lock(impl_->mutex);
    bool any = false;
    for (auto& [key, entry] : impl_->files)
        if (entry.file.repo_id == repo_id && entry.file.path == path) {
            entry.fault = fault;
            any = true;
        }
    if (!any) throw std::logic_error("fake hub: no such file for a fault: " + path);
}

void FakeHub::clear_fault(const std::string& repo_id, const std::string& path) { set_fault(repo_id, path, {}); }

void FakeHub::release_stalls() {
    {
        std::lock_guard lock(impl_->mutex);
        ++impl_->stall_generation;
    }
    impl_->stall_released.notify_all();
}

void FakeHub::require_token(const std::string& repo_id) {
    std::lock_guard lock(impl_->mutex);
    impl_->gated.insert(repo_id);
}

void FakeHub::set_token(const std::string& token, const std::string& account) {
    std::lock_guard lock(impl_->mutex);
    impl_->token = token;
    impl_->account = account;
}

void FakeHub::fail_listing(const std::string& repo_id, int status) {
    std::lock_guard lock(impl_->mutex);
    impl_->failing_listings[repo_id] = status;
}

void FakeHub::set_listing_page_size(int entries) {
    std::lock_guard lock(impl_->mutex);
    // At least 1, because a page size of 0 would make the next cursor equal the current one and a
    // client would follow the Link forever.
    impl_->page_size = std::max(1, entries);
}

void FakeHub::add_listing_entry(const std::string& repo_id, const std::string& path, std::int64_t size,
                                const std::string& revision) {
    std::lock_guard lock(impl_->mutex);
    impl_->raw_listing[repo_id].emplace_back(path, size, revision);
}

std::vector<FakeHubRequest> FakeHub::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log;
}

void FakeHub::clear_requests() {
    std::lock_guard lock(impl_->mutex);
    impl_->log.clear();
}

// Counts file body bytes alone, not heads or short text answers. The counter is atomic because
// connection threads add to it without the mutex.
std::int64_t FakeHub::bytes_sent() const { return impl_->sent.load(); }

char FakeHub::generated_byte(std::int64_t offset) {
    // Not periodic over any chunk size a test uses, so a piece written at the wrong offset shows.
    const auto value = static_cast<std::uint64_t>(offset);
    // The byte depends on the offset alone, so any range can be produced without storing the file.
    // The cast keeps the low 8 bits: offset 0 gives 0x00 and offset 1 gives 0xBB.
    return static_cast<char>((value * 2654435761u) >> 13 ^ (value >> 20));
}

std::string FakeHub::generated_content(std::int64_t size) {
    std::string bytes(static_cast<std::size_t>(size), '\0');
    for (std::int64_t i = 0; i < size; ++i) bytes[static_cast<std::size_t>(i)] = generated_byte(i);
    return bytes;
}

std::string FakeHub::sha256_hex(const std::string& data) { return core::sha256_hex(data); }

// Hashes in blocks of at most 1 MiB, so the digest of a very large generated file needs little
// memory. For 2500000 bytes the blocks are 1048576, 1048576 and 402848; size 0 skips the loop and
// gives the digest of no data.
std::string FakeHub::generated_sha256_hex(std::int64_t size) {
    core::Sha256 digest;
    std::string block;
    for (std::int64_t offset = 0; offset < size;) {
        const std::int64_t length = std::min<std::int64_t>(1 << 20, size - offset);
        block.resize(static_cast<std::size_t>(length));
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = generated_byte(offset + static_cast<std::int64_t>(i));
        digest.update(block);
        offset += length;
    }
    return digest.hex_digest();
}

}  // namespace tindrel::testing
