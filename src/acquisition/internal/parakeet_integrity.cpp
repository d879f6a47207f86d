#include "acquisition/internal/parakeet_integrity.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <system_error>
#include <tuple>
#include <vector>

#include "acquisition/parakeet_errors.h"
#include "core/digest.h"

namespace tindrel::acquisition::internal {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t CACHE_LIMIT = 128;
constexpr std::size_t HASH_BLOCK_BYTES = 4 * 1024 * 1024;

using CacheKey = std::tuple<std::string, dev_t, ino_t, off_t, long long, long long, std::string>;

struct IntegrityCache {
    std::mutex mutex;
    std::map<CacheKey, std::string> digests;
    std::size_t computed = 0;
};

IntegrityCache& cache() {
    static IntegrityCache instance;
    return instance;
}

long long nanoseconds(const struct timespec& time) {
    return static_cast<long long>(time.tv_sec) * 1'000'000'000LL + time.tv_nsec;
}

bool is_file(const fs::path& path) {
    std::error_code ignored;
    return fs::is_regular_file(path, ignored);
}

// True when `path` is `folder` or lies below it (both absolute, links resolved).
bool lies_inside(const fs::path& path, const fs::path& folder) {
    auto inner = path.begin();
    for (auto outer = folder.begin(); outer != folder.end(); ++outer, ++inner) {
        if (outer->empty() && std::next(outer) == folder.end()) break;  // a trailing separator
        if (inner == path.end() || *inner != *outer) return false;
    }
    return true;
}

fs::path resolved(const fs::path& path) {
    std::error_code error;
    fs::path result = fs::weakly_canonical(fs::absolute(path), error);
    return error ? fs::absolute(path).lexically_normal() : result;
}

// A file that cannot be read has no digest that could match.
std::optional<std::string> readable_digest(const fs::path& path, const std::string& expected) {
    try {
        return verified_sha256(path, expected);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::string verified_sha256(const fs::path& path, const std::string& expected) {
    const fs::path absolute = resolved(path);
    struct stat st {};
    if (::stat(absolute.c_str(), &st) != 0) {
        throw fs::filesystem_error("cannot read the file", absolute,
                                   std::error_code(errno, std::generic_category()));
    }
    const CacheKey key{absolute.string(),       st.st_dev, st.st_ino, st.st_size, nanoseconds(st.st_mtim),
                       nanoseconds(st.st_ctim), expected};
    IntegrityCache& shared = cache();
    {
        const std::lock_guard lock(shared.mutex);
        if (const auto found = shared.digests.find(key); found != shared.digests.end()) return found->second;
    }
    // Hashed without the lock: other files verify meanwhile.
    std::string digest = core::sha256_file_hex(absolute, HASH_BLOCK_BYTES);
    const std::lock_guard lock(shared.mutex);
    ++shared.computed;
    if (shared.digests.size() >= CACHE_LIMIT) shared.digests.clear();
    shared.digests.emplace(key, digest);
    return digest;
}

void clear_integrity_cache() {
    const std::lock_guard lock(cache().mutex);
    cache().digests.clear();
}

std::size_t integrity_digests_computed() {
    const std::lock_guard lock(cache().mutex);
    return cache().computed;
}

nlohmann::json hash_tree(const fs::path& folder) {
    std::vector<std::string> paths;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        // A link counts as the file it leads to, under its own name.
        std::error_code ignored;
        if (fs::is_regular_file(it->path(), ignored)) {
            paths.push_back(it->path().lexically_relative(folder).generic_string());
        }
    }
    std::sort(paths.begin(), paths.end());
    nlohmann::json files = nlohmann::json::object();
    for (const std::string& relative : paths) {
        const fs::path file = folder / relative;
        files[relative] = {{"size", static_cast<std::int64_t>(fs::file_size(file))},
                           {"sha256", core::sha256_file_hex(file, HASH_BLOCK_BYTES)}};
    }
    return files;
}

void verify_file_manifest(const fs::path& folder, const nlohmann::json& files) {
    const fs::path base = resolved(folder);
    for (const auto& [relative, entry] : files.items()) {
        const fs::path file = resolved(base / relative);
        if (!lies_inside(file, base))
            throw ParakeetInstallError("Runtime manifest path escapes its root: " + relative);
        if (!entry.is_object()) throw ParakeetInstallError("Runtime manifest entry is invalid: " + relative);
        if (!is_file(file)) throw ParakeetInstallError("Runtime file is missing: " + relative);
        const auto size = entry.find("size");
        const auto sha256 = entry.find("sha256");
        std::error_code error;
        const auto actual_size = fs::file_size(file, error);
        const bool size_matches = !error && size != entry.end() && size->is_number_integer() &&
                                  size->get<std::int64_t>() == static_cast<std::int64_t>(actual_size);
        const bool digest_matches =
            size_matches && sha256 != entry.end() && sha256->is_string() &&
            readable_digest(file, sha256->get<std::string>()) == sha256->get<std::string>();
        if (!digest_matches)
            throw ParakeetInstallError("Runtime file failed integrity verification: " + relative);
    }
}

void verify_model_file(const fs::path& path, const ModelExpectation& expected) {
    if (!is_file(path)) throw ParakeetInstallError("Parakeet model file is missing: " + path.string());
    if (expected.size) {
        std::error_code error;
        const auto size = fs::file_size(path, error);
        if (error || static_cast<std::int64_t>(size) != *expected.size) {
            throw ParakeetInstallError("Parakeet model size does not match");
        }
    }
    if (expected.sha256 && readable_digest(path, *expected.sha256) != *expected.sha256) {
        throw ParakeetInstallError("Parakeet model SHA-256 does not match");
    }
}

ModelExpectation measure_model_file(const fs::path& path) {
    return {static_cast<std::int64_t>(fs::file_size(path)), verified_sha256(path, std::string())};
}

}  // namespace tindrel::acquisition::internal
