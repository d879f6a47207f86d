#pragma once

// The import bar's value: the share of the import's files done, weighted by their durations
// while a file is under way, rounded halves to even and never above 99 before the import ends.

#include <cstdint>
#include <optional>

namespace tindrel::ui {

// The highest value the bar shows before the import has finished.
inline constexpr int MEDIA_IMPORT_BAR_RUNNING_MAX = 99;

// A file's weight: its duration in seconds, at least 1 (1 when unknown).
double media_item_weight(std::optional<double> duration_seconds);

// round(done / total x 100) within 0..99; 0 without files.
int media_import_bar_value(std::int64_t done_files, std::int64_t total_files);

// Where the import stands when a progress event of a file arrives.
struct MediaImportBarStanding {
    std::int64_t done_files = 0;
    std::int64_t total_files = 0;
    double completed_weight = 0.0;
    double total_weight = 0.0;
    // The weight of the event's file, when the event belongs to a file of the import.
    std::optional<double> file_weight;
};

// With a file and a positive total weight: round((completed + file weight x fraction) / total x
// 100); otherwise round((done + fraction within 0..1) / files x 100); either within 0..99.
int media_import_bar_value(const MediaImportBarStanding& standing, double file_fraction);

}  // namespace tindrel::ui
