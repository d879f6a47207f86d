#include "core/local_time.h"

#include <array>
#include <cmath>
#include <ctime>

namespace tindrel::core {

std::string local_time_text(double seconds, const char* format) {
    // A time no clock can show is shown as the epoch rather than overflowing the conversion.
    const double whole = std::isfinite(seconds) ? std::floor(seconds) : 0.0;
    const auto time = static_cast<std::time_t>(std::fabs(whole) < 1e15 ? whole : 0.0);
    std::tm local{};
    if (localtime_r(&time, &local) == nullptr) return {};
    std::array<char, 64> text{};
    const std::size_t length = std::strftime(text.data(), text.size(), format, &local);
    return std::string(text.data(), length);
}

std::string local_time_now_text(const char* format) {
    return local_time_text(static_cast<double>(std::time(nullptr)), format);
}

}  // namespace tindrel::core
