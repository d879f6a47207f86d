/*
 * Shows one utterance as a chat bubble: a line with speaker, time and language above the text, and
 * an edit mode that swaps the text for an editor. The stored utterance is the source for both
 * label and editor, and the label is filled again from it on every new version or search. Save and
 * cancel only call the owner's callbacks; a changed text comes back through apply_utterance, and
 * end_edit leaves the edit mode. The editor and its two buttons are created at first use, so code
 * that touches them must go through their accessors or check for null.
 */
#include "ui/chat/bubble.h"

#include <cmath>

#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/chat/search_highlight.h"
#include "ui/internal/editor_text.h"
#include "ui/internal/qt_text.h"

namespace tindrel::ui {

using internal::qt_text;

namespace {

constexpr int BUTTON_WIDTH = 30;
constexpr int BUTTON_HEIGHT = 26;
constexpr int EDITOR_MIN_HEIGHT = 76;
constexpr int EDITOR_MAX_HEIGHT = 220;
// The side margins come out of this width: 560 - 2 * 10 leaves 540 pixels for the text.
constexpr int BUBBLE_MAX_WIDTH = 560;
constexpr int BUBBLE_SIDE_MARGIN = 10;
constexpr std::string_view SEPARATOR = " · ";
constexpr std::string_view DEFAULT_SPEAKER_WORD = "Собеседник";

// The user's own side wins over any display name; the general word is used only for a remote
// speaker without a name.
QString who(const core::Utterance& utterance, const Translate& translate) {
    if (utterance.source == core::Source::self) return translate("Я");
    if (utterance.speaker_display_name) return localized_speaker_name(*utterance.speaker_display_name, translate);
    return translate(DEFAULT_SPEAKER_WORD);
}

// Local time of day, "%H:%M:%S".
QString local_time(double epoch_seconds) {
    // NaN and infinity have no integer value, so they must be caught before the cast below.
    if (!std::isfinite(epoch_seconds)) return QStringLiteral("--:--:--");
    // Rounds down also before the epoch: -0.5 becomes -1, where a bare cast would give 0.
    const auto seconds = static_cast<qint64>(std::floor(epoch_seconds));
    return QDateTime::fromSecsSinceEpoch(seconds).toString(QStringLiteral("HH:mm:ss"));
}

QPushButton* make_bubble_button(QWidget* parent, std::string_view glyph, const char* object_name,
                                const QString& tool_tip, const QString& accessible_name) {
    auto* button = new QPushButton(qt_text(glyph), parent);
    button->setObjectName(QString::fromLatin1(object_name));
    button->setFixedSize(BUTTON_WIDTH, BUTTON_HEIGHT);
    button->setToolTip(tool_tip);
    button->setAccessibleName(accessible_name);
    return button;
}

}  // namespace

Bubble::Bubble(core::Utterance utterance, Translate translate, Callbacks callbacks, QWidget* parent)
    : QWidget(parent), utterance_(std::move(utterance)) {
    // With no translator given, texts pass through unchanged, so later calls need no check. A copy
    // is kept because the save and cancel buttons get their texts only when they are made.
    if (!translate) translate = [](std::string_view text) { return qt_text(text); };
    translate_ = translate;
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(BUBBLE_SIDE_MARGIN, 6, BUBBLE_SIDE_MARGIN, 6);
    layout->setSpacing(4);

    QString meta = who(utterance_, translate) + qt_text(SEPARATOR) + local_time(utterance_.started_at);
    if (utterance_.language && !utterance_.language->empty()) {
        meta += qt_text(SEPARATOR) + qt_text(*utterance_.language);
    }
    meta_label_ = new QLabel(meta, this);
    meta_label_->setObjectName(QStringLiteral("bubbleMeta"));
    // Speaker names and language codes are data: without this, Qt could take markup in them for
    // formatting.
    meta_label_->setTextFormat(Qt::PlainText);

    const QString edit_hint = translate("Редактировать реплику");
    edit_button_ = make_bubble_button(this, "✎", "bubbleEditButton", edit_hint, edit_hint);

    header_ = new QHBoxLayout;
    header_->setContentsMargins(0, 0, 0, 0);
    header_->setSpacing(4);
    // The label takes all the spare width, which keeps the buttons at the right edge.
    header_->addWidget(meta_label_, 1);
    header_->addWidget(edit_button_);

    text_label_ = new internal::WrappedText(this);
    text_label_->setObjectName(QStringLiteral("bubbleText"));
    // Its lines break at the bubble's width, so a long text asks for as much height as it needs.
    text_label_->setMaximumWidth(BUBBLE_MAX_WIDTH - BUBBLE_SIDE_MARGIN * 2);
    clear_search_highlight();

    layout->addLayout(header_);
    layout->addWidget(text_label_);

    setObjectName(utterance_.source == core::Source::self ? QStringLiteral("selfBubble")
                                                          : QStringLiteral("remoteBubble"));
    setMaximumWidth(BUBBLE_MAX_WIDTH);
    // The style sheet's background and border of #selfBubble and #remoteBubble: a QWidget subclass
    // paints them only when asked to.
    setAttribute(Qt::WA_StyledBackground, true);

    // Without a handler the button is still shown, but a click does nothing. The id is read at the
    // time of the click, so it is that of the utterance held then.
    if (callbacks.on_edit_requested) {
        connect(edit_button_, &QPushButton::clicked, this,
                [this, edit = std::move(callbacks.on_edit_requested)] { edit(utterance_.id); });
    }
    on_save_requested_ = std::move(callbacks.on_save_requested);
    on_cancel_requested_ = std::move(callbacks.on_cancel_requested);
}

QPushButton* Bubble::save_button() {
    make_edit_buttons();
    return save_button_;
}

QPushButton* Bubble::cancel_edit_button() {
    make_edit_buttons();
    return cancel_edit_button_;
}

// Both buttons are made in one go, so a non-null save_button_ means that cancel_edit_button_
// exists too; begin_edit and end_edit rely on this. The callbacks are tested here once, so they
// must be stored before the first call.
void Bubble::make_edit_buttons() {
    if (save_button_ != nullptr) return;
    const QString leave_hint = translate_("Выйти из редактирования");
    save_button_ = make_bubble_button(this, "💾", "bubbleSaveButton", translate_("Сохранить · Ctrl+S"),
                                      translate_("Сохранить реплику"));
    cancel_edit_button_ = make_bubble_button(this, "×", "bubbleCancelEditButton", leave_hint, leave_hint);
    // Hidden explicitly, so that neither joining the layout nor showing the bubble brings them up
    // outside an edit.
    save_button_->hide();
    cancel_edit_button_->hide();
    header_->addWidget(save_button_);
    header_->addWidget(cancel_edit_button_);
    if (on_save_requested_) {
        connect(save_button_, &QPushButton::clicked, this, [this] { on_save_requested_(); });
    }
    if (on_cancel_requested_) {
        connect(cancel_edit_button_, &QPushButton::clicked, this, [this] { on_cancel_requested_(); });
    }
}

QPlainTextEdit* Bubble::text_edit() {
    if (text_edit_ == nullptr) {
        // Filled when an edit begins: a hidden editor would lay a long text out for nothing.
        text_edit_ = new QPlainTextEdit(this);
        text_edit_->setObjectName(QStringLiteral("bubbleTextEdit"));
        text_edit_->setMinimumHeight(EDITOR_MIN_HEIGHT);
        text_edit_->setMaximumHeight(EDITOR_MAX_HEIGHT);
        text_edit_->setProperty("editing", true);
        text_edit_->hide();
        // Below the text, where the layout keeps its last place.
        layout()->addWidget(text_edit_);
    }
    return text_edit_;
}

// Asks whether the editor itself was hidden, not whether it is visible on screen: an edit stays
// open while the bubble's window is hidden.
bool Bubble::editing() const {
    return text_edit_ != nullptr && !text_edit_->isHidden();
}

QString Bubble::displayed_text() const {
    return utterance_.text.empty() ? QStringLiteral("...") : qt_text(utterance_.text);
}

// The editor gets the stored text, not the "..." that stands for an empty one. The calls to
// text_edit() and save_button() create what is missing, after which the members can be used
// directly.
void Bubble::begin_edit() {
    text_edit()->setPlainText(qt_text(utterance_.text));
    text_label_->hide();
    text_edit_->show();
    edit_button_->hide();
    save_button()->show();
    cancel_edit_button_->show();
    text_edit_->setFocus();
    text_edit_->selectAll();
}

// Only switches the widgets back and does not read the editor, so typed text must be taken before
// the next edit refills it. Calling it with no edit open is harmless, since widgets not yet made
// are skipped.
void Bubble::end_edit() {
    if (text_edit_ != nullptr) text_edit_->hide();
    text_label_->show();
    if (save_button_ != nullptr) {
        save_button_->hide();
        cancel_edit_button_->hide();
    }
    edit_button_->show();
}

void Bubble::apply_utterance(core::Utterance utterance) {
    utterance_ = std::move(utterance);
    if (editing()) {
        // An open editor shows the new version; a closed one is refilled when the next edit begins.
        internal::replace_editor_text(*text_edit_, qt_text(utterance_.text));
    }
    // The label is refreshed even while an editor covers it, so that end_edit shows the new text.
    // Marks of an earlier search are dropped, as their positions belonged to the old text.
    clear_search_highlight();
}

// Plain format shows characters such as "<" in an utterance literally, and it also undoes the rich
// format left by a search.
void Bubble::clear_search_highlight() {
    text_label_->set_content(displayed_text(), Qt::PlainText);
    text_label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
}

void Bubble::set_search_highlight(const QString& query, std::optional<std::int64_t> active_match_start) {
    // The placeholder of an empty utterance is no text of it: never marked.
    if (utterance_.text.empty()) {
        clear_search_highlight();
        return;
    }
    const QString text = displayed_text();
    // The ranges are positions in this very string, so the same string must go to the HTML builder
    // below.
    const std::vector<TextRange> ranges = find_query_ranges(text, query);
    // Without a match the label returns to plain format, which also removes the marks of the
    // previous query.
    if (ranges.empty()) {
        clear_search_highlight();
        return;
    }
    text_label_->set_content(highlighted_text_html(text, ranges, active_match_start), Qt::RichText);
    text_label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
}

}  // namespace tindrel::ui
