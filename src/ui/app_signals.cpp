/*
 * Constructs and names the hub; Qt's moc generates the signal bodies.
 */
#include "ui/app_signals.h"

namespace tindrel::ui {

AppSignals::AppSignals(QObject* parent) : QObject(parent) {
    setObjectName("appSignals");
}

}  // namespace tindrel::ui
