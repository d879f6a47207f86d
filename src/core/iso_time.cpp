/*
 * Converts between seconds since the epoch and ISO 8601 texts with its own calendar arithmetic,
 * turning to the C library only for times in the local zone. Reading works on a view that small
 * helpers shorten from the front as they accept characters, so what is left tells the next step
 * where it stands. The helpers check the shape of the text; the ranges are checked by their
 * callers before any value is used. Writing splits off the microseconds first, then the day, then
 * the time of day.
 */
#include "core/iso_time.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace tindrel::core {

namespace {

constexpr long long SECONDS_PER_DAY = 86400;
constexpr long long MICROSECONDS = 1'000'000;
// 0001-01-01T00:00:00Z and 10000-01-01T00:00:00Z, in seconds since the epoch.
constexpr double EARLIEST_SECONDS = -62135596800.0;
constexpr double END_SECONDS = 253402300800.0;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
long long days_from_civil(long long year, unsigned month, unsigned day) {
    // The year is counted from March, so a leap day falls at its end and the month lengths before
    // it stay regular. January and February belong to the year before: 1970-01-01 is handled as
    // day 306 of 1969.
    year -= month <= 2 ? 1 : 0;
    // Division truncates toward zero, so negative years are shifted first to round down to their
    // 400-year era.
    const long long era = (year >= 0 ? year : year - 399) / 400;
    const auto year_of_era = static_cast<unsigned>(year - era * 400);
    // The fraction gives the days before a month counted from March: 0 for March, 31 for April, 61
    // for May.
    const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
    // 1970-01-01 this is 4 * 146097 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<long long>(day_of_era) - 719468;
}

struct CivilDate {
    long long year;
    unsigned month;
    unsigned day;
};

// The inverse of days_from_civil(), with the same eras and years counted from March.
CivilDate civil_from_days(long long days) {
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const auto day_of_era = static_cast<unsigned>(days - era * 146097);
    // The leap days are taken out before dividing by 365. Day 1460, the leap day that ends the
    // fourth year, gives 1459 / 365 = 3; without the correction it would fall into year 4.
    const unsigned year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const unsigned shifted_month = (5 * day_of_year + 2) / 153;
    const unsigned day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
    const unsigned month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
    return {static_cast<long long>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

bool is_leap(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int days_in_month(int year, int month) {
    static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month indexes the table, so it must be 1 to 12 already.
    return month == 2 && is_leap(year) ? 29 : DAYS[month - 1];
}

// Reads a run of exactly `count` digits.
bool digits(std::string_view& text, std::size_t count, int& value) {
    // On failure the text is not shortened, but value may already hold part of the number, so
    // callers must drop it.
    if (text.size() < count) return false;
    value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    text.remove_prefix(count);
    return true;
}

bool take(std::string_view& text, char c) {
    if (text.empty() || text.front() != c) return false;
    text.remove_prefix(1);
    return true;
}

// "HH", "HH:MM", "HH:MM:SS" or "HHMM", "HHMMSS"; then an optional fraction.
bool read_clock(std::string_view& text, int& hour, int& minute, int& second, int& microsecond) {
    if (!digits(text, 2, hour)) return false;
    // The clock may end after the hour or the minute; the parts not given keep the zeros the
    // caller set.
    if (text.empty() || text.front() == '+' || text.front() == '-' || text.front() == 'Z' ||
        text.front() == 'z')
        return true;
    // The first colon decides for the rest: "10:0000" and "1000:00" are both refused.
    const bool extended = take(text, ':');
    if (!digits(text, 2, minute)) return false;
    if (text.empty() || text.front() == '+' || text.front() == '-' || text.front() == 'Z' ||
        text.front() == 'z')
        return true;
    if (extended && !take(text, ':')) return false;
    if (!digits(text, 2, second)) return false;
    if (!text.empty() && (text.front() == '.' || text.front() == ',')) {
        text.remove_prefix(1);
        std::size_t count = 0;
        int scale = 100000;
        while (!text.empty() && text.front() >= '0' && text.front() <= '9') {
            // The first digit counts 100000 microseconds, so ".5" gives 500000. Digits after the
            // sixth are read but add nothing, which makes ".0000019" one microsecond.
            if (count < 6) {
                microsecond += (text.front() - '0') * scale;
                scale /= 10;
            }
            ++count;
            text.remove_prefix(1);
        }
        // A separator without a digit after it is refused.
        if (count == 0) return false;
    }
    return true;
}

bool read_offset(std::string_view& text, std::optional<double>& offset) {
    // No text left means a time without offset: it is accepted and offset stays absent, which is
    // not the same as 0.
    if (text.empty()) return true;
    if (text == "Z" || text == "z") {
        offset = 0.0;
        text = {};
        return true;
    }
    const char sign = text.front();
    if (sign != '+' && sign != '-') return false;
    text.remove_prefix(1);
    int hour = 0, minute = 0, second = 0, microsecond = 0;
    // The offset shares the clock's reader, which stops at a sign or "Z" without failing; the test
    // for leftover text refuses "+01:00Z".
    if (!read_clock(text, hour, minute, second, microsecond) || !text.empty()) return false;
    if (hour > 23 || minute > 59 || second > 59) return false;
    const double seconds = hour * 3600.0 + minute * 60.0 + second + microsecond / 1e6;
    // "-05:30" gives -(5 * 3600 + 30 * 60) = -19800.
    offset = sign == '-' ? -seconds : seconds;
    return true;
}

double civil_seconds(const IsoDateTime& value) {
    const long long days =
        days_from_civil(value.year, static_cast<unsigned>(value.month), static_cast<unsigned>(value.day));
    const long long seconds =
        days * SECONDS_PER_DAY + value.hour * 3600LL + value.minute * 60LL + value.second;
    return static_cast<double>(seconds) + value.microsecond / 1e6;
}

}  // namespace

std::string utc_timestamp_text(double seconds) {
    if (!std::isfinite(seconds)) throw std::invalid_argument("Timestamp must be finite");
    if (seconds < EARLIEST_SECONDS || seconds >= END_SECONDS)
        throw std::invalid_argument("Timestamp is out of range");
    // Whole seconds and the rounded microseconds of the rest, carried over as whole seconds.
    double whole = 0.0;
    // modf() cuts toward zero, so a negative time has a negative fraction. For -0.25 the fraction
    // becomes -250000, then 750000 with whole at -1, and the text is 1969-12-31T23:59:59.750000Z.
    double fraction = std::modf(seconds, &whole) * static_cast<double>(MICROSECONDS);
    fraction = std::nearbyint(fraction);
    // Rounding can fill up the second: 0.9999996 becomes 1000000 microseconds and is carried to
    // second 1.
    if (fraction >= static_cast<double>(MICROSECONDS)) {
        fraction -= static_cast<double>(MICROSECONDS);
        whole += 1.0;
    } else if (fraction < 0) {
        fraction += static_cast<double>(MICROSECONDS);
        whole -= 1.0;
    }
    if (whole < EARLIEST_SECONDS || whole >= END_SECONDS)
        throw std::invalid_argument("Timestamp is out of range");
    const auto total = static_cast<long long>(whole);
    long long days = total / SECONDS_PER_DAY;
    long long rest = total % SECONDS_PER_DAY;
    // The remainder of a negative total is negative; -1 becomes second 86399 of day -1.
    if (rest < 0) {
        rest += SECONDS_PER_DAY;
        --days;
    }
    const CivilDate date = civil_from_days(days);
    const auto microsecond = static_cast<long long>(fraction);
    char text[48];
    int length = std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", date.year,
                               date.month, date.day, rest / 3600, rest / 60 % 60, rest % 60);
    if (microsecond != 0)
        length += std::snprintf(text + length, sizeof text - length, ".%06lld", microsecond);
    std::snprintf(text + length, sizeof text - length, "Z");
    return text;
}

std::optional<IsoDateTime> parse_iso_datetime(std::string_view text) {
    IsoDateTime value;
    // Looked up before any digit is consumed; both dashes must then be there or both missing. The
    // time chooses its own form, so "2024-05-01T1000" is read.
    const bool extended = text.size() >= 5 && text[4] == '-';
    if (!digits(text, 4, value.year)) return std::nullopt;
    if (extended && !take(text, '-')) return std::nullopt;
    if (!digits(text, 2, value.month)) return std::nullopt;
    if (extended && !take(text, '-')) return std::nullopt;
    if (!digits(text, 2, value.day)) return std::nullopt;
    // The month is checked here because days_in_month() on the next line relies on it.
    if (value.year < 1 || value.month < 1 || value.month > 12) return std::nullopt;
    if (value.day < 1 || value.day > days_in_month(value.year, value.month)) return std::nullopt;
    if (!text.empty()) {
        const char separator = text.front();
        if (separator != 'T' && separator != 't' && separator != ' ') return std::nullopt;
        text.remove_prefix(1);
        if (!read_clock(text, value.hour, value.minute, value.second, value.microsecond)) return std::nullopt;
        // read_clock() accepts any two digits, so the ranges are checked here; a leap second
        // written as 60 is refused.
        if (value.hour > 23 || value.minute > 59 || value.second > 59) return std::nullopt;
        if (!read_offset(text, value.offset_seconds)) return std::nullopt;
    }
    return value;
}

std::optional<double> epoch_seconds(const IsoDateTime& value) {
    if (!value.offset_seconds) return std::nullopt;
    // East is positive, so the offset is subtracted: 10:00 at +02:00 is 08:00 UTC.
    return civil_seconds(value) - *value.offset_seconds;
}

std::optional<double> epoch_seconds_or_local(const IsoDateTime& value) {
    if (value.offset_seconds) return epoch_seconds(value);
    std::tm local{};
    local.tm_year = value.year - 1900;
    local.tm_mon = value.month - 1;
    local.tm_mday = value.day;
    local.tm_hour = value.hour;
    local.tm_min = value.minute;
    local.tm_sec = value.second;
    local.tm_isdst = -1;  // whether summer time applies is the zone's to say
    const std::time_t seconds = std::mktime(&local);
    if (seconds == static_cast<std::time_t>(-1) &&
        !(local.tm_year == 69 && local.tm_mon == 11 && local.tm_mday == 31))
        return std::nullopt;
    // The broken-down time holds whole seconds only, so the microseconds are added afterwards.
    return static_cast<double>(seconds) + value.microsecond / 1e6;
}

}  // namespace tindrel::core
