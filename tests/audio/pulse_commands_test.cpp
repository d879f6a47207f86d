/*
 * Runs PulseCommandLine against small shell scripts instead of a real sound server. Each test
 * writes scripts under the program names into a temporary folder, makes that folder the PATH, and
 * checks error texts, parsed names or the output of a started child. Where a child is started, its
 * output is read to the end before its exit status is waited for, so a child blocked on a full
 * output pipe cannot hold up the test.
 */
#include "audio/pulse/pulse_commands.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tindrel::audio {
namespace {

namespace fs = std::filesystem;

// A folder of stand-in programs that is the whole program search path of the commands.
class FakePrograms {
public:
    // The unnamed stream closes at the end of its statement, so the script is flushed before it is
    // run; Linux refuses to execute a file that is still open for writing.
    void add(const std::string& name, const std::string& script) {
        const fs::path path = dir_ / name;
        std::ofstream(path) << "#!/bin/sh\n" << script;
        ::chmod(path.c_str(), 0755);
    }
    // With no other folder on the PATH, the scripts keep to shell builtins such as echo and
    // printf. An object without added scripts acts as a machine where the programs are missing.
    PulseCommandLine commands() const { return PulseCommandLine({{"PATH", dir_.path().string()}}); }
    const fs::path& path() const { return dir_.path(); }

private:
    tindrel::testing::TempDir dir_;
};

// Everything up to the end of the stream; a stream still open after 20 s fails the test instead
// of hanging it.
std::string read_all(int fd) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    char buffer[4096];
    while (true) {
        // The time left is recomputed each round, so the limit covers the whole stream and not
        // each chunk: after 15 s of output, poll may wait 5 s more.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        struct pollfd entry{fd, POLLIN, 0};
        // The time is checked first because a negative timeout would make poll wait forever.
        if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
            ADD_FAILURE() << "the stream did not end; got so far: " << text;
            return text;
        }
        // poll also reports a hangup without data; read then returns 0, which ends the loop
        // normally.
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) return text;
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

TEST(PulseCommandLine, ListingFailuresSayWhatFailed) {
    FakePrograms programs;
    // The padding and blank lines are deliberate: the source name must come back trimmed, and the
    // sink's lone blank must count as no name.
    programs.add("pactl",
                 "case \"$1\" in\n"
                 "  list) echo 'Connection failure: Connection refused' >&2; exit 1 ;;\n"
                 "  get-default-source) printf '  alsa_input.usb \\n\\n' ;;\n"
                 "  get-default-sink) printf ' \\n' ;;\n"
                 "esac\n");
    auto commands = programs.commands();
    try {
        commands.list_sources();
        FAIL() << "the listing did not fail";
    } catch (const PulseCommandError& error) {
        EXPECT_STREQ(error.what(),
                     "pactl list short sources failed with exit code 1: Connection failure: Connection refused");
    }
    EXPECT_EQ(commands.default_source(), "alsa_input.usb");
    EXPECT_EQ(commands.default_sink(), std::nullopt) << "blank output gives no default";

    FakePrograms empty;
    auto without_programs = empty.commands();
    try {
        without_programs.list_sources();
        FAIL() << "a missing pactl was not reported";
    } catch (const PulseCommandError& error) {
        EXPECT_STREQ(error.what(), "pactl was not found on the program search path");
    }
    // Unlike the listing, the default lookups answer a missing program with an empty optional and
    // do not throw.
    EXPECT_EQ(without_programs.default_source(), std::nullopt);
    EXPECT_EQ(without_programs.default_sink(), std::nullopt);
    // Wrapping both lambdas in one function type lets a single list hold them, and drops the child
    // that each call would return.
    for (const auto& start : {std::function<void()>([&] { without_programs.subscribe(); }),
                              std::function<void()>([&] { without_programs.record("mic", 16000, 1); })}) {
        try {
            start();
            FAIL() << "a missing program was not reported";
        } catch (const PulseCommandError& error) {
            EXPECT_TRUE(std::string(error.what()).ends_with(" was not found on the program search path"))
                << error.what();
        }
    }
}

TEST(PulseCommandLine, ASourceNameIsAlwaysOneArgumentAndNothingMore) {
    FakePrograms programs;
    // Echoes its arguments, one per line, so the test sees exactly what the program was given.
    programs.add("parec", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done\n");
    auto commands = programs.commands();
    const std::string names[] = {
        "plain", "with blanks  inside", "it's \"quoted\"", "-starts-with-dash", "--device",
        "микрофон.monitor", "$(touch injected)", "a;b|c&d", "*",
    };
    // One argument per output line makes splitting visible: "with blanks  inside" broken at its
    // blanks would print three lines where one is expected.
    for (const auto& name : names) {
        auto child = commands.record(name, 16000, 1);
        const std::string output = read_all(child->stdout_pipe().get());
        EXPECT_TRUE(child->wait().success());
        EXPECT_EQ(output, "--device\n" + name +
                              "\n--format=s16le\n--rate\n16000\n--channels\n1\n--raw\n--latency-msec=50\n")
            << name;
    }
    EXPECT_FALSE(fs::exists("injected"));
    EXPECT_FALSE(fs::exists(programs.path() / "injected"));
}

TEST(PulseCommandLine, AChattyEventStreamNeverStallsOnItsErrorOutput) {
    FakePrograms programs;
    // Far more error output than a pipe holds, then one event line.
    programs.add("pactl",
                 "[ \"$1\" = subscribe ] || exit 2\n"
                 "i=0; while [ $i -lt 3000 ]; do echo 'W: a warning line that nobody reads, again' >&2; "
                 "i=$((i+1)); done\n"
                 "echo \"Event 'new' on source #7\"\n");
    auto commands = programs.commands();
    // The script writes 3000 lines of 43 bytes, about 129 kB, while a Linux pipe holds 64 KiB by
    // default. If the error output filled an undrained pipe, the script would block before its
    // event line and read_all would run into its limit.
    auto child = commands.subscribe();
    EXPECT_EQ(read_all(child->stdout_pipe().get()), "Event 'new' on source #7\n");
    EXPECT_TRUE(child->wait().success());
}

}  // namespace
}  // namespace tindrel::audio
