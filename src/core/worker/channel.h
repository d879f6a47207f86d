#pragma once

// A framed message channel over a stream socket. Each frame carries a small CBOR header (an
// object; CBOR keeps doubles exact) and, beside it, an optional payload of raw bytes (PCM, files)
// that is read straight into its own buffer and never parsed:
//
//   bytes 0..3   H, the header's length, big-endian (1 .. the header limit)
//   bytes 4..7   P, the payload's length, big-endian (0 .. the payload limit)
//   next H       one CBOR map, nested at most MAX_MESSAGE_DEPTH levels
//   next P       the payload, as it was given
//
// Both sides refuse a torn frame, a length over its limit, a header that is not a CBOR map and a
// header nested too deeply (decoding it would recurse once per level) as ChannelError.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/child_process.h"
#include "core/worker/payload.h"

namespace tindrel::core::worker {

// One message: an object whose small binary values travel as CBOR byte strings.
using Message = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

// Headers carry job arguments and results; bulk data belongs in the payload.
inline constexpr std::size_t DEFAULT_MAX_HEADER_BYTES = std::size_t{16} * 1024 * 1024;
// An hour of working-format audio is about 115 MB; a long imported file several times that.
inline constexpr std::size_t DEFAULT_MAX_PAYLOAD_BYTES = std::size_t{1024} * 1024 * 1024;
// Deeper headers are refused before they are built, so no decoder or destructor recurses further.
inline constexpr std::size_t MAX_MESSAGE_DEPTH = 256;

struct FrameLimits {
    std::size_t header_bytes = DEFAULT_MAX_HEADER_BYTES;
    std::size_t payload_bytes = DEFAULT_MAX_PAYLOAD_BYTES;
};

// One frame as it arrives.
struct Frame {
    Message header;
    Payload payload;
};

// The channel is unusable: a frame was torn (the peer ended in the middle of it), too large,
// not a CBOR map or nested too deeply, or the peer is gone while writing.
class ChannelError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A receive's deadline passed before its frame had fully arrived. Part of the frame may have been
// read, so the channel is unusable afterwards.
class ChannelTimeoutError : public ChannelError {
public:
    using ChannelError::ChannelError;
};

// A message this side refuses to send (too large, nested too deeply); refused before anything is
// written, so the channel still works (hence no ChannelError).
class MessageRefusedError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A header or payload over its limit.
class FrameTooLargeError : public MessageRefusedError {
public:
    using MessageRefusedError::MessageRefusedError;
};

// A binary value for a message (copies the bytes).
Message binary_value(const void* data, std::size_t size);
Message binary_value(Bytes bytes);
// The bytes of a binary value; raises std::invalid_argument when the value is not binary.
const Bytes& binary_bytes(const Message& value);

// How many maps and arrays nest in a value (a scalar: 0, {"a": [1]}: 2), counted without recursion.
std::size_t message_depth(const Message& value);

class Channel {
public:
    // Takes ownership of a connected stream socket, used for both directions.
    explicit Channel(UniqueFd socket, FrameLimits limits = {});
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Sends one frame; safe from several threads at once (frames never interleave). The payload
    // is written from the caller's buffer as it is. A header or payload over its limit, or a
    // header nested too deeply, raises MessageRefusedError before anything is written.
    void send(const Message& header, ByteView payload = {});
    // The next frame; absent on a clean end (the peer closed between frames). A torn, oversized
    // or undecodable frame raises ChannelError. One reader at a time. With a deadline, a frame that
    // has not fully arrived by then raises ChannelTimeoutError.
    std::optional<Frame> receive(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
    // True when data (or the end) can be read within the time-out.
    bool wait_readable(std::chrono::milliseconds timeout) const;

    // The limits apply to what this side sends and to what it accepts (both sides agree on them).
    FrameLimits limits() const;
    void set_limits(FrameLimits limits);

    // Ends both directions: the peer sees the end and a blocked receive() returns (clean end).
    void shutdown();
    // Ends the writing direction only: the peer's receive() sees a clean end.
    void close_write();

    int read_fd() const { return socket_.get(); }

private:
    using Deadline = std::optional<std::chrono::steady_clock::time_point>;

    // Reads exactly `size` bytes; returns how many were read before the end.
    std::size_t read_exact(std::uint8_t* data, std::size_t size, Deadline deadline);
    // Reads `size` bytes into `out`, growing it as they arrive, so a length that the peer never
    // follows with data costs no memory up front (past 16 MiB it takes the rest in one step).
    template <typename Buffer>
    void read_body(Buffer& out, std::size_t size, const char* what, Deadline deadline);

    UniqueFd socket_;
    bool write_closed_ = false;
    std::atomic<std::size_t> max_header_bytes_;
    std::atomic<std::size_t> max_payload_bytes_;
    std::mutex write_mutex_;
    std::mutex read_mutex_;
};

// A connected pair of stream sockets, both ends close-on-exec.
std::pair<UniqueFd, UniqueFd> make_socket_pair();

}  // namespace tindrel::core::worker
