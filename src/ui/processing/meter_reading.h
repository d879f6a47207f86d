#pragma once

// What one level meter shows for the latest level reports of its source's devices: the bar's
// value and its authored text (translated whole by the caller).

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/records.h"

namespace tindrel::ui {

// Key of the latest level report of one capture device: its source and device name.
using ActivityKey = std::pair<core::Source, std::optional<std::string>>;
using ActivityByDevice = std::map<ActivityKey, core::ActivityUpdate>;

struct MeterReading {
    int value = 0;
    std::string text;
    bool operator==(const MeterReading&) const = default;
};

// Over the reports of `source` no older than ACTIVITY_IDLE_SECONDS at wall-clock time `now`, the
// loudest or most advanced device: "<label>: ожидание" (not listening, or nothing fresh),
// "<label>: голос P%" (any voiced; value 0), "<label>: уровень L% / речь P%" (no open segment;
// value L limited to 0..100) or "<label>: тишина S%" (the open segments' silence countdown).
// Percentages round halves to even.
MeterReading meter_reading(const ActivityByDevice& activity, core::Source source, std::string_view label,
                           bool listening, double now);

}  // namespace tindrel::ui
