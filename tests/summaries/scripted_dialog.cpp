/*
 * Loads test dialogs from JSON files and turns them into utterance records, letting malformed
 * input end in an exception.
 */
#include "scripted_dialog.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tindrel::summaries::testing {

std::vector<core::Utterance> utterances_from_json(const nlohmann::ordered_json& dialog) {
    std::vector<core::Utterance> utterances;
    std::int64_t id = 0;
    for (const auto& item : dialog) {
        core::Utterance utterance;
        // Ids follow list order from 1, whatever the start times say.
        utterance.id = ++id;
        utterance.source = core::source_from_text(item.at("source").get<std::string>());
        utterance.started_at = item.at("started_at").get<double>();
        // The JSON has no end time, so an utterance lasts a fixed two seconds.
        utterance.ended_at = utterance.started_at + 2.0;
        utterance.text = item.at("text").get<std::string>();
        // A null or absent speaker leaves the display name at its default.
        if (item.contains("speaker") && item.at("speaker").is_string()) {
            utterance.speaker_display_name = item.at("speaker").get<std::string>();
        }
        utterances.push_back(std::move(utterance));
    }
    return utterances;
}

std::string read_text_file(const std::string& path) {
    // Binary mode keeps line ends as they are on all platforms.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

nlohmann::ordered_json read_json_file(const std::string& path) {
    return nlohmann::ordered_json::parse(read_text_file(path));
}

}  // namespace tindrel::summaries::testing
