/*
 * Words a Qt message as one line and picks its log level, with no state kept between calls.
 */
#include "selftest/qt_messages.h"

namespace tindrel::selftest {

std::string qt_message_line(const QMessageLogContext& context, const QString& message) {
    // simplified() turns each run of white space into one space, so "a\n  b" becomes "a b" and
    // stays on one line.
    QString text = message.simplified();
    const QLatin1StringView category(context.category != nullptr ? context.category : "");
    if (!category.isEmpty() && category != QLatin1StringView("default")) text = category + QStringLiteral(": ") + text;
    return text.toStdString();
}

spdlog::level::level_enum qt_message_level(QtMsgType type) {
    switch (type) {
        case QtDebugMsg: return spdlog::level::debug;
        case QtInfoMsg: return spdlog::level::info;
        case QtWarningMsg: return spdlog::level::warn;
        case QtCriticalMsg: return spdlog::level::err;
        case QtFatalMsg: return spdlog::level::critical;
    }
    return spdlog::level::warn;
}

}  // namespace tindrel::selftest
