#pragma once

// The frame of a command-line benchmark: a wrong call prints the message and the usage and ends
// with 2, any other failure prints the message and ends with 1.

#include <sys/resource.h>

#include <cmath>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tindrel::bench {

// The call's words are off.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A benchmark's command line, one argument at a time after the program's name.
class CommandLine {
public:
    CommandLine(int argc, char** argv) : argc_(argc), argv_(argv) {}

    bool more() const { return next_ < argc_; }
    std::string_view next() { return argv_[next_++]; }
    // The argument after the option just taken; a UsageError when there is none.
    std::string value_of(std::string_view option) {
        if (!more()) throw UsageError(std::string(option) + " needs a value");
        return argv_[next_++];
    }

private:
    int argc_;
    char** argv_;
    int next_ = 1;
};

// The whole number an option names, from `least` to `most`; a UsageError for anything else.
inline int whole_number_argument(std::string_view option, const std::string& text, int least, int most) {
    int value = 0;
    try {
        std::size_t used = 0;
        value = std::stoi(text, &used);
        if (used != text.size()) throw std::invalid_argument(text);
    } catch (const std::exception&) {
        throw UsageError(std::string(option) + " needs a whole number, not " + text);
    }
    if (value < least || value > most) {
        throw UsageError(std::string(option) + " must lie between " + std::to_string(least) + " and " +
                         std::to_string(most));
    }
    return value;
}

// `run` returns the exit status; messages start with "TOOL: ".
template <typename Run>
int bench_main(const char* tool, const char* usage, Run&& run) {
    try {
        return run();
    } catch (const UsageError& error) {
        std::cerr << tool << ": " << error.what() << '\n' << usage << '\n';
        return 2;
    } catch (const std::exception& error) {
        std::cerr << tool << ": " << error.what() << '\n';
        return 1;
    }
}

// The largest resident memory of this process so far, in MB to one decimal.
inline double peak_rss_mb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return std::round(static_cast<double>(usage.ru_maxrss) / 1024.0 * 10.0) / 10.0;  // ru_maxrss is in KiB
}

}  // namespace tindrel::bench
