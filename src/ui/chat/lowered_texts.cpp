/*
 * Keeps one converted form per text id and searches it in one of two ways. A text whose UTF-16
 * offsets equal its code point offsets is searched directly in its lowered form; any other goes
 * through find_lowered_query_ranges, which converts the offsets.
 */
#include "ui/chat/lowered_texts.h"

#include <algorithm>

#include "ui/internal/qt_text.h"

namespace tindrel::ui {

const std::vector<TextRange>& LoweredTexts::find(std::int64_t id, const std::string& text,
                                                 const QString& lowered_query) {
    auto found = forms_.find(id);
    if (found == forms_.end() || found->second.text != text) {
        QString original = internal::qt_text(text);
        QString lowered = original.toLower();
        // Equal length alone does not prove it: a surrogate pair can keep its two units when
        // lowered and still be one code point.
        const bool one_unit_each = lowered.size() == original.size() &&
                                   std::ranges::none_of(original, [](QChar unit) { return unit.isSurrogate(); });
        found = forms_.insert_or_assign(id, Forms{text, std::move(original), std::move(lowered), one_unit_each})
                    .first;
    }
    const Forms& forms = found->second;
    if (!forms.one_unit_each) {
        found_ = find_lowered_query_ranges(forms.original, forms.lowered, lowered_query);
        return found_;
    }
    // The common text, searched without counting code points or allocating per text.
    found_.clear();
    if (lowered_query.isEmpty()) return found_;
    for (qsizetype from = 0;;) {
        const qsizetype at = forms.lowered.indexOf(lowered_query, from, Qt::CaseSensitive);
        if (at < 0) break;
        // Matches do not overlap: "aa" in "aaaa" gives [0, 2) and [2, 4).
        from = at + lowered_query.size();
        found_.push_back({at, from});
    }
    return found_;
}

void LoweredTexts::keep_for(std::size_t texts) {
    // For 100 texts, the forms are dropped once more than 264 are kept.
    if (forms_.size() > 2 * texts + 64) forms_.clear();
    forms_.reserve(texts);
}

}  // namespace tindrel::ui
