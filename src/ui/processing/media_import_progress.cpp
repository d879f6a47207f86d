/*
 * Turns file counts or duration weights into a percentage for the import bar; both overloads end
 * in bar_value, which rounds and caps the result.
 */
#include "ui/processing/media_import_progress.h"

#include <algorithm>
#include <cmath>

#include "core/numbers.h"

namespace tindrel::ui {

namespace {

int bar_value(double share) {
    if (!std::isfinite(share)) return 0;
    const long long rounded = core::round_half_even(std::clamp(share * 100.0, 0.0, 100.0));
    // The cap follows the rounding: a share of 1.0 gives 100, then 99, while 0.125 gives 12.5 and
    // rounds to 12.
    return static_cast<int>(std::clamp<long long>(rounded, 0, MEDIA_IMPORT_BAR_RUNNING_MAX));
}

}  // namespace

double media_item_weight(std::optional<double> duration_seconds) {
    if (!duration_seconds || !std::isfinite(*duration_seconds)) return 1.0;
    return std::max(1.0, *duration_seconds);
}

int media_import_bar_value(std::int64_t done_files, std::int64_t total_files) {
    if (total_files <= 0) return 0;
    return bar_value(static_cast<double>(done_files) / static_cast<double>(total_files));
}

int media_import_bar_value(const MediaImportBarStanding& standing, double file_fraction) {
    if (standing.total_files <= 0) return 0;
    if (standing.file_weight && standing.total_weight > 0.0) {
        // With 60 completed, a file of weight 30 at 0.5 and a total of 120, the share is 75 / 120,
        // or 62.5 percent, shown as 62.
        return bar_value((standing.completed_weight + *standing.file_weight * file_fraction) / standing.total_weight);
    }
    const double fraction = std::isfinite(file_fraction) ? std::clamp(file_fraction, 0.0, 1.0) : 0.0;
    return bar_value((static_cast<double>(standing.done_files) + fraction) / static_cast<double>(standing.total_files));
}

}  // namespace tindrel::ui
