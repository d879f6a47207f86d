#pragma once

// A framed message channel over a stream socket: each frame is a 4-byte
// big-endian length followed by that many bytes of CBOR. CBOR keeps doubles exact and carries
// binary values (PCM) as they are, without any text encoding.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/child_process.h"

namespace tindrel::core::worker {

// One message: an object whose binary values travel as CBOR byte strings.
using Message = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

// Default limit of one frame's body, checked on both sides.
inline constexpr std::size_t DEFAULT_MAX_FRAME_BYTES = std::size_t{256} * 1024 * 1024;

// The channel is unusable: a frame was torn (the peer ended in the middle of it), too large,
// or not valid CBOR, or the peer is gone while writing.
class ChannelError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A message too large for one frame; refused before anything is written, so the channel still
// works.
class FrameTooLargeError : public ChannelError {
public:
    using ChannelError::ChannelError;
};

// A binary value for a message (copies the bytes).
Message binary_value(const void* data, std::size_t size);
Message binary_value(Bytes bytes);
// The bytes of a binary value; raises std::invalid_argument when the value is not binary.
const Bytes& binary_bytes(const Message& value);

class Channel {
public:
    // Takes ownership of a connected stream socket, used for both directions.
    explicit Channel(UniqueFd socket, std::size_t max_frame_bytes = DEFAULT_MAX_FRAME_BYTES);
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Sends one frame; safe from several threads at once (frames never interleave).
    void send(const Message& message);
    // The next message; absent on a clean end (the peer closed between frames). A torn,
    // oversized or undecodable frame raises ChannelError. One reader at a time.
    std::optional<Message> receive();
    // True when data (or the end) can be read within the time-out.
    bool wait_readable(std::chrono::milliseconds timeout) const;

    // Ends both directions: the peer sees the end and a blocked receive() returns (clean end).
    void shutdown();
    // Ends the writing direction only: the peer's receive() sees a clean end.
    void close_write();

    int read_fd() const { return socket_.get(); }

private:
    // Reads exactly `size` bytes; returns how many were read before the end.
    std::size_t read_exact(std::uint8_t* data, std::size_t size);
    void write_exact(const std::uint8_t* data, std::size_t size);

    UniqueFd socket_;
    bool write_closed_ = false;
    std::size_t max_frame_bytes_;
    std::mutex write_mutex_;
    std::mutex read_mutex_;
};

// A connected pair of stream sockets, both ends close-on-exec.
std::pair<UniqueFd, UniqueFd> make_socket_pair();

}  // namespace tindrel::core::worker
