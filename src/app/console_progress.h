#pragma once

// An installation's download progress on standard error, for the person at the terminal who runs
// an install command: a line at each change of stage and, while bytes arrive, at most one a
// second. The JSON report on standard output stays the command's only result.

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "acquisition/download_records.h"

namespace tindrel::app {

// One line for a progress record, e.g. "Parakeet model: downloading 34% (240.1 of 700.0 MB)".
std::string describe_download_progress(std::string_view what, const acquisition::ModelDownloadProgress& progress);

// A thread-safe progress callback that writes the lines to `out`. `now` gives seconds on a
// monotonic clock (the steady clock when empty).
acquisition::ProgressCallback console_download_progress(std::string what, std::ostream& out,
                                                        std::function<double()> now = {});

}  // namespace tindrel::app
