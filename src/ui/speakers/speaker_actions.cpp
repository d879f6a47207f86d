// Renaming, merging and unlabelling the speakers selected in the table. Every action first settles
// an open edit and refuses while the window is busy; the prompts run nested event loops, so the
// busy test is made again once each closes.
#include <set>
#include <string>

#include "core/logging.h"
#include "core/numbers.h"
#include "ui/speakers/speakers_panel.h"

namespace tindrel::ui {

namespace {

constexpr std::string_view BUSY_BEFORE_RENAME = "Остановите текущую операцию перед переименованием.";
constexpr std::string_view BUSY_BEFORE_MERGE = "Остановите текущую операцию перед объединением.";
constexpr std::string_view BUSY_BEFORE_UNLABEL = "Остановите текущую операцию перед удалением метки.";
constexpr std::string_view EXACTLY_ONE = "Выберите ровно одного собеседника.";
constexpr std::string_view AT_LEAST_TWO = "Выберите хотя бы двух собеседников.";
constexpr std::string_view AT_LEAST_ONE = "Выберите хотя бы одного собеседника.";
constexpr std::string_view NAME_PROMPT = "Имя собеседника:";
constexpr std::string_view MERGE_PROMPT = "Объединить в:";
// The number of speakers goes between the two halves: for 3 the user reads "Вы хотите удалить 3
// собеседников, вы уверены?".
constexpr std::string_view UNLABEL_QUESTION_START = "Вы хотите удалить ";
constexpr std::string_view UNLABEL_QUESTION_END = " собеседников, вы уверены?";

}  // namespace

// The open edit is settled first, so the busy test judges the window as it stands after that. When
// the edit stays unresolved, the action stops without showing the refusal.
bool SpeakersPanel::may_act(std::string_view refusal) {
    if (edit_guard_.edit_open() && !edit_guard_.resolve_pending_edit()) return false;
    return !refuse_while_busy(refusal);
}

// True means stop: callers leave on true, while may_act turns the answer round.
bool SpeakersPanel::refuse_while_busy(std::string_view refusal) {
    if (!operation_.is_busy()) return false;
    context_.popups.show_info(refusal);
    return true;
}

void SpeakersPanel::reload_speakers_table() {
    context_.run_store_action("failed to read the speakers", [this] { load_speakers(); });
}

// Searches the full speaker list, as no lookup by id is used here. A store error and a missing
// speaker give the same empty answer, so a caller cannot tell them apart.
std::optional<core::SpeakerSummary> SpeakersPanel::stored_speaker(std::int64_t speaker_id) {
    std::optional<core::SpeakerSummary> found;
    if (!context_.run_store_action("failed to read the speakers", [&] {
            for (core::SpeakerSummary& speaker : context_.repository.list_speakers()) {
                if (speaker.id == speaker_id) found = std::move(speaker);
            }
        })) {
        return std::nullopt;
    }
    return found;
}

// The id is taken before the prompt opens, so the new name goes to the speaker selected then, even
// if the selection changes while the prompt is up.
void SpeakersPanel::rename_selected_speaker() {
    if (!may_act(BUSY_BEFORE_RENAME)) return;
    const std::vector<std::int64_t> ids = selected_speaker_ids();
    if (ids.size() != 1) {
        context_.popups.show_info(EXACTLY_ONE);
        return;
    }
    // Prefilled with the name as stored, not as shown.
    std::string current;
    // When the speaker cannot be read or is gone, the prompt still opens, with an empty name.
    if (const std::optional<core::SpeakerSummary> speaker = stored_speaker(ids.front())) {
        current = speaker->canonical_display_name;
    }
    const PopupAnswer answer = context_.popups.get_text(NAME_PROMPT, current);
    // The busy test runs only for an accepted answer, so cancelling the prompt shows no refusal.
    if (!answer.accepted || refuse_while_busy(BUSY_BEFORE_RENAME)) return;
    if (!context_.run_store_action("failed to rename a speaker speaker_id=" + std::to_string(ids.front()),
                                   [&] { context_.repository.rename_speaker(ids.front(), answer.text); })) {
        // The speaker may have gone meanwhile: the table shows what the store holds.
        reload_speakers_table();
        return;
    }
    reload_.load_history();
}

// The user picks one of the selected speakers as the target, and the others are merged into it.
// The target is carried through the prompt as text, so the format of the choices and the parsing
// below must change together.
void SpeakersPanel::merge_selected_speakers() {
    if (!may_act(BUSY_BEFORE_MERGE)) return;
    const std::vector<std::int64_t> ids = selected_speaker_ids();
    if (ids.size() < 2) {
        context_.popups.show_info(AT_LEAST_TWO);
        return;
    }
    std::vector<std::string> choices;
    if (!context_.run_store_action("failed to read the speakers", [&] {
            const std::set<std::int64_t> selected(ids.begin(), ids.end());
            for (const core::SpeakerSummary& speaker : context_.repository.list_speakers()) {
                if (selected.contains(speaker.id)) {
                    // The id leads the choice, as in "7: Анна", which also keeps speakers with
                    // equal names apart.
                    choices.push_back(std::to_string(speaker.id) + ": " + speaker.canonical_display_name);
                }
            }
        })) {
        return;
    }
    // Counts the speakers the store still has, not the selected rows: two selected rows with one
    // already gone leave a single choice and nothing to merge.
    if (choices.size() < 2) {
        // The selected speakers have gone meanwhile.
        reload_.load_history();
        context_.popups.show_info(AT_LEAST_TWO);
        return;
    }
    const PopupAnswer answer = context_.popups.get_item(MERGE_PROMPT, choices);
    if (!answer.accepted || answer.text.empty() || refuse_while_busy(BUSY_BEFORE_MERGE)) return;
    // Only the text before the first colon is parsed, so "7: Анна: работа" still gives 7 although
    // the name has a colon of its own. Without a colon the whole text is tried as a number.
    const std::optional<long long> target = core::parse_whole_number(answer.text.substr(0, answer.text.find(':')));
    if (!target) return;
    std::vector<std::int64_t> sources;
    // The target must not be merged into itself: with 3, 7 and 9 selected and 7 chosen, the
    // sources are 3 and 9. They come from the original selection, not from the choices offered.
    for (const std::int64_t id : ids) {
        if (id != *target) sources.push_back(id);
    }
    if (!context_.run_store_action("failed to merge speakers target_id=" + std::to_string(*target),
                                   [&] { context_.repository.merge_speakers(sources, *target); })) {
        // The store refused, so the table is read again in case its rows no longer match what is
        // stored.
        reload_speakers_table();
        return;
    }
    reload_.load_history();
}

void SpeakersPanel::delete_selected_speaker_label() {
    if (!may_act(BUSY_BEFORE_UNLABEL)) return;
    const std::vector<std::int64_t> ids = selected_speaker_ids();
    if (ids.empty()) {
        context_.popups.show_info(AT_LEAST_ONE);
        return;
    }
    // Several selected rows can resolve to one canonical speaker. The set counts it once in the
    // question and removes its label once: if rows 3 and 5 both resolve to 3, the question says 1.
    std::set<std::int64_t> canonical;
    // Resolving finishes before the question is asked, so a failure here leaves without having
    // removed a label.
    if (!context_.run_store_action("failed to resolve speakers", [&] {
            for (const std::int64_t id : ids) canonical.insert(context_.repository.resolve_canonical_speaker_id(id));
        })) {
        return;
    }
    const std::string question =
        std::string(UNLABEL_QUESTION_START) + std::to_string(canonical.size()) + std::string(UNLABEL_QUESTION_END);
    // Declining ends the action with no reload, since nothing has changed yet.
    if (!context_.popups.confirm(question) || refuse_while_busy(BUSY_BEFORE_UNLABEL)) return;
    for (const std::int64_t id : canonical) {
        // The first failure ends the loop; the labels removed before it stay removed.
        if (!context_.run_store_action("failed to remove a speaker label speaker_id=" + std::to_string(id),
                                       [&] { context_.repository.delete_speaker_label(id); })) {
            break;
        }
    }
    // In every case: the table and the chat show what the store now holds.
    reload_.load_history();
}

}  // namespace tindrel::ui
