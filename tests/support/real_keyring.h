#pragma once

// What the tests against the real Secret Service share. They run only under
// TINDREL_KEYRING_TEST=1, which tests/support/run_with_keyring.sh sets inside a private D-Bus
// session with an unlocked gnome-keyring. Header-only: only test programs that link Qt include it.

#include <cstdlib>
#include <string>

#include <QCoreApplication>

namespace tindrel::testing {

inline bool keyring_enabled() {
    const char* value = std::getenv("TINDREL_KEYRING_TEST");
    return value != nullptr && std::string(value) == "1";
}

// The platform store needs a Qt application object in the process; it lives until the end.
inline void ensure_qt_application() {
    static int argc = 1;
    static char name[] = "tindrel_keyring_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
}

}  // namespace tindrel::testing
