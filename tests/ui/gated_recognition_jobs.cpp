/*
 * Wraps three of the recognition job functions so that each call passes a file-based gate before
 * the real function runs with one decode thread. At the gate a unit claims a number in the folder
 * named by the environment, then looks for hold, fail and kill rules under that number and, for a
 * single turn, under its turn name too. Claims and rules are settled by link and rename, which let
 * one caller win even between processes, so the workers share no lock. Without a gate folder a job
 * still gets the address-space limit and the single thread.
 */
#include "gated_recognition_jobs.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "core/logging.h"
#include "support/files.h"
#include "support/recognition_gate.h"

namespace tindrel::ui::testing {

namespace fs = std::filesystem;
namespace gate_files = tindrel::testing::gate_files;
using recognition::RecognitionJobContext;

namespace {

// Lowers this worker's address-space limit once, to its size now plus the margin in megabytes.
void lower_address_limit_once() {
    static std::once_flag once;
    // A throw inside leaves the flag unset, so the next job tries again; a return for a missing
    // margin counts as done for the life of the process.
    std::call_once(once, [] {
        const char* margin = std::getenv(tindrel::testing::RECOGNITION_ADDRESS_MARGIN_ENV);
        if (margin == nullptr) return;
        long pages = 0;
        // The first number in statm is the total size in pages; if the read fails, the count is 0
        // and the check below throws.
        std::ifstream("/proc/self/statm") >> pages;
        rlimit limit{};
        if (pages <= 0 || ::getrlimit(RLIMIT_AS, &limit) != 0) throw std::runtime_error("no address-space size");
        // With 50,000 pages of 4096 bytes and a margin of 64, this is 204,800,000 + 67,108,864 =
        // 271,908,864 bytes.
        const rlim_t room = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) +
                            (static_cast<rlim_t>(std::stoll(margin)) << 20);
        // Only the soft limit changes, and it must stay within the hard one, or setrlimit refuses
        // it.
        limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? room : std::min(room, limit.rlim_max);
        if (::setrlimit(RLIMIT_AS, &limit) != 0) throw std::system_error(errno, std::generic_category(), "setrlimit");
        core::get_logger()->info("test worker address space limited to {} MB", limit.rlim_cur >> 20);
    });
}

// Claims the next unit number of the folder: the first "started-N" this worker links its note to.
int claim_unit_number(const fs::path& folder, const std::string& job, const RecognitionJobContext& context,
                      std::optional<std::int64_t> turn_index) {
    // Process id plus counter keeps the note names apart between threads of one worker and between
    // workers running at the same time.
    static std::atomic<int> notes{0};
    const fs::path note = folder / (".note-" + std::to_string(::getpid()) + "-" + std::to_string(++notes));
    std::string text = "job=" + job + "\njob_id=" + context.job_id.value_or("") + "\npid=" +
                       std::to_string(::getpid()) + "\n";
    if (turn_index) text += "turn=" + std::to_string(*turn_index) + "\n";
    // The note is complete before it is linked, so whoever sees a "started-N" file can read all of
    // its lines.
    tindrel::testing::write_file(note, text);
    int number = 1;
    // link fails with EEXIST when the name is already there, so two workers cannot get the same
    // number: with 1 and 2 present, the third try claims 3. Another error would repeat forever,
    // hence the throw.
    while (::link(note.c_str(), gate_files::started(folder, number).c_str()) != 0) {
        if (errno != EEXIST) throw std::system_error(errno, std::generic_category(), "gate unit claim");
        ++number;
    }
    // Drops only the temporary name; the "started-N" link keeps the content.
    fs::remove(note);
    return number;
}

// Takes the rule when no other unit took it first.
bool take(const fs::path& folder, const std::string& action, const std::string& name) {
    // The rename is atomic, so one rule file serves one unit. A rule that does not exist makes it
    // fail as well, which reads as "nothing to do".
    return ::rename(gate_files::rule(folder, action, name).c_str(), gate_files::taken(folder, action, name).c_str()) ==
           0;
}

// Reports the hold by a file with this process id, then polls for the release file every 5 ms.
// Cancellation is looked at only after a failed try, so a release that is already there wins over
// it.
void hold(const fs::path& folder, const std::string& name, const RecognitionJobContext& context) {
    tindrel::testing::write_file(gate_files::held(folder, name), std::to_string(::getpid()));
    const fs::path release = gate_files::release(folder, name);
    // The release is taken too, so that a later hold of the same name waits again.
    while (::rename(release.c_str(), (release.string() + ".taken").c_str()) != 0) {
        if (context.cancelled && context.cancelled()) throw core::CancelledError("held import unit was cancelled");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void pass_gate(const std::string& job, const RecognitionJobContext& context, std::optional<std::int64_t> turn_index) {
    lower_address_limit_once();
    const char* folder_text = std::getenv(tindrel::testing::RECOGNITION_GATE_ENV);
    if (folder_text == nullptr) return;
    const fs::path folder(folder_text);
    // The number is claimed even when no rule matches, so each unit that reaches the gate leaves
    // its "started-N" file.
    std::vector<std::string> names{tindrel::testing::gate_unit(claim_unit_number(folder, job, context, turn_index))};
    if (turn_index) names.push_back(tindrel::testing::gate_turn(*turn_index));
    // Holds come before failures and kills, so a unit with both a hold and a fail rule waits for
    // its release and only then fails.
    for (const std::string& name : names) {
        if (take(folder, "hold", name)) hold(folder, name, context);
    }
    for (const std::string& name : names) {
        if (take(folder, "fail", name)) throw std::bad_alloc();
    }
    for (const std::string& name : names) {
        // SIGKILL cannot be caught: the process ends without unwinding or destructors, unlike the
        // exception above.
        if (take(folder, "kill", name)) ::kill(::getpid(), SIGKILL);
    }
}

RecognitionJobContext on_one_thread(const RecognitionJobContext& context) {
    RecognitionJobContext one = context;
    one.decode_threads = 1;
    return one;
}

}  // namespace

recognition::RecognitionJobFunctions gated_recognition_job_functions() {
    recognition::RecognitionJobFunctions functions = recognition::recognition_job_functions();
    // The capture copies the original function before the assignment replaces it; calling the
    // member from inside would lead back into this wrapper.
    functions.transcribe_turn = [run = functions.transcribe_turn](const core::SpeakerTurn& turn,
                                                                  const recognition::TurnJobPlace& place,
                                                                  const RecognitionJobContext& context) {
        pass_gate(recognition::recognition_job::TRANSCRIBE_TURN, context, place.turn_index);
        return run(turn, place, on_one_thread(context));
    };
    functions.transcribe_attributed_media = [run = functions.transcribe_attributed_media](
                                                const std::vector<core::SpeakerTurn>& turns, const std::string& label,
                                                std::optional<double> duration_seconds,
                                                const RecognitionJobContext& context) {
        pass_gate(recognition::recognition_job::TRANSCRIBE_ATTRIBUTED_MEDIA, context, std::nullopt);
        return run(turns, label, duration_seconds, on_one_thread(context));
    };
    // The gate is passed once for the whole job, not once for each chunk, and without a turn index
    // only the unit number can match a rule.
    functions.transcribe_attributed_chunks = [run = functions.transcribe_attributed_chunks](
                                                 const std::vector<core::SpeakerTurn>& turns, const std::string& label,
                                                 std::optional<double> duration_seconds, double core_seconds,
                                                 double context_seconds, const RecognitionJobContext& context) {
        pass_gate(recognition::recognition_job::TRANSCRIBE_ATTRIBUTED_CHUNKS, context, std::nullopt);
        return run(turns, label, duration_seconds, core_seconds, context_seconds, on_one_thread(context));
    };
    return functions;
}

}  // namespace tindrel::ui::testing
