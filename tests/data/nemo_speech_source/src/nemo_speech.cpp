// nemo-speech --version | transcribe INPUTS --output-dir DIR [OPTIONS...]
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "nemo_speech_asr.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && args[0] == "--version") {
        std::cout << "nemo-speech " << nemo_speech_version() << "\n";
        return 0;
    }
    if (args.size() >= 2 && args[0] == "transcribe") {
        std::filesystem::path out;
        // Options begin at index 2, after the inputs folder. The bound i + 1 keeps args[i + 1] in
        // range, so a trailing --output-dir without a value leaves out empty and ends with code 2.
        // When the option is repeated, the last value wins.
        for (std::size_t i = 2; i + 1 < args.size(); ++i) {
            if (args[i] == "--output-dir") out = args[i + 1];
        }
        if (out.empty()) {
            std::cerr << "--output-dir is required\n";
            return 2;
        }
        for (const auto& entry : std::filesystem::directory_iterator(args[1])) {
            if (entry.path().extension() != ".wav") continue;
            // Only the stem is kept, so a.wav becomes a.json. The temporary stream closes at the
            // end of the statement, which flushes the file.
            std::ofstream(out / (entry.path().stem().string() + ".json")) << nemo_speech_empty_result();
        }
        return 0;
    }
    std::cerr << "usage: nemo-speech --version | transcribe INPUTS --output-dir DIR\n";
    return 2;
}
