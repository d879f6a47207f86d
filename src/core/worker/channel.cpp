#include "core/worker/channel.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <cstring>
#include <string>
#include <system_error>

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

std::pair<UniqueFd, UniqueFd> make_socket_pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot create a socket pair");
    }
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

namespace {

constexpr std::size_t READ_CHUNK_BYTES = std::size_t{1} << 20;

// The 4-byte length cannot say more.
std::size_t frame_limit(std::size_t requested) {
    return std::min<std::size_t>(requested, std::numeric_limits<std::uint32_t>::max());
}

}  // namespace

Channel::Channel(UniqueFd socket, std::size_t max_frame_bytes)
    : socket_(std::move(socket)), max_frame_bytes_(frame_limit(max_frame_bytes)) {}

void Channel::write_exact(const std::uint8_t* data, std::size_t size) {
    if (write_closed_) throw ChannelError("channel closed for writing");
    while (size > 0) {
        ssize_t sent = ::send(socket_.get(), data, size, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno == EPIPE || errno == ECONNRESET) throw ChannelError("channel peer is gone");
            throw ChannelError(std::string("channel write failed: ") + std::strerror(errno));
        }
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
}

void Channel::send(const Message& message) {
    std::vector<std::uint8_t> body = Message::to_cbor(message);
    if (body.size() > max_frame_bytes_) {
        throw FrameTooLargeError("frame of " + std::to_string(body.size()) + " bytes exceeds the limit of " +
                           std::to_string(max_frame_bytes_) + " bytes");
    }
    const auto size = static_cast<std::uint32_t>(body.size());
    const std::uint8_t header[4] = {static_cast<std::uint8_t>(size >> 24),
                                    static_cast<std::uint8_t>(size >> 16),
                                    static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
    std::lock_guard lock(write_mutex_);
    write_exact(header, sizeof header);
    write_exact(body.data(), body.size());
}

std::size_t Channel::read_exact(std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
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

std::optional<Message> Channel::receive() {
    std::lock_guard lock(read_mutex_);
    std::uint8_t header[4];
    const std::size_t got = read_exact(header, sizeof header);
    if (got == 0) return std::nullopt;
    if (got < sizeof header) throw ChannelError("torn frame: the channel ended inside a frame header");
    const std::size_t size = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                             (std::size_t{header[2]} << 8) | std::size_t{header[3]};
    if (size > max_frame_bytes_) {
        throw ChannelError("frame of " + std::to_string(size) + " bytes exceeds the limit of " +
                           std::to_string(max_frame_bytes_) + " bytes");
    }
    // Grown as the bytes arrive, so a length that the peer never follows with data costs no
    // memory up front.
    std::vector<std::uint8_t> body;
    while (body.size() < size) {
        const std::size_t have = body.size();
        body.resize(std::min(size, std::max(have * 2, READ_CHUNK_BYTES)));
        if (read_exact(body.data() + have, body.size() - have) < body.size() - have)
            throw ChannelError("torn frame: the channel ended inside a frame");
    }
    try {
        return Message::from_cbor(body);
    } catch (const nlohmann::json::exception& e) {
        throw ChannelError(std::string("undecodable frame: ") + e.what());
    }
}

bool Channel::wait_readable(std::chrono::milliseconds timeout) const {
    struct pollfd entry {
        read_fd(), POLLIN, 0
    };
    // Measured from the start rather than as a deadline, so even milliseconds::max() cannot
    // overflow; each poll waits an hour at most.
    const auto start = std::chrono::steady_clock::now();
    while (true) {
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        const long long left = timeout.count() - std::min(elapsed.count(), timeout.count());
        const int step = static_cast<int>(std::min<long long>(left, 3'600'000));
        int ready = ::poll(&entry, 1, step);
        if (ready > 0) return true;
        if (ready == 0) {
            if (left <= step) return false;
            continue;
        }
        if (errno != EINTR) return true;  // let receive() report the failure
    }
}

void Channel::shutdown() {
    ::shutdown(socket_.get(), SHUT_RDWR);
}

void Channel::close_write() {
    std::lock_guard lock(write_mutex_);
    ::shutdown(socket_.get(), SHUT_WR);
    write_closed_ = true;
}

}  // namespace tindrel::core::worker
