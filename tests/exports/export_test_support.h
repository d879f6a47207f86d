#pragma once

// What the exporters' tests share: a real store to fill, the local zone pinned, and the real
// readers that read exported files back.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/records.h"
#include "store/transcript_repository.h"
#include "support/local_zone.h"
#include "support/temp_dir.h"

namespace tindrel::testing {

// 2024-03-05 12:34:56 UTC; 15:34:56 in the tests' zone.
inline constexpr double SAMPLE_TIME = 1709642096.0;

// A dialog in a real store in a temporary folder; local time three hours east of UTC.
class StoredDialog {
public:
    explicit StoredDialog(std::string_view title = "Созвон с заказчиком");

    // Stores one line; a remote line with a name gets a named speaker of its own.
    void add(core::Source source, double started_at, std::string_view text,
             std::optional<std::string> speaker_name = std::nullopt);
    core::DialogSummaryResult add_summary(std::string_view text, std::string_view model_label = "Qwen3 4B",
                                          std::int64_t source_count = 12, double completed_at = SAMPLE_TIME);

    core::DialogSummary dialog();
    std::vector<core::Utterance> utterances();
    const std::filesystem::path& folder() const { return folder_.path(); }
    std::filesystem::path out() const { return folder_ / "out"; }

private:
    LocalZone zone_{"XYZ-3"};
    TempDir folder_;
    store::TranscriptRepository repository_;
    std::int64_t dialog_id_ = 0;
    std::map<std::string, std::int64_t> speakers_;
};

// The JSON tests/exports/read_export.py prints for the reader and the file.
nlohmann::json read_export(std::string_view reader, const std::filesystem::path& path);

// Whether the format's reader finds every one of the lines in the file, in order (blanks aside).
bool reads_back_completely(std::string_view export_format, const std::filesystem::path& path,
                           const std::vector<std::string>& lines);

// pdftotext's plain text of the file.
std::string pdf_text(const std::filesystem::path& path);
// pdfinfo's fields ("Pages", "Page size", ...).
std::map<std::string, std::string> pdf_info(const std::filesystem::path& path);

struct PdfFont {
    std::string name;  // without the subset prefix "ABCDEF+"
    bool embedded = false;
};
std::vector<PdfFont> pdf_fonts(const std::filesystem::path& path);

// The names in the folder; empty when it does not exist.
std::vector<std::string> files_in(const std::filesystem::path& folder);

}  // namespace tindrel::testing
