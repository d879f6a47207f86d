#pragma once

// Fixed values of the main window that several of its parts read.

#include <cstddef>
#include <string_view>

namespace tindrel::ui {

// The chunked attributed mode of an import is offered only for the Parakeet model while this is off.
inline constexpr bool ATTRIBUTED_CHUNKS_ENABLED = false;
// A stopped live recording whose drain makes no progress for this long is given up.
inline constexpr int LIVE_DRAIN_STALL_TIMEOUT_MS = 180'000;
// How many finished job ids the window remembers, so that their late results are dropped.
inline constexpr std::size_t TERMINAL_PROCESSING_JOB_HISTORY = 4096;

// The window's own popups.
inline constexpr int POPUP_MIN_WIDTH = 540;
inline constexpr std::string_view POPUP_MESSAGE_STYLE =
    "QLabel{min-width: 360px; max-width: 560px;} QPushButton{min-width: 96px; padding: 8px 14px;}";

// Pixels and milliseconds of the window's shell.
inline constexpr int INITIAL_WINDOW_WIDTH = 900;
inline constexpr int INITIAL_WINDOW_HEIGHT = 720;
inline constexpr int PROCESSING_DRAIN_INTERVAL_MS = 150;
inline constexpr int ACTIVITY_REFRESH_INTERVAL_MS = 250;
inline constexpr int MODEL_LOAD_STATUS_INTERVAL_MS = 1000;
inline constexpr int SIDEBAR_WIDTH_SAVE_DELAY_MS = 250;

// Thread pools the window owns, and the first part of their threads' names.
inline constexpr int SUMMARY_POOL_THREADS = 1;
inline constexpr int CLOUD_POOL_THREADS = 4;
inline constexpr int MODEL_INSTALL_POOL_THREADS = 1;
inline constexpr std::string_view SUMMARY_POOL_THREAD_PREFIX = "tindrel-summary";
inline constexpr std::string_view CLOUD_POOL_THREAD_PREFIX = "tindrel-cloud";
inline constexpr std::string_view MODEL_INSTALL_POOL_THREAD_PREFIX = "parakeet-install";

}  // namespace tindrel::ui
