/*
 * Moves framed messages over a socket in both directions. Sending validates and encodes the header
 * first, then writes prefix, header and payload under the write lock; receiving takes the read
 * lock, reads the prefix, checks both lengths, decodes the header and only then fetches the
 * payload. Separate locks let one thread send while another receives. After a receive fails
 * part-way, the stream may stand inside a frame, so the next bytes can't be taken for a prefix.
 */
#include "core/worker/channel.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>

#include "core/internal/deadline.h"

namespace tindrel::core::worker {

Message binary_value(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    return Message::binary(Bytes(bytes, bytes + size));
}

Message binary_value(Bytes bytes) {
    return Message::binary(std::move(bytes));
}

const Bytes& binary_bytes(const Message& value) {
    if (!value.is_binary()) throw std::invalid_argument("expected a binary value");
    return value.get_binary();
}

// Keeps its own stack of containers still to visit, each with its depth. Scalars are never pushed,
// so a scalar value leaves the stack empty and yields 0.
std::size_t message_depth(const Message& value) {
    std::size_t deepest = 0;
    std::vector<std::pair<const Message*, std::size_t>> pending;
    if (value.is_structured()) pending.emplace_back(&value, 1);
    while (!pending.empty()) {
        const auto [node, depth] = pending.back();
        pending.pop_back();
        deepest = std::max(deepest, depth);
        for (const auto& child : *node) {
            if (child.is_structured()) pending.emplace_back(&child, depth + 1);
        }
    }
    return deepest;
}

namespace {

constexpr std::size_t PREFIX_BYTES = 8;
constexpr std::size_t READ_CHUNK_BYTES = std::size_t{1} << 20;
constexpr std::size_t TRUSTED_AFTER_BYTES = std::size_t{16} << 20;
// Large socket buffers let a big payload cross in fewer, larger steps.
constexpr int SOCKET_BUFFER_BYTES = 4 << 20;

// The 4-byte lengths cannot say more.
std::size_t length_limit(std::size_t requested) {
    // send() narrows the sizes to 32 bits, which loses nothing because they were held to this cap
    // first.
    return std::min<std::size_t>(requested, std::numeric_limits<std::uint32_t>::max());
}

// Most significant byte first: 300 becomes 00 00 01 2c.
void put_u32(std::uint8_t* out, std::uint32_t value) {
    out[0] = static_cast<std::uint8_t>(value >> 24);
    out[1] = static_cast<std::uint8_t>(value >> 16);
    out[2] = static_cast<std::uint8_t>(value >> 8);
    out[3] = static_cast<std::uint8_t>(value);
}

// The bytes are widened before shifting, since a promoted int would overflow for a top byte of
// 0x80 or more.
std::size_t get_u32(const std::uint8_t* in) {
    return (std::size_t{in[0]} << 24) | (std::size_t{in[1]} << 16) | (std::size_t{in[2]} << 8) |
           std::size_t{in[3]};
}

std::string too_large(const char* what, std::size_t size, std::size_t limit) {
    return std::string(what) + " of " + std::to_string(size) + " bytes exceeds the limit of " +
           std::to_string(limit) + " bytes";
}

// Builds a CBOR header in one pass, refusing it once it nests deeper than the limit, so neither
// the reader's own recursion nor the header's destructor ever goes deeper. Strings and binary
// values are moved into place, never copied.
class HeaderBuilder {
public:
    using number_integer_t = Message::number_integer_t;
    using number_unsigned_t = Message::number_unsigned_t;
    using number_float_t = Message::number_float_t;
    using string_t = Message::string_t;
    using binary_t = Message::binary_t;

    explicit HeaderBuilder(std::size_t limit) : limit_(limit) {}

    bool null() { return put(nullptr); }
    bool boolean(bool value) { return put(value); }
    bool number_integer(number_integer_t value) { return put(value); }
    bool number_unsigned(number_unsigned_t value) { return put(value); }
    bool number_float(number_float_t value, const string_t&) { return put(value); }
    bool string(string_t& value) { return put(std::move(value)); }
    bool binary(binary_t& value) { return put(std::move(value)); }
    // The parser delivers a key before each map value, so member_ is fresh whenever place() uses
    // it. A repeated key finds the existing member, and the later value replaces the earlier one.
    bool key(string_t& name) {
        member_ = &(*open_.back())[std::move(name)];
        return true;
    }
    bool start_object(std::size_t) { return enter(Message::object()); }
    bool end_object() { return leave(); }
    bool start_array(std::size_t) { return enter(Message::array()); }
    bool end_array() { return leave(); }
    bool parse_error(std::size_t, const std::string&, const Message::exception& error) {
        problem_ = std::string("undecodable frame header: ") + error.what();
        return false;
    }

    Message& result() { return root_; }
    const std::string& problem() const { return problem_; }

private:
    // Where the next value goes: the root, the member whose key came last, or the open array's end.
    Message& place(Message value) {
        if (open_.empty()) return root_ = std::move(value);
        Message& container = *open_.back();
        if (container.is_array()) {
            container.push_back(std::move(value));
            return container.back();
        }
        return *member_ = std::move(value);
    }
    template <typename Value>
    bool put(Value&& value) {
        place(Message(std::forward<Value>(value)));
        return true;
    }
    // Checks before placing: with 256 containers open, the 257th is refused and never joins the
    // tree.
    bool enter(Message container) {
        // The header map itself is the first level.
        if (open_.size() >= limit_) {
            problem_ = "frame header nested deeper than " + std::to_string(limit_) + " levels";
            return false;
        }
        // Pointers stay valid: a container gets no new element while one nested in it is open.
        open_.push_back(&place(std::move(container)));
        return true;
    }
    bool leave() {
        open_.pop_back();
        return true;
    }

    std::size_t limit_;
    Message root_;
    // Borrowed pointers into root_, outermost container first; the last one receives the next
    // value.
    std::vector<Message*> open_;
    Message* member_ = nullptr;
    std::string problem_;
};

// Parsing is strict, so bytes left over after the first CBOR value are an error as well. The
// builder's own message is preferred, which tells a depth refusal from broken CBOR.
Message decode_header(const Bytes& body) {
    HeaderBuilder builder(MAX_MESSAGE_DEPTH);
    if (!Message::sax_parse(body.begin(), body.end(), &builder, nlohmann::json::input_format_t::cbor)) {
        throw ChannelError(builder.problem().empty() ? std::string("undecodable frame header")
                                                     : builder.problem());
    }
    if (!builder.result().is_object()) throw ChannelError("frame header is not a map");
    return std::move(builder.result());
}

}  // namespace

std::pair<UniqueFd, UniqueFd> make_socket_pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot create a socket pair");
    }
    for (int fd : fds) {
        // Best effort: the system caps the sizes at its own maximum.
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &SOCKET_BUFFER_BYTES, sizeof SOCKET_BUFFER_BYTES);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &SOCKET_BUFFER_BYTES, sizeof SOCKET_BUFFER_BYTES);
    }
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Channel::Channel(UniqueFd socket, FrameLimits limits)
    : socket_(std::move(socket)),
      max_header_bytes_(length_limit(limits.header_bytes)),
      max_payload_bytes_(length_limit(limits.payload_bytes)) {}

FrameLimits Channel::limits() const {
    return {max_header_bytes_.load(), max_payload_bytes_.load()};
}

// The limits are atomics, so they can change without waiting for a send or receive that holds a
// lock; a frame is measured against the value loaded at its check.
void Channel::set_limits(FrameLimits limits) {
    max_header_bytes_.store(length_limit(limits.header_bytes));
    max_payload_bytes_.store(length_limit(limits.payload_bytes));
}

// Refusals happen before the lock and the first write, leaving the stream at a frame boundary.
// Depth is measured ahead of encoding because to_cbor() recurses through nested values.
void Channel::send(const Message& header, ByteView payload) {
    if (!header.is_object()) throw MessageRefusedError("a frame header must be a map");
    if (message_depth(header) > MAX_MESSAGE_DEPTH) {
        throw MessageRefusedError("message nested deeper than " + std::to_string(MAX_MESSAGE_DEPTH) +
                                  " levels");
    }
    const Bytes body = Message::to_cbor(header);
    if (const std::size_t limit = max_header_bytes_.load(); body.size() > limit)
        throw FrameTooLargeError(too_large("frame header", body.size(), limit));
    if (const std::size_t limit = max_payload_bytes_.load(); payload.size() > limit)
        throw FrameTooLargeError(too_large("payload", payload.size(), limit));

    std::uint8_t prefix[PREFIX_BYTES];
    put_u32(prefix, static_cast<std::uint32_t>(body.size()));
    put_u32(prefix + 4, static_cast<std::uint32_t>(payload.size()));
    // iovec has no const form, hence the casts; sendmsg() only reads these buffers. The lock below
    // covers the whole loop, because a frame may need several calls.
    std::array<iovec, 3> parts{{{prefix, sizeof prefix},
                                {const_cast<std::uint8_t*>(body.data()), body.size()},
                                {const_cast<std::uint8_t*>(payload.data()), payload.size()}}};

    std::lock_guard lock(write_mutex_);
    if (write_closed_) throw ChannelError("channel closed for writing");
    std::size_t first = 0;
    while (first < parts.size()) {
        msghdr message{};
        message.msg_iov = parts.data() + first;
        message.msg_iovlen = parts.size() - first;
        // MSG_NOSIGNAL turns a vanished peer into EPIPE instead of a SIGPIPE that could end the
        // process.
        ssize_t sent = ::sendmsg(socket_.get(), &message, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno == EPIPE || errno == ECONNRESET) throw ChannelError("channel peer is gone");
            throw ChannelError(std::string("channel write failed: ") + std::strerror(errno));
        }
        auto left = static_cast<std::size_t>(sent);
        // Skips the parts that went out whole. With a prefix of 8 bytes, a header of 100 and 50
        // bytes sent, the prefix is done and the header continues at byte 42 with 58 left. The >=
        // also steps over an empty payload, which would otherwise keep the loop from ending.
        while (first < parts.size() && left >= parts[first].iov_len) {
            left -= parts[first].iov_len;
            ++first;
        }
        if (first < parts.size()) {
            parts[first].iov_base = static_cast<std::uint8_t*>(parts[first].iov_base) + left;
            parts[first].iov_len -= left;
        }
    }
}

// Loops because a stream socket may return fewer bytes than asked. The deadline is a fixed point
// in time, so a peer that trickles bytes can't extend it. A reset counts as the end, and the
// caller decides from the returned count whether that end was clean.
std::size_t Channel::read_exact(std::uint8_t* data, std::size_t size, Deadline deadline) {
    std::size_t done = 0;
    while (done < size) {
        if (deadline) {
            pollfd entry{read_fd(), POLLIN, 0};
            // A failed poll is left to the read, which reports it.
            if (internal::poll_until(&entry, 1, *deadline) == 0)
                throw ChannelTimeoutError("the channel stayed silent past its deadline");
        }
        ssize_t got = ::read(read_fd(), data + done, size - done);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno == ECONNRESET) break;
            throw ChannelError(std::string("channel read failed: ") + std::strerror(errno));
        }
        done += static_cast<std::size_t>(got);
    }
    return done;
}

// Serves both the header's buffer and the payload's. For 100 MiB the buffer grows to 1, 2, 4, 8,
// 16 and then 100 MiB, each step being filled before the next. Size 0 reads nothing and leaves the
// buffer empty.
template <typename Buffer>
void Channel::read_body(Buffer& out, std::size_t size, const char* what, Deadline deadline) {
    out.clear();
    while (out.size() < size) {
        const std::size_t have = out.size();
        // Doubling while little has come; once the peer has proven that it sends, the rest at once.
        out.resize(have >= TRUSTED_AFTER_BYTES ? size : std::min(size, std::max(have * 2, READ_CHUNK_BYTES)));
        if (read_exact(out.data() + have, out.size() - have, deadline) < out.size() - have)
            throw ChannelError(std::string("torn frame: the channel ended inside a ") + what);
    }
}

std::optional<Frame> Channel::receive(Deadline deadline) {
    std::lock_guard lock(read_mutex_);
    std::uint8_t prefix[PREFIX_BYTES];
    const std::size_t got = read_exact(prefix, sizeof prefix, deadline);
    // No byte at all means the peer closed between frames; one to seven bytes mean it stopped
    // inside the prefix.
    if (got == 0) return std::nullopt;
    if (got < sizeof prefix) throw ChannelError("torn frame: the channel ended inside a frame prefix");
    const std::size_t header_size = get_u32(prefix);
    const std::size_t payload_size = get_u32(prefix + 4);
    if (header_size == 0) throw ChannelError("frame without a header");
    // Both lengths are checked before a body buffer grows, so an oversized claim costs only the
    // prefix.
    if (const std::size_t limit = max_header_bytes_.load(); header_size > limit)
        throw ChannelError(too_large("frame header", header_size, limit));
    if (const std::size_t limit = max_payload_bytes_.load(); payload_size > limit)
        throw ChannelError(too_large("payload", payload_size, limit));

    Bytes body;
    read_body(body, header_size, "frame header", deadline);
    Frame frame;
    // Decoded before the payload is read, so a bad header fails without buffering bulk data.
    frame.header = decode_header(body);
    read_body(frame.payload, payload_size, "payload", deadline);
    return frame;
}

bool Channel::wait_readable(std::chrono::milliseconds timeout) const {
    pollfd entry{read_fd(), POLLIN, 0};
    // A failed poll counts as readable: receive() then reports the failure.
    return internal::poll_until(&entry, 1, internal::deadline_after(timeout)) != 0;
}

// Takes neither lock: a blocked send() or receive() holds its own, and waiting for it would stop
// this call from waking it.
void Channel::shutdown() {
    ::shutdown(socket_.get(), SHUT_RDWR);
}

// Waits for the write lock, so a frame under way is finished first. Later sends then fail at the
// write_closed_ check.
void Channel::close_write() {
    std::lock_guard lock(write_mutex_);
    ::shutdown(socket_.get(), SHUT_WR);
    write_closed_ = true;
}

}  // namespace tindrel::core::worker
