/*
 * Lists a dialog's stored summaries in a combo box and shows the text of the chosen one. Each
 * version row carries its id as item data, and the placeholder rows carry none, so the combo
 * itself is the record of what is selected. A reload refills the rows with the combo's signals
 * blocked and then shows the text by a direct call; a user's change arrives through
 * currentIndexChanged and may have to settle an open edit first. Both paths keep
 * summary_previous_index_ at the last accepted row and end by refreshing the transport state.
 */
#include "ui/summary/summary_panel.h"

#include <string>

#include <QComboBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVariant>

#include "core/local_time.h"
#include "ui/internal/qt_text.h"

namespace tindrel::ui {

using internal::qt_text;

namespace {

constexpr std::string_view NO_DIALOG_ROW = "Нет выбранного диалога";
constexpr std::string_view NO_VERSION_ROW = "Саммери ещё не подготовлено";
constexpr const char* VERSION_TIME_FORMAT = "%d.%m %H:%M";
constexpr std::string_view SEPARATOR = " · ";
// Joined to the count before translation, so the translator receives the whole text, such as "12
// фраз".
constexpr std::string_view UTTERANCES_FRAGMENT = " фраз";

}  // namespace

SummaryPanel::SummaryPanel(WindowContext& context, const OperationState& operation, const WindowWidgets& widgets,
                           EditGuard& edit_guard, WindowReload& reload, QObject* parent)
    : QObject(parent),
      context_(context),
      operation_(operation),
      widgets_(widgets),
      edit_guard_(edit_guard),
      reload_(reload) {
    // The slot ignores the index and reads the combo, which already holds the new row when the
    // signal arrives.
    connect(widgets_.summary_version_combo, &QComboBox::currentIndexChanged, this,
            [this](int /*index*/) { summary_version_changed(); });
}

bool SummaryPanel::summary_editing() const {
    const std::optional<EditSession>& edit = edit_guard_.open_edit();
    return edit && edit->kind == EDIT_KIND_SUMMARY;
}

void SummaryPanel::load_summary_versions(std::optional<std::int64_t> dialog_id,
                                         std::optional<std::int64_t> select_summary_id) {
    // The edited version stays selected.
    if (summary_editing()) return;
    // Set only after the check above, so during a summary edit the dialog id and the listed rows
    // stay a matching pair.
    dialog_id_ = dialog_id;
    QComboBox* combo = widgets_.summary_version_combo;
    std::vector<core::DialogSummaryResult> versions;
    if (dialog_id) versions = context_.repository.list_dialog_summaries(*dialog_id);
    {
        // clear(), the first addItem() and setCurrentIndex() would each emit currentIndexChanged
        // and run summary_version_changed() on a half-filled list.
        const QSignalBlocker blocker(combo);
        combo->clear();
        if (versions.empty()) {
            widgets_.summary_text->clear();
            // Added without item data: selected_summary_id() then finds nothing, which keeps the
            // edit button disabled.
            combo->addItem(context_.t(dialog_id ? NO_VERSION_ROW : NO_DIALOG_ROW));
            summary_previous_index_ = 0;
        } else {
            int selected = 0;
            for (const core::DialogSummaryResult& version : versions) {
                const std::string row = core::local_time_text(version.completed_at, VERSION_TIME_FORMAT) +
                                        std::string(SEPARATOR) + version.model_label + std::string(SEPARATOR) +
                                        context_.translator.text(std::to_string(version.source_utterance_count) +
                                                                 std::string(UTTERANCES_FRAGMENT));
                // The count before addItem() is the index this row will get: with two rows
                // present, the third becomes 2. An empty select_summary_id equals no id, so row 0
                // stays selected.
                if (select_summary_id == version.id) selected = combo->count();
                combo->addItem(qt_text(row), QVariant::fromValue<qlonglong>(version.id));
            }
            combo->setCurrentIndex(selected);
            summary_previous_index_ = selected;
        }
    }
    if (!versions.empty()) show_selected_summary_version();
    reload_.refresh_transport_state();
}

void SummaryPanel::summary_version_changed() {
    if (navigation_guard_active_) return;
    QComboBox* combo = widgets_.summary_version_combo;
    const std::optional<EditSession>& edit = edit_guard_.open_edit();
    // An edit of the version now selected is not hidden by the change, so it needs no settling.
    const bool editing_this = edit && edit->kind == EDIT_KIND_SUMMARY && selected_summary_id() == edit->entity_id;
    if (edit && !editing_this && !edit_guard_.resolve_pending_edit()) {
        navigation_guard_active_ = true;
        {
            // The guard flag and the blocker both keep this rollback from being handled as a new
            // change.
            const QSignalBlocker blocker(combo);
            combo->setCurrentIndex(summary_previous_index_);
        }
        navigation_guard_active_ = false;
        return;
    }
    // Reached only once the change is accepted, so a later refusal returns to this row.
    summary_previous_index_ = combo->currentIndex();
    show_selected_summary_version();
    reload_.refresh_transport_state();
}

void SummaryPanel::show_selected_summary_version() {
    if (summary_editing()) return;
    QPlainTextEdit* text = widgets_.summary_text;
    // Loading a text is not typing: listeners of the editor's own signals hear nothing of it.
    const QSignalBlocker blocker(text);
    if (!dialog_id_) {
        text->clear();
        return;
    }
    const std::optional<std::int64_t> id = selected_summary_id();
    std::optional<core::DialogSummaryResult> shown;
    for (core::DialogSummaryResult& version : context_.repository.list_dialog_summaries(*dialog_id_)) {
        if (version.id == id) shown = std::move(version);
    }
    // Covers a row without an id and a version no longer in the repository.
    if (!shown) shown = context_.repository.get_latest_dialog_summary(*dialog_id_);
    text->setPlainText(shown ? qt_text(shown->summary_text) : QString());
}

std::optional<std::int64_t> SummaryPanel::selected_summary_id() const {
    const QVariant data = widgets_.summary_version_combo->currentData();
    if (!data.isValid()) return std::nullopt;
    return data.toLongLong();
}

// Reads the version anew from the repository. Unlike show_selected_summary_version() it does not
// fall back to the latest one: the caller gets nothing when the selected id is gone.
std::optional<core::DialogSummaryResult> SummaryPanel::selected_summary() {
    const std::optional<std::int64_t> id = selected_summary_id();
    if (!dialog_id_ || !id) return std::nullopt;
    for (core::DialogSummaryResult& version : context_.repository.list_dialog_summaries(*dialog_id_)) {
        if (version.id == *id) return std::move(version);
    }
    return std::nullopt;
}

void SummaryPanel::refresh_summary_controls(bool idle) {
    const bool has_dialog = dialog_id_.has_value();
    const bool editing = summary_editing();
    const bool selected = selected_summary_id().has_value();
    widgets_.prepare_summary_button->setEnabled(idle && has_dialog && !edit_guard_.edit_open());
    // Does not depend on `idle`: versions can be browsed during other operations, but not while a
    // summary is running.
    widgets_.summary_version_combo->setEnabled(has_dialog && operation_.ui_state() != operation::SUMMARY_RUNNING);
    widgets_.summary_edit_button->setEnabled(idle && selected && !editing);
    widgets_.summary_save_button->setEnabled(idle && editing);
    widgets_.summary_cancel_edit_button->setEnabled(idle && editing);
}

}  // namespace tindrel::ui
