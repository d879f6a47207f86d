#pragma once

// Times of the store (seconds since the epoch) as the user's local clock shows them.

#include <string>

namespace tindrel::core {

// `seconds` in local time through a strftime format ("%d.%m %H:%M"); the fraction of a second is
// dropped towards the past, so 12:59:59.9 still shows 12:59.
std::string local_time_text(double seconds, const char* format);

// The current time, the same way.
std::string local_time_now_text(const char* format);

}  // namespace tindrel::core
