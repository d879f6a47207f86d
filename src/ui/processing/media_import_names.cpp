/*
 * Builds the texts and file names shown for imported media and picks extraction plans from a
 * container's audio streams. A caller can first ask plans_without_prompt; an absent result means
 * the user has to pick one of the stream_plan_choices. The label of a chosen plan then goes into
 * the item's name through plan_label_for_name, which keeps it a single path component. Nothing
 * here holds state, so the calls need no fixed order.
 */
#include "ui/processing/media_import_names.h"

#include <ctime>

#include "core/local_time.h"
#include "core/text.h"

namespace tindrel::ui {

namespace {

constexpr const char* TITLE_TIME_FORMAT = "%d.%m.%Y %H:%M";
constexpr std::string_view BLANK_TITLE = "Импорт";
constexpr std::string_view PLAN_SEPARATOR = " · ";

}  // namespace

std::string recognition_dialog_title(std::string_view base_name, std::optional<double> recognized_at) {
    std::string title(core::strip_blanks(base_name));
    if (title.empty()) title = BLANK_TITLE;
    title += PLAN_SEPARATOR;
    title += recognized_at ? core::local_time_text(*recognized_at, TITLE_TIME_FORMAT)
                           : core::local_time_now_text(TITLE_TIME_FORMAT);
    return title;
}

std::string plan_label_for_name(std::string_view label) {
    std::string safe(label);
    // Both separators are ASCII, and no byte of a multi-byte UTF-8 character equals an ASCII one,
    // so replacing byte by byte leaves Cyrillic letters whole.
    for (char& character : safe) {
        if (character == '/' || character == '\\') character = '-';
    }
    // The cut comes after the trimming, so a long label can still end in a blank.
    return core::first_code_points(core::strip_blanks(safe), MEDIA_PLAN_NAME_LABEL_LIMIT);
}

std::filesystem::path relative_path_for_audio_plan(const std::filesystem::path& relative_path,
                                                   const core::AudioExtractionPlan& plan, bool include_label) {
    if (!include_label) return relative_path;
    // stem() drops only the last extension: "a/talk.v2.mp4" with the label "Mic/1" becomes
    // "a/talk.v2 [Mic-1].mp4".
    const std::string name = relative_path.stem().string() + " [" + plan_label_for_name(plan.label) + "]" +
                             relative_path.extension().string();
    return relative_path.parent_path() / name;
}

bool plan_label_shown(std::size_t plan_count, const core::AudioExtractionPlan& plan) {
    return plan_count > 1 || plan.reason != "primary_downmix";
}

std::optional<std::vector<core::AudioExtractionPlan>> plans_without_prompt(
    const std::vector<recognition::AudioStreamInfo>& streams) {
    if (streams.empty() || !recognition::preferred_audio_stream(streams)) {
        return std::vector<core::AudioExtractionPlan>{core::AudioExtractionPlan{}};
    }
    // A single stream with two or more channels still prompts, because mixing and splitting it
    // give different dialogs.
    if (streams.size() == 1 && streams.front().channels == 1) return recognition::plan_audio_extractions(streams);
    return std::nullopt;
}

std::vector<StreamPlanChoice> stream_plan_choices(const std::vector<recognition::AudioStreamInfo>& streams) {
    std::vector<StreamPlanChoice> choices;
    choices.push_back({"Авто: основная аудиодорожка · mono mix", recognition::plan_audio_extractions(streams)});
    if (streams.size() > 1) {
        choices.push_back(
            {"Все аудиодорожки · отдельные диалоги", recognition::plan_audio_extractions(streams, true)});
    }
    // Two stereo streams give six answers in all (2 + 2 x 2), one stereo stream gives three.
    for (const recognition::AudioStreamInfo& stream : streams) {
        const std::string label = stream.display_label();
        choices.push_back({"Только " + label + " · mono mix",
                           {core::AudioExtractionPlan{.stream_index = stream.stream_index,
                                                      .audio_ordinal = stream.audio_ordinal,
                                                      .channel_index = std::nullopt,
                                                      .label = label,
                                                      .reason = "explicit_stream"}}});
        if (stream.channels == 2) {
            choices.push_back({"Только " + label + " · L/R в отдельные диалоги",
                               recognition::plan_audio_extractions({stream}, false, true)});
        }
    }
    return choices;
}

std::string path_below(const std::filesystem::path& root, const std::filesystem::path& file) {
    // Works on the path text alone without touching the disk; a file outside `root` gives a path
    // that starts with "..".
    return file.lexically_relative(root).generic_string();
}

}  // namespace tindrel::ui
