/*
 * Asks the hub for a file's size and version, and downloads a file so that its final name receives
 * only a body that passed the checks. A download goes to a temporary file beside the target while
 * bytes are counted and, when a digest is known, hashed. Sizes and digest are compared after the
 * stream ends, then the temporary file is renamed over the target and its version recorded. If
 * anything throws before the rename, the temporary file's destructor removes it and the old target
 * stays.
 */
#include "acquisition/internal/hub_transfer.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "acquisition/internal/hub_bookkeeping.h"
#include "acquisition/internal/url_encoding.h"
#include "core/child_process.h"
#include "core/digest.h"
#include "core/fitting_name.h"
#include "core/numbers.h"
#include "core/random_id.h"
#include "core/text.h"

namespace tindrel::acquisition::internal {

namespace fs = std::filesystem;
namespace http = core::http;

namespace {

// The body being received: a file beside the target, created exclusively, removed unless it was
// renamed over the target.
class IncomingFile {
public:
    // Tries a fresh random name while the last one was taken: ten such collisions are tolerated
    // and the eleventh raises, as does any other error at once. The file sits in the target's own
    // folder so that the later rename does not have to cross file systems.
    explicit IncomingFile(const fs::path& target) : target_(target) {
        for (int attempt = 0; !fd_; ++attempt) {
            path_ = target.parent_path() /
                    core::fitting_file_name(".", target.filename().string(),
                                            "." + core::random_uuid_hex().substr(0, 12) + ".incomplete");
            // O_EXCL makes open fail on an existing name, so another download's file is not opened
            // or truncated.
            const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd < 0 && (errno != EEXIST || attempt >= 10)) fail("could not create a file beside");
            fd_ = core::UniqueFd(fd);
        }
    }
    ~IncomingFile() {
        // Runs on every way out, including exceptions. After a successful rename the temporary
        // name is no longer this object's, so it is not unlinked.
        fd_.reset();
        if (!renamed_) ::unlink(path_.c_str());
    }
    IncomingFile(const IncomingFile&) = delete;
    IncomingFile& operator=(const IncomingFile&) = delete;

    void write(std::string_view bytes) {
        while (!bytes.empty()) {
            // write may take fewer bytes than offered; the loop drops what was written and offers
            // the rest. An interrupted call is repeated.
            const ssize_t written = ::write(fd_.get(), bytes.data(), bytes.size());
            if (written < 0) {
                if (errno == EINTR) continue;
                fail("could not write");
            }
            bytes.remove_prefix(static_cast<std::size_t>(written));
        }
    }

    // The data on disk first, then the name: a crash leaves the old file or the whole new one.
    void rename_over_target() {
        if (::fdatasync(fd_.get()) != 0) fail("could not flush");
        // A close can report a late write error, so it is checked before the rename. release gives
        // up the descriptor first, which keeps the destructor from closing it a second time.
        if (::close(fd_.release()) != 0) fail("could not close");
        if (::rename(path_.c_str(), target_.c_str()) != 0) fail("could not rename the download over");
        renamed_ = true;
        // Flushes the folder entry so that the new name itself survives a crash. The file is
        // already in place by now, so a failure here is not reported.
        if (const core::UniqueFd folder(::open(target_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            folder) {
            ::fsync(folder.get());
        }
    }

private:
    [[noreturn]] void fail(const std::string& what) const {
        // Reads errno, so it must be called straight after the failed system call.
        throw HubWriteError(what + " " + target_.string() + ": " + std::strerror(errno));
    }

    fs::path target_;
    fs::path path_;
    core::UniqueFd fd_;
    bool renamed_ = false;
};

std::optional<std::int64_t> whole_number_header(const http::HttpResponse& response, std::string_view name) {
    const auto value = response.header(name);
    if (!value) return std::nullopt;
    const auto number = core::parse_whole_number(*value);
    // A malformed or negative number counts as not stated, so callers skip that check instead of
    // failing.
    if (!number || *number < 0) return std::nullopt;
    return *number;
}

// The total of "bytes 0-0/1234" or "bytes */1234".
std::optional<std::int64_t> range_total(const http::HttpResponse& response) {
    const auto value = response.header("content-range");
    if (!value) return std::nullopt;
    const std::size_t slash = value->rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    const auto number = core::parse_whole_number(std::string_view(*value).substr(slash + 1));
    if (!number || *number < 0) return std::nullopt;
    return *number;
}

// The hub names large files by the linked entity tag and others by the plain one.
std::string version_of(const http::HttpResponse& response) {
    for (const char* name : {"x-linked-etag", "etag"}) {
        if (const auto value = response.header(name)) {
            const std::string_view tag = core::strip_blanks(*value);
            // A blank header counts as missing, so a blank linked tag falls back to the plain one.
            if (!tag.empty()) return std::string(tag);
        }
    }
    return {};
}

// The SHA-256 an entity tag states, when it is one (the hub tags large files by their digest).
std::optional<std::string> stated_digest(std::string_view version) {
    if (version.starts_with("W/")) return std::nullopt;  // a weak tag promises no bytes
    // Entity tags normally arrive in double quotes, which are removed for the digest test only;
    // the version that gets recorded keeps them.
    if (version.size() >= 2 && version.front() == '"' && version.back() == '"') version = version.substr(1, version.size() - 2);
    // A tag of any other form gives no digest, and the download is then checked by size unless the
    // listing supplies a SHA-256.
    if (!core::is_sha256_hex(version)) return std::nullopt;
    return core::ascii_lower(version);
}

}  // namespace

std::string FileAddress::url(const HubConnection& connection) const {
    return hub_resolve_url(connection.endpoint, repo_id, revision, repo_path);
}

HubSubject FileAddress::subject() const {
    return {.repo_id = repo_id, .description = "file " + repo_path + " of " + repo_id + " at " + revision};
}

RemoteFile query_file(const HubConnection& connection, const FileAddress& file) {
    const HubSubject subject = file.subject();
    const std::string url = file.url(connection);
    http::HttpRequest request = connection.request(url, hub_metadata_timeouts(connection.environment));
    request.headers.emplace_back("Range", "bytes=0-0");
    http::HttpResponse response;
    connection.guarded(subject, [&] {
        // Returning false from the response callback ends the exchange after the headers, so the
        // body callback has nothing to do.
        response = connection.http.stream(request, [](const http::HttpResponse&) { return false; },
                                          [](std::string_view) {});
    });
    // A 206 answer's own length is that of the one-byte piece, so the size comes from the range
    // total. A 200 means the server ignored the range, and its content length is the whole file's.
    connection.check_status(subject, response, url, {200, 206, 416});
    RemoteFile remote{.version = version_of(response)};
    // 416 is how a server answers a range of an empty file.
    remote.size = response.status == 200 ? whole_number_header(response, "content-length") : range_total(response);
    return remote;
}

fs::path fetch_file(const HubConnection& connection, const FileAddress& file, const fs::path& folder,
                    const TransferCounterFactory& progress, const std::optional<ListedFile>& listed) {
    const fs::path target = repo_path_inside(folder, file.repo_path);
    // The hub is asked for its version only when the folder has one to compare. A match returns
    // without a download; a difference leads to a full one.
    if (const auto held = current_copy_version(folder, file.repo_path)) {
        if (*held == query_file(connection, file).version) return target;
    }
    std::error_code error;
    fs::create_directories(target.parent_path(), error);
    if (error) throw HubWriteError("could not create the folder " + target.parent_path().string() + ": " + error.message());

    const HubSubject subject = file.subject();
    const std::string url = file.url(connection);
    // Created before the request, so a folder that cannot be written fails before any body is
    // transferred.
    IncomingFile incoming(target);
    std::optional<std::int64_t> expected;
    std::optional<std::int64_t> stated_size;
    std::optional<std::string> digest;
    core::Sha256 computed;
    std::int64_t received = 0;
    std::string version;
    std::unique_ptr<TransferCounter> counter;
    // Has to run before the first piece of the body: it refuses any status but 200 and settles the
    // digest, which decides whether the pieces are hashed.
    const auto on_response = [&](const http::HttpResponse& head) {
        connection.check_status(subject, head, url, {200});
        expected = whole_number_header(head, "content-length");
        stated_size = whole_number_header(head, "x-linked-size");
        version = version_of(head);
        digest = stated_digest(version);
        // The listing's digest takes precedence over one read from the entity tag.
        if (listed && listed->sha256) digest = listed->sha256;
        if (progress) counter = progress(file.repo_path, expected);
        return true;
    };
    const auto on_body = [&](std::string_view piece) {
        incoming.write(piece);
        if (digest) computed.update(piece);
        received += static_cast<std::int64_t>(piece.size());
        if (counter) counter->update(static_cast<std::int64_t>(piece.size()));
    };
    connection.guarded(subject, [&] {
        connection.http.stream(connection.request(url, hub_download_timeouts(connection.environment)), on_response,
                               on_body);
    });
    // A body that ended early, or that a proxy or cache shortened or changed on the way, is dropped.
    // Without a stated length a body that is cut short looks like a whole one, so the file's size is
    // asked for; the listing's size, where there is one, binds in any case.
    std::optional<std::int64_t> file_size = listed ? listed->size : std::nullopt;
    // This extra request is made only when the listing and both headers gave no size. It may find
    // none either, and then no size is compared.
    if (!file_size && !expected && !stated_size) file_size = query_file(connection, file).size;
    // Every size that is known must match, not just the first: 900 bytes received with no content
    // length but a linked size of 1000 raises.
    for (const auto& size : {expected, stated_size, file_size}) {
        if (size && received != *size) {
            throw HubIntegrityError("the hub sent " + std::to_string(received) + " of the " + std::to_string(*size) +
                                    " bytes of " + subject.description + "; nothing was kept");
        }
    }
    if (digest && computed.hex_digest() != *digest) {
        throw HubIntegrityError("the bytes received for " + subject.description +
                       " do not match the SHA-256 the hub gives for it; nothing was kept");
    }
    // Comes after all checks, since it replaces the old file. The version is recorded last, so a
    // failed rename leaves no record of a version that is not there.
    incoming.rename_over_target();
    record_copy(folder, file.repo_path, version);
    return target;
}

}  // namespace tindrel::acquisition::internal
