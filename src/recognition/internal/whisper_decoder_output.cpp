/*
 * Runs a child process while draining its standard output and error together, then turns the
 * output bytes into float samples. A poll loop reads whichever pipe is ready, and read_available
 * closes a pipe at its end, which is what finishes the loop; only then is the process waited for.
 * Standard output is gathered in strings of at most 1 MiB, standard error in one string. The
 * pieces and their total size belong together, because the size alone determines the sample buffer
 * into which the pieces are copied.
 */
#include "recognition/internal/whisper_decoder_output.h"

#include <bit>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <poll.h>
#include <unistd.h>

namespace tindrel::recognition::internal {

namespace {

constexpr std::size_t READ_SIZE = 64 * 1024;
constexpr std::size_t PIECE_SIZE = 1024 * 1024;

// Reads what is there; false once the pipe has ended (and is closed).
bool read_available(core::UniqueFd& pipe, std::string& sink) {
    char buffer[READ_SIZE];
    const ssize_t got = ::read(pipe.get(), buffer, sizeof buffer);
    if (got > 0) {
        sink.append(buffer, static_cast<std::size_t>(got));
        return true;
    }
    // Nothing was read but the pipe is still open, so the caller's next poll tries again.
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    pipe.reset();
    return false;
}

}  // namespace

PiecewiseRun run_with_piecewise_output(core::SpawnOptions spawn) {
    spawn.stdin_mode = core::StreamMode::null;
    spawn.stdout_mode = core::StreamMode::pipe;
    // Both streams are polled together; a child blocked on a full error pipe would otherwise never
    // finish its output.
    spawn.stderr_mode = core::StreamMode::pipe;
    core::ChildProcess child(spawn);
    PiecewiseRun run;
    std::string piece;
    while (child.stdout_pipe() || child.stderr_pipe()) {
        // Rebuilt in each round, since a pipe that has ended must no longer be polled.
        pollfd fds[2];
        nfds_t count = 0;
        if (child.stdout_pipe()) fds[count++] = {child.stdout_pipe().get(), POLLIN, 0};
        if (child.stderr_pipe()) fds[count++] = {child.stderr_pipe().get(), POLLIN, 0};
        if (::poll(fds, count, -1) < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "poll on the decoder's pipes failed");
        }
        for (nfds_t i = 0; i < count; ++i) {
            // A hang-up is reported in revents without being asked for; the read that follows then
            // finds the end and closes the pipe.
            if (fds[i].revents == 0) continue;
            // Matched by descriptor and not by slot, because standard error moves to slot 0 once
            // standard output has ended.
            if (child.stdout_pipe() && fds[i].fd == child.stdout_pipe().get()) {
                if (piece.capacity() < PIECE_SIZE) piece.reserve(PIECE_SIZE);
                read_available(child.stdout_pipe(), piece);
                // Handed over as soon as another full read might not fit, that is above 983040
                // bytes, so the reserved string never has to grow.
                if (piece.size() + READ_SIZE > PIECE_SIZE) {
                    run.output_size += piece.size();
                    run.output_pieces.push_back(std::exchange(piece, {}));
                }
            } else if (child.stderr_pipe() && fds[i].fd == child.stderr_pipe().get()) {
                read_available(child.stderr_pipe(), run.error_output);
            }
        }
    }
    if (!piece.empty()) {
        run.output_size += piece.size();
        run.output_pieces.push_back(std::move(piece));
    }
    run.status = child.wait();
    return run;
}

std::vector<float> little_endian_floats(std::vector<std::string>&& pieces, std::uint64_t total_size) {
    // The copies below are not checked against this size, so the pieces must add up to exactly
    // `total_size`.
    std::vector<float> samples(static_cast<std::size_t>(total_size / sizeof(float)));
    auto* out = reinterpret_cast<char*>(samples.data());
    for (std::string& piece : pieces) {
        // Copied as bytes, because a piece may end in the middle of a float whose remaining bytes
        // open the next piece.
        std::memcpy(out, piece.data(), piece.size());
        out += piece.size();
        // Swapping with an empty string gives the memory back at once, which clear() need not do.
        std::string().swap(piece);
    }
    if constexpr (std::endian::native == std::endian::big) {
        for (float& sample : samples) {
            // Reverses the four bytes: 0x11223344 becomes 0x44332211.
            const auto bits = std::bit_cast<std::uint32_t>(sample);
            sample = std::bit_cast<float>((bits >> 24) | ((bits >> 8) & 0xFF00U) | ((bits << 8) & 0xFF0000U) |
                                          (bits << 24));
        }
    }
    return samples;
}

}  // namespace tindrel::recognition::internal
