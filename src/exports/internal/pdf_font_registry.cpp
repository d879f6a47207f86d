#include "exports/internal/pdf_font_registry.h"

#include <QFileInfo>
#include <QFontDatabase>
#include <QStringList>

#include <map>
#include <mutex>
#include <string>

namespace tindrel::exports::internal {

namespace {

constexpr const char* FALLBACK_FAMILY = "Helvetica";

// The family of a file already loaded, so that repeated exports do not add it again. A file
// that failed is tried again next time: it may have been mended since.
std::optional<QString> loaded_family(const std::filesystem::path& file) {
    static std::mutex mutex;
    static std::map<std::string, QString> families;
    const std::lock_guard lock(mutex);
    if (const auto found = families.find(file.string()); found != families.end()) return found->second;
    const QString path = QString::fromStdString(file.string());
    if (!QFileInfo(path).isFile()) return std::nullopt;
    const int id = QFontDatabase::addApplicationFont(path);
    if (id < 0) return std::nullopt;
    const QStringList loaded = QFontDatabase::applicationFontFamilies(id);
    if (loaded.isEmpty()) {
        QFontDatabase::removeApplicationFont(id);
        return std::nullopt;
    }
    families.emplace(file.string(), loaded.front());
    return loaded.front();
}

}  // namespace

QString register_pdf_font(const PdfFontFiles& fonts) {
    for (const auto& file : fonts) {
        if (auto family = loaded_family(file)) return *family;
    }
    return QString::fromLatin1(FALLBACK_FAMILY);
}

}  // namespace tindrel::exports::internal
