#include "ui/chat/lowered_texts.h"

#include "ui/internal/qt_text.h"

namespace tindrel::ui {

std::vector<TextRange> LoweredTexts::find(std::int64_t id, const std::string& text, const QString& lowered_query) {
    auto found = forms_.find(id);
    if (found == forms_.end() || found->second.text != text) {
        QString original = internal::qt_text(text);
        QString lowered = original.toLower();
        found = forms_.insert_or_assign(id, Forms{text, std::move(original), std::move(lowered)}).first;
    }
    const Forms& forms = found->second;
    return find_lowered_query_ranges(forms.original, forms.lowered, lowered_query);
}

void LoweredTexts::keep_for(std::size_t texts) {
    if (forms_.size() > 2 * texts + 64) forms_.clear();
    forms_.reserve(texts);
}

}  // namespace tindrel::ui
