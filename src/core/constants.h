#pragma once

namespace tindrel::core {

inline constexpr const char* APP_NAME = "Tindrel";
inline constexpr const char* APP_ID = "tindrel";

}  // namespace tindrel::core
