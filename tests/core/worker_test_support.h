#pragma once

// What the worker tests share: workers of the real program and stand-ins for them, bounded waits
// for their events, and byte patterns to send.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "core/worker/worker_process.h"

namespace tindrel::testing {

// A worker of the real program, with its data (and so its log) in `data`.
inline core::worker::WorkerOptions real_worker(const std::filesystem::path& data,
                                               const std::string& kind = "diagnostic") {
    core::worker::WorkerOptions options;
    options.kind = kind;
    options.executable = TINDREL_EXECUTABLE;
    options.set_environment = {{"TINDREL_DATA_DIR", data.string()}};
    options.stop_grace = std::chrono::seconds(2);
    return options;
}

// `size` bytes in a pattern that `seed` shifts, so a lost, doubled or misplaced byte shows.
inline core::worker::Bytes pattern(std::size_t size, unsigned seed) {
    core::worker::Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 131 + seed) % 251);
    return bytes;
}

// The next event on the queue, waiting a bounded time for it.
inline core::worker::WorkerEvent next_event(core::worker::WorkerEventQueue& events) {
    auto event = events.pop_for(std::chrono::seconds(30));
    if (!event) throw std::runtime_error("no event came");
    return std::move(*event);
}

// A stand-in for a worker program: a Python script `name` in `dir` that runs `code` with these at
// hand: frame(header, payload=b'') builds a frame, read_frame() reads one from the channel, hello
// is the header of a right greeting for this process (CBOR bytes) and write(bytes) sends raw bytes.
inline std::filesystem::path scripted_worker(const std::filesystem::path& dir, const std::string& name,
                                             const std::string& code) {
    const auto path = dir / name;
    std::ofstream(path) << R"(#!/usr/bin/env python3
import os, struct, sys, time
def cbor_text(text):
    data = text.encode()
    return bytes([0x60 + len(data)]) + data
def cbor_uint(n):
    return bytes([0x1a]) + struct.pack('>I', n)
def frame(header, payload=b''):
    return struct.pack('>II', len(header), len(payload)) + header + payload
def write(data):
    while data:
        data = data[os.write(3, data):]
def read_frame():
    prefix = os.read(3, 8)
    header, payload = struct.unpack('>II', prefix)
    left = header + payload
    while left > 0:
        left -= len(os.read(3, left))
hello = (bytes([0xa3]) + cbor_text('type') + cbor_text('hello') + cbor_text('protocol') + bytes([0x02]) +
         cbor_text('pid') + cbor_uint(os.getpid()))
)" << code;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

}  // namespace tindrel::testing
