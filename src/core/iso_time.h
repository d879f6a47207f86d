#pragma once

// ISO 8601 date and time texts: the UTC form the program writes ("2024-05-01T10:00:00Z",
// "2024-05-01T10:00:00.500000Z") and the forms it reads from peers and files.

#include <optional>
#include <string>
#include <string_view>

namespace tindrel::core {

// Seconds since the epoch as "YYYY-MM-DDTHH:MM:SS", a full stop and six digits of microseconds
// only when they are not zero, then "Z". The seconds are rounded to the nearest microsecond,
// halves to even. Throws std::invalid_argument "Timestamp must be finite" for a value that is not
// finite, and "Timestamp is out of range" outside the years 1 to 9999.
std::string utc_timestamp_text(double seconds);

// A date and time as written, with its UTC offset when it names one.
struct IsoDateTime {
    int year = 1;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int microsecond = 0;
    std::optional<double> offset_seconds{};  // east of UTC; absent for a time without offset
};

// "YYYY-MM-DD" or "YYYYMMDD", optionally followed by "T", "t" or a blank and a time "HH",
// "HH:MM", "HH:MM:SS" or "HHMM", "HHMMSS", with an optional fraction of the second ("." or ","
// and digits, those beyond the sixth cut off) and an optional offset ("Z", "z", or a sign and
// "HH", "HH:MM", "HHMM" or "HH:MM:SS[.ffffff]", less than a day). Absent for anything else, and
// for dates and times that do not exist (31 April, hour 24).
std::optional<IsoDateTime> parse_iso_datetime(std::string_view text);

// Seconds since the epoch of a date and time that has an offset (absent without one).
std::optional<double> epoch_seconds(const IsoDateTime& value);

// Seconds since the epoch of a date and time read with its offset, or, without one, in the
// computer's local time zone. Absent when the local time cannot be converted.
std::optional<double> epoch_seconds_or_local(const IsoDateTime& value);

}  // namespace tindrel::core
