#pragma once

// A model hub on the loopback interface for tests and benchmarks: cpp-httplib bound to 127.0.0.1 on
// a free port, serving what the program's hub client and download engine ask of the real one:
//   GET/HEAD /{repo}/resolve/{revision}/{path}   file bodies, byte ranges, entity tags
//   GET /api/models/{repo}/tree/{revision}       the recursive file listing, in pages ("Link" next)
//   GET /api/whoami-v2                           the account of a bearer token
// Files may be served through a redirect to the same server under another host name ("localhost"
// instead of "127.0.0.1"), which is another origin for the client. Faults are set per file and
// switched on and off while a transfer runs. Every request is recorded (with whether it carried an
// Authorization header, never its value) so tests can prove what went where.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tindrel::testing {

struct FakeHubFile {
    std::string repo_id{};
    std::string path{};  // repository path, "/" separated
    std::string revision = "main";
    // The body: `content` when set, else `generated_size` bytes of a fixed pattern (generated_byte),
    // so files of gigabytes cost no memory.
    std::optional<std::string> content = std::nullopt;
    std::int64_t generated_size = 0;
    // Sent as ETag (quoted); a sha256 of the content makes it the file's digest for the client.
    std::optional<std::string> etag = std::nullopt;
    // Sent as X-Linked-Etag instead of ETag when set (as the hub does for large files).
    bool linked_etag = false;
    // Served from the resolve URL through a 302 to http://localhost:{port}/cdn/... (another origin).
    bool redirect_to_other_host = false;
    // The redirect's target carries this query (a signed storage link: "X-Amz-Signature=...").
    std::string redirect_query{};
    // Sent as Last-Modified when set.
    std::optional<std::string> last_modified = std::nullopt;
    // What the repository listing says of the file instead of its real size, and the SHA-256 it gives
    // for it (as "lfs": {"oid": ...}), when set.
    std::optional<std::int64_t> listed_size = std::nullopt;
    std::optional<std::string> listed_sha256 = std::nullopt;
};

// What a file's responses do wrong, changeable at any time (it applies to requests that start
// afterwards; `stall` and `release_stalls` also reach bodies being sent).
struct FakeHubFault {
    // Answer this status (with a short body) to the next `status_count` requests of the file
    // (every request when status_count is negative).
    int status = 0;
    int status_count = 0;
    // Answer 200 with the whole body to range requests (a server that ignores ranges).
    bool ignore_ranges = false;
    // Stop sending a body after this many bytes of it and wait until release_stalls() (or the
    // hub is stopped) before closing the connection.
    std::optional<std::int64_t> stall_after_bytes = std::nullopt;
    // Close the connection after this many bytes of a body.
    std::optional<std::int64_t> drop_after_bytes = std::nullopt;
    // Send bytes that differ from the file's (every byte flipped) in bodies.
    bool wrong_bytes = false;
    // Send this many bytes fewer than the range asks for, with a matching Content-Length.
    std::int64_t short_by = 0;
    // Pause between pieces of 64 KiB of a body (a slow link).
    std::chrono::milliseconds piece_delay{0};
    // Send bodies at this many bytes a second (a trickle), in pieces of at most that many bytes.
    std::int64_t trickle_bytes_per_second = 0;
    // Read the request and never answer (the connection stays open until the client goes or the
    // hub stops).
    bool no_answer = false;
    // Send file bodies without Content-Length, ending them by closing the connection.
    bool no_content_length = false;
    // The fault applies only after this many requests of the file were answered normally (the size
    // probe, say, before chunks that never get an answer).
    int spare_requests = 0;
};

struct FakeHubRequest {
    std::string method;
    std::string host;  // the Host header as sent
    std::string path;  // without the query
    std::string query;
    std::optional<std::string> range;
    bool had_authorization = false;
    bool authorization_matched = false;  // carried "Bearer " + the hub's token
    int status = 0;
};

class FakeHub {
public:
    FakeHub();
    ~FakeHub();  // stops the server, releasing stalled bodies first
    FakeHub(const FakeHub&) = delete;
    FakeHub& operator=(const FakeHub&) = delete;

    int port() const;
    // "http://127.0.0.1:{port}"
    std::string endpoint() const;

    void add_file(FakeHubFile file);
    // Replaces the body and entity tag of a file already added (a new upload).
    void replace_file(FakeHubFile file);
    void set_fault(const std::string& repo_id, const std::string& path, FakeHubFault fault);
    void clear_fault(const std::string& repo_id, const std::string& path);
    void release_stalls();

    // Requests of that repository need "Authorization: Bearer {token}" (401 without any, 403 with
    // another); whoami answers `account` for the token.
    void require_token(const std::string& repo_id);
    void set_token(const std::string& token, const std::string& account = "tester");
    // Listing answers of that repository fail with this status.
    void fail_listing(const std::string& repo_id, int status);
    // Entries per listing page (the "Link" header names the next); 1000 by default.
    void set_listing_page_size(int entries);
    // Adds a raw entry to a repository's listing without a file behind it (e.g. "../escape").
    void add_listing_entry(const std::string& repo_id, const std::string& path, std::int64_t size,
                           const std::string& revision = "main");

    std::vector<FakeHubRequest> requests() const;
    void clear_requests();
    // Body bytes handed to connections so far, all files together (counted before each write, so
    // never behind what a client has received).
    std::int64_t bytes_sent() const;

    // The byte of the generated pattern at an offset (what a generated file holds there).
    static char generated_byte(std::int64_t offset);
    // The first `size` bytes of the generated pattern (what a generated file of that size holds).
    static std::string generated_content(std::int64_t size);
    // The SHA-256 (lower-case hex) of a text; of a generated file of that size.
    static std::string sha256_hex(const std::string& data);
    static std::string generated_sha256_hex(std::int64_t size);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tindrel::testing
