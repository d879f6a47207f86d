#pragma once

// Runs the decoder program with its output gathered in pieces, so that a long decode is held
// once, not in a buffer that doubles as it grows, and turns the pieces into samples.

#include <cstdint>
#include <string>
#include <vector>

#include "core/child_process.h"

namespace tindrel::recognition::internal {

struct PiecewiseRun {
    core::ExitStatus status{};
    std::string error_output{};
    std::vector<std::string> output_pieces{};
    std::uint64_t output_size = 0;
};

// Starts the program with its standard output and error piped (standard input from /dev/null),
// reads both to their end and waits for the program. A program that cannot start raises
// core::ChildProcessError.
PiecewiseRun run_with_piecewise_output(core::SpawnOptions spawn);

// The pieces read as little-endian 32-bit floats into one buffer of the exact size; each piece is
// released once copied. The total size must be a multiple of 4.
std::vector<float> little_endian_floats(std::vector<std::string>&& pieces, std::uint64_t total_size);

}  // namespace tindrel::recognition::internal
