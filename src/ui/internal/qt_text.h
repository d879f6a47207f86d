#pragma once

// UTF-8 texts of the program to Qt's strings and back.

#include <string>
#include <string_view>

#include <QByteArray>
#include <QString>

namespace tindrel::ui::internal {

inline QString qt_text(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

inline std::string std_text(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

}  // namespace tindrel::ui::internal
