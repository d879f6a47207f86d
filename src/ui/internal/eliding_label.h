#pragma once

// A one-line label that ends its text in an ellipsis where it has less room than the text needs,
// instead of cutting it off mid-letter. Its text stays whole (the translation walk and the tool
// tip see all of it); only the painting is shortened.

#include <QLabel>
#include <QString>

namespace tindrel::ui::internal {

class ElidingLabel : public QLabel {
public:
    using QLabel::QLabel;

    // What the label paints at its present width: the whole text, or its start and an ellipsis.
    QString shown_text() const;

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace tindrel::ui::internal
