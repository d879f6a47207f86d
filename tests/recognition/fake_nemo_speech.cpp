/*
 * Builds a throwaway runtime folder whose program is a Python script, and lets a test steer it
 * through two JSON files. The test writes plan.json, the code under test starts the script, and
 * the script leaves record.json for the test to read back. Both files lie in the folder above the
 * runtime, so the plan has to be written before the program starts. Two small helpers build the
 * word and output objects that a plan contains.
 */
#include "fake_nemo_speech.h"

#include <sys/stat.h>

#include "support/fake_nemo_prefix.h"
#include "support/files.h"

namespace tindrel::recognition::testing {

namespace fs = std::filesystem;

namespace {

// A version query is answered before the plan is opened and leaves no record. Otherwise SIGTERM
// handling and the child process are set up first, and the record appears before the sleep, so a
// test that sees it can signal a program already in its planned state. Writing a temporary file
// and renaming it keeps readers from seeing half a record. Output names swap the last four
// characters: "a.wav" gives "a.json".
constexpr const char* SCRIPT = R"PY(#!/usr/bin/env python3
import json, os, signal, subprocess, sys, time, wave

if sys.argv[1:] == ["--version"]:
    print("nemo-speech 1.0.0")
    sys.exit(0)

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.dirname(os.path.dirname(here))
with open(os.path.join(root, "plan.json")) as f:
    plan = json.load(f)
if plan.get("ignore_term"):
    signal.signal(signal.SIGTERM, signal.SIG_IGN)

inputs_dir = sys.argv[2]
out_dir = sys.argv[sys.argv.index("--output-dir") + 1]
names = sorted(os.listdir(inputs_dir))
record = {
    "argv": sys.argv,
    "cwd": os.getcwd(),
    "stdin": os.readlink("/proc/self/fd/0"),
    "pid": os.getpid(),
    "child_pid": None,
    "env": {k: os.environ.get(k) for k in ("LD_LIBRARY_PATH", "LD_PRELOAD", "LD_AUDIT",
                                             "DYLD_LIBRARY_PATH", "DYLD_INSERT_LIBRARIES",
                                             "DYLD_FORCE_FLAT_NAMESPACE", "PATH")},
    "inputs": {},
}
for name in names:
    with wave.open(os.path.join(inputs_dir, name)) as w:
        record["inputs"][name] = w.getnframes() / w.getframerate()
if plan.get("spawn_child"):
    record["child_pid"] = subprocess.Popen(["sleep", "60"]).pid
with open(os.path.join(root, "record.json.tmp"), "w") as f:
    json.dump(record, f)
os.rename(os.path.join(root, "record.json.tmp"), os.path.join(root, "record.json"))

deadline = time.monotonic() + plan.get("sleep", 0)
while time.monotonic() < deadline:
    time.sleep(0.01)

default = plan.get("default", {"text": "", "words": []})
for name in names:
    entry = plan.get("outputs", {}).get(name, default)
    if entry == "skip":
        continue
    target = os.path.join(out_dir, name[:-4] + ".json")
    if isinstance(entry, str):
        data = entry.encode()
    elif isinstance(entry, dict) and "$hex" in entry:
        data = bytes.fromhex(entry["$hex"])
    else:
        if isinstance(entry, dict) and entry.get("file") == "$INPUT":
            entry = dict(entry, file=os.path.join(inputs_dir, name))
        data = json.dumps(entry).encode()
    with open(target, "wb") as f:
        f.write(data)
for path, text in plan.get("extra", {}).items():
    target = os.path.join(out_dir, path)
    os.makedirs(os.path.dirname(target), exist_ok=True)
    with open(target, "w") as f:
        f.write(text)
sys.stderr.buffer.write(plan.get("stderr", "").encode())
sys.exit(plan.get("exit", 0))
)PY";

}  // namespace

FakeNemoSpeech::FakeNemoSpeech() {
    // The whole prebuilt layout, so the runtime passes the same checks as an installed one; the
    // program itself is the scripted stand-in.
    tindrel::testing::write_fake_nemo_prefix(folder_.path() / "runtime");
    // Must follow the prefix, whose own program file this replaces. The empty plan at the end is
    // needed as well, because the script opens plan.json without checking that it exists.
    tindrel::testing::write_file(executable(), SCRIPT);
    fs::permissions(executable(), fs::perms::owner_all);
    tindrel::testing::write_file(model(), "GGUF test model");
    plan(nlohmann::json::object());
}

// Replaces the whole plan; keys from an earlier call are not merged in.
void FakeNemoSpeech::plan(const nlohmann::json& plan) const {
    tindrel::testing::write_file(folder_.path() / "plan.json", plan.dump());
}

acquisition::ParakeetRuntime FakeNemoSpeech::runtime() const {
    acquisition::ParakeetRuntime runtime;
    runtime.executable = executable();
    runtime.model_path = model();
    return runtime;
}

// Empty until the program has got as far as recording. The file is not removed between runs, so an
// old record stays visible until the next run replaces it.
std::optional<nlohmann::json> FakeNemoSpeech::record() const {
    const fs::path path = folder_.path() / "record.json";
    if (!fs::exists(path)) return std::nullopt;
    return nlohmann::json::parse(tindrel::testing::read_file(path));
}

nlohmann::json nemo_word(const std::string& word, double start, double end) {
    return {{"word", word}, {"start", start}, {"end", end}};
}

// Words "a" and "b" give the text "a b". Every entry needs a string under "word", or at() or get()
// throws. An empty language list leaves the key out instead of writing an empty array.
nlohmann::json nemo_output(const std::vector<nlohmann::json>& words, const std::vector<std::string>& languages) {
    std::string text;
    for (const auto& w : words) text += (text.empty() ? "" : " ") + w.at("word").get<std::string>();
    nlohmann::json output = {{"text", text}, {"words", words}};
    if (!languages.empty()) output["languages"] = languages;
    return output;
}

}  // namespace tindrel::recognition::testing
