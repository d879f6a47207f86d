/*
 * Reduces level reports to one bar value and one text in three steps: keep the fresh reports of
 * the source, fold them into maxima and flags, then pick the text by priority (waiting, voice,
 * level, silence). No state is kept between calls.
 */
#include "ui/processing/meter_reading.h"

#include <algorithm>
#include <vector>

#include "core/constants.h"
#include "core/numbers.h"

namespace tindrel::ui {

namespace {

// A share as a whole percentage; a level report that is not a number shows as 0.
long long percent(double share) {
    // A share of 0.125 gives 12.5 and shows as 12.
    return core::try_round_half_even(share * 100.0).value_or(0);
}

}  // namespace

MeterReading meter_reading(const ActivityByDevice& activity, core::Source source, std::string_view label,
                           bool listening, double now) {
    const std::string prefix = std::string(label) + ": ";
    std::vector<const core::ActivityUpdate*> fresh;
    for (const auto& [key, update] : activity) {
        // A report exactly ACTIVITY_IDLE_SECONDS old still counts. The pointers refer into
        // `activity`, which stays unchanged during the call.
        if (key.first == source && now - update.updated_at <= core::ACTIVITY_IDLE_SECONDS) fresh.push_back(&update);
    }
    if (!listening || fresh.empty()) return {0, prefix + "ожидание"};

    double probability = fresh.front()->speech_probability;
    double level = fresh.front()->rms_level;
    bool voiced = false;
    bool open_segment = false;
    int silence = 0;
    for (const core::ActivityUpdate* update : fresh) {
        probability = std::max(probability, update->speech_probability);
        level = std::max(level, update->rms_level);
        voiced = voiced || update->is_voice;
        if (update->recording) {
            // The first recording report replaces the initial 0 and later ones can only raise it:
            // 30 then 55 gives 55.
            silence = open_segment ? std::max(silence, update->progress_percent()) : update->progress_percent();
            open_segment = true;
        }
    }
    const std::string speech = std::to_string(percent(probability));
    if (voiced) return {0, prefix + "голос " + speech + "%"};
    if (!open_segment) {
        const long long shown_level = percent(level);
        // Only the bar is clamped: a level of 1.2 fills it to 100 while the text says 120%.
        return {static_cast<int>(std::clamp<long long>(shown_level, 0, 100)),
                prefix + "уровень " + std::to_string(shown_level) + "% / речь " + speech + "%"};
    }
    return {silence, prefix + "тишина " + std::to_string(silence) + "%"};
}

}  // namespace tindrel::ui
