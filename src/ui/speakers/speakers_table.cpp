// The speakers table: one row per stored speaker, each cell carrying the speaker's id.
#include <set>

#include <QHeaderView>
#include <QPushButton>
#include <QTableWidget>
#include <QVariant>

#include "ui/chat/speaker_names.h"
#include "ui/internal/qt_text.h"
#include "ui/speakers/speakers_panel.h"

namespace tindrel::ui {

namespace {

// load_speakers writes the id under this role and selected_speaker_ids reads it back; both must
// use the same one.
constexpr int SPEAKER_ID_ROLE = Qt::UserRole;

}  // namespace

// The context, widgets and peers are held by reference and must outlive the panel. The buttons
// must exist already, as they are connected here; with the panel as the receiver, Qt drops the
// connections when it is destroyed.
SpeakersPanel::SpeakersPanel(WindowContext& context, const OperationState& operation, const WindowWidgets& widgets,
                             EditGuard& edit_guard, WindowReload& reload, QObject* parent)
    : QObject(parent),
      context_(context),
      operation_(operation),
      widgets_(widgets),
      edit_guard_(edit_guard),
      reload_(reload) {
    connect(widgets_.rename_speaker_button, &QPushButton::clicked, this, [this] { rename_selected_speaker(); });
    connect(widgets_.merge_speakers_button, &QPushButton::clicked, this, [this] { merge_selected_speakers(); });
    connect(widgets_.delete_speaker_button, &QPushButton::clicked, this,
            [this] { delete_selected_speaker_label(); });
    // load_speakers lets store errors through, so the slot runs it inside run_store_action.
    connect(widgets_.refresh_speakers_button, &QPushButton::clicked, this,
            [this] { context_.run_store_action("failed to read the speakers", [this] { load_speakers(); }); });
}

void SpeakersPanel::load_speakers() {
    // Read before the table is touched: if the store throws, the old rows stay and painting has
    // not been switched off.
    const std::vector<core::SpeakerSummary> speakers = context_.repository.list_speakers();
    const Translate translate = [this](std::string_view text) { return context_.t(text); };
    QTableWidget* table = widgets_.speakers_table;
    table->setUpdatesEnabled(false);
    // Rows shift after a change: a kept selection would name other speakers.
    table->clearSelection();
    // Surplus rows of the previous fill are dropped here; the remaining cells are replaced below.
    table->setRowCount(static_cast<int>(speakers.size()));
    for (int row = 0; row < static_cast<int>(speakers.size()); ++row) {
        const core::SpeakerSummary& speaker = speakers[static_cast<std::size_t>(row)];
        // The order here is the column order of the table, and the loop bound of 5 below must
        // follow the number of entries.
        const QString cells[] = {
            QString::number(speaker.id),
            localized_speaker_name(speaker.display_name, translate),
            localized_speaker_name(speaker.canonical_display_name, translate),
            QString::number(speaker.utterance_count),
            QString::number(speaker.voiceprint_count),
        };
        for (int column = 0; column < 5; ++column) {
            // The table takes ownership of the item in setItem and deletes the one it replaces, so
            // nothing is freed here.
            auto* item = new QTableWidgetItem(cells[column]);
            // Stored in every column, so a selection of any single cell is enough to identify the
            // speaker.
            item->setData(SPEAKER_ID_ROLE, QVariant::fromValue<qlonglong>(speaker.id));
            table->setItem(row, column, item);
        }
    }
    table->clearSelection();
    table->resizeColumnsToContents();
    table->setUpdatesEnabled(true);
}

// Works on cells, not rows: a fully selected row for speaker 7 yields five items but one id. The
// set removes the repeats and gives the ascending order.
std::vector<std::int64_t> SpeakersPanel::selected_speaker_ids() const {
    std::set<std::int64_t> ids;
    for (const QTableWidgetItem* item : widgets_.speakers_table->selectedItems()) {
        const QVariant data = item->data(SPEAKER_ID_ROLE);
        // A cell without an id is skipped; converting its empty value would give 0 and pass for a
        // speaker.
        if (data.isValid()) ids.insert(data.toLongLong());
    }
    return {ids.begin(), ids.end()};
}

}  // namespace tindrel::ui
