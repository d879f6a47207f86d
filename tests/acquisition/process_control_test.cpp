// The runners of an installation's outside programs, with real child processes: the masked tail
// of a failing build command, cancellation and time-out stopping the whole process group, and the
// short commands whose output is read.

#include "acquisition/process_control.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "acquisition/parakeet_errors.h"
#include "core/text.h"
#include "support/error_text.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace tindrel::acquisition {
namespace {

namespace fs = std::filesystem;
using testing::error_text;
using testing::TempDir;


TEST(RedactProcessOutput, MasksUrlCredentialsHubTokensAndBearerValues) {
    const struct {
        std::string text;
        std::string masked;
    } cases[] = {
        {"fetch https://user:pa55@example.com/repo.git", "fetch https://***@example.com/repo.git"},
        {"HTTP://u:p@host:8080 and socks5h://me:x@proxy:1080",
         "HTTP://***@host:8080 and socks5h://***@proxy:1080"},
        {"socks://a@h socks4://b:c@h SOCKS5://d:e@h", "socks://***@h socks4://***@h SOCKS5://***@h"},
        {"http://u:p@ss@host/x", "http://***@host/x"},
        {"ftp://u:p@host stays, so does http://host/a@b", "ftp://u:p@host stays, so does http://host/a@b"},
        {"token hf_abcdefghij1 here", "token hf_*** here"},
        {"(hf_ABCDEFGHIJKLMNOP),hf_0123456789", "(hf_***),hf_***"},
        {"hf_short123 hf_abcdefghij_x xhf_abcdefghijk", "hf_short123 hf_abcdefghij_x xhf_abcdefghijk"},
        {"Authorization: Bearer abc.def-ghi next", "Authorization: Bearer *** next"},
        {"authorization :\tBEARER   xyz\nline", "authorization :\tBEARER   ***\nline"},
        {"Authorization: Basic abc; Authorization:Bearerabc",
         "Authorization: Basic abc; Authorization:Bearerabc"},
        {"curl -H 'Authorization: Bearer hf_abcdefghijklmnop' https://x:y@h",
         "curl -H 'Authorization: Bearer *** https://***@h"},
        {"nothing secret", "nothing secret"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_process_output(c.text), c.masked) << c.text;
}

TEST(RunBuildCommand, AFailureShowsTheMaskedTailOfTheMergedOutput) {
    const TempDir dir;
    const std::string script =
        "echo first line; i=0; while [ $i -lt 400 ]; do echo \"filler line $i\"; i=$((i+1)); done; "
        "echo \"cloning https://builder:s3cret@git.example.com/x.git\"; "
        "echo \"using token hf_abcdefghijklmnopq\" >&2; "
        "echo \"header Authorization: Bearer topsecretvalue\"; "
        "echo \"in $(pwd) with $PREFIX\"; printf '\\n\\n  '; exit 3";
    const std::string text = error_text([&] {
        run_build_command({"sh", "-c", script}, dir.path(), {{"PREFIX", "/deps/sp"}});
    });
    const std::string start = "Pinned NeMo-Speech.cpp build command failed (sh): ";
    ASSERT_EQ(text.rfind(start, 0), 0u) << text;
    const std::string tail = text.substr(start.size());
    EXPECT_EQ(core::code_point_count(tail), OUTPUT_TAIL_CHARACTERS);
    EXPECT_EQ(tail.find("first line"), std::string::npos) << "only the end of the output is kept";
    EXPECT_NE(tail.find("https://***@git.example.com/x.git"), std::string::npos) << tail;
    EXPECT_NE(tail.find("using token hf_***"), std::string::npos) << "standard error is merged in";
    EXPECT_NE(tail.find("Authorization: Bearer ***"), std::string::npos);
    for (const char* secret : {"s3cret", "builder", "abcdefghijklmnopq", "topsecretvalue"}) {
        EXPECT_EQ(tail.find(secret), std::string::npos) << secret;
    }
    EXPECT_TRUE(tail.ends_with("in " + fs::canonical(dir.path()).string() + " with /deps/sp"))
        << "trimmed: " << tail;

    EXPECT_NO_THROW(run_build_command({"sh", "-c", "echo all well; exit 0"}));
    EXPECT_EQ(error_text([] {
                  run_build_command({"sh", "-c", "exit 1"});
              }),
              "Pinned NeMo-Speech.cpp build command failed (sh): ");
}

TEST(RunBuildCommand, CancelAndTimeOutStopTheWholeProcessGroupFirst) {
    struct Case {
        const char* what;
        bool cancel;
        bool ignore_terminate;
        std::string error;
    };
    const Case cases[] = {
        {"cancelled", true, false, "Parakeet installation was cancelled"},
        {"timed out", false, false, "Pinned NeMo-Speech.cpp build command timed out: sh"},
        {"cancelled, terminate ignored", true, true, "Parakeet installation was cancelled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TempDir dir;
        const fs::path pid_file = dir / "pid";
        // A compiler-like grandchild that notes its id and would run for a minute.
        const std::string trap = c.ignore_terminate ? "trap '' TERM; " : "";
        const std::string script = trap + "sh -c '" + trap +
                                   "echo $$ > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"; exec sleep 60' '" +
                                   pid_file.string() + "' & wait";
        const CancelEvent cancel = [&] { return c.cancel && fs::exists(pid_file); };
        EXPECT_EQ(error_text([&] {
                      run_build_command({"sh", "-c", script}, std::nullopt, {}, cancel, c.cancel ? 120 : 1);
                  }),
                  c.error);
        std::ifstream in(pid_file);
        pid_t grandchild = 0;
        const bool started = bool(in >> grandchild);
        if (!c.cancel && !started) continue;  // timed out before the grandchild started
        ASSERT_TRUE(started);
        // Signalled before the error was raised; its end follows at once.
        EXPECT_TRUE(testing::wait_until_gone(grandchild));
    }
    // A cancellation before the start runs nothing.
    const TempDir dir;
    EXPECT_THROW(run_build_command({"sh", "-c", "touch ran"}, dir.path(), {}, [] { return true; }),
                 DownloadCancelled);
    EXPECT_FALSE(fs::exists(dir / "ran"));
}

TEST(RunCapture, AnswersTheMergedOutputOrSaysWhatWentWrong) {
    EXPECT_EQ(run_capture({"sh", "-c", "echo out; echo err >&2"}), "out\nerr\n");
    const struct {
        std::vector<std::string> command;
        std::string error;
    } failures[] = {
        {{"sh", "-c", "echo https://u:p@h; exit 2"}, "Command failed: sh"},
        {{"tindrel-no-such-program", "--version"},
         "Could not run tindrel-no-such-program: ProgramNotFoundError"},
    };
    for (const auto& f : failures) EXPECT_EQ(error_text([&] { run_capture(f.command); }), f.error);
}

}  // namespace
}  // namespace tindrel::acquisition
