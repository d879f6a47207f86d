#pragma once

// The texts of the processing bar: the stage labels and the bar's line for the job it shows,
// authored in Russian and translated whole by the caller.

#include <cstdint>
#include <optional>
#include <string>

#include "core/records.h"

namespace tindrel::ui {

// The label of a stage on the processing and import bars.
std::string stage_label(core::ProcessingStage stage);

// The import's adaptive worker limit and the count it aims at, shown while importing.
struct ImportWorkers {
    int limit = 1;
    int target = 1;
};

// "Обработка: <stage> <percent>% · <label>[ · <detail>][ · очередь: <n>][ · workers <limit>→<target>]";
// the queue only from 2 on.
std::string processing_bar_text(const core::ProcessingProgress& shown, std::int64_t queue_count,
                                const std::optional<ImportWorkers>& workers);

}  // namespace tindrel::ui
