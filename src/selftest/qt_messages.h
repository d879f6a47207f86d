#pragma once

// How the program words and ranks a message Qt gives, in every process that takes Qt's messages
// over.

#include <string>

#include <QString>
#include <QtLogging>

#include <spdlog/common.h>

namespace tindrel::selftest {

// "category: text" on one line; the category is left out when Qt names none.
std::string qt_message_line(const QMessageLogContext& context, const QString& message);

// The level the message is logged at: a critical message is an error, a fatal one critical.
spdlog::level::level_enum qt_message_level(QtMsgType type);

}  // namespace tindrel::selftest
