#pragma once

// The Qt and lower-cased forms of the texts the chat search scans again at every keystroke, each
// made once per text, so a keystroke only looks for the query in them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <QString>

#include "ui/chat/search_highlight.h"

namespace tindrel::ui {

class LoweredTexts {
public:
    // The occurrences of the lower-cased query in `text`, as find_query_ranges gives them, until
    // the next call. `id` names the text; a text that changed under its id is converted again.
    const std::vector<TextRange>& find(std::int64_t id, const std::string& text, const QString& lowered_query);

    // Makes room for the forms of `texts` texts, and drops every form kept once they are many more
    // than that (texts that left the view).
    void keep_for(std::size_t texts);

private:
    struct Forms {
        std::string text;
        QString original;
        QString lowered;
        // Each character one UTF-16 unit, lowered to one: offsets in the lowered text are the
        // text's own code points.
        bool one_unit_each = false;
    };
    std::unordered_map<std::int64_t, Forms> forms_;
    // The last answer: a keystroke searches every text of the dialog, and most hold a few matches.
    std::vector<TextRange> found_;
};

}  // namespace tindrel::ui
