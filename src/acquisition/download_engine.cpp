#include "acquisition/download_engine.h"

#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "acquisition/hub_client.h"
#include "acquisition/internal/target_lock.h"
#include "acquisition/network_environment.h"
#include "acquisition/ranged_download.h"
#include "core/http/http_client.h"
#include "core/logging.h"
#include "core/random_id.h"
#include "core/wall_clock.h"

namespace tindrel::acquisition {

namespace {

namespace fs = std::filesystem;

// Builds the records of one download and hands them to the caller's callback, when there is one.
class Reporter {
public:
    Reporter(const ModelDownloadRequest& request, const ProgressCallback& callback)
        : job_id_(request.job_id), model_kind_(request.model_kind), callback_(callback) {}

    bool active() const { return static_cast<bool>(callback_); }

    void send(ModelDownloadProgress record) const {
        if (!callback_) return;
        record.job_id = job_id_;
        record.model_kind = model_kind_;
        record.updated_at = core::wall_clock_seconds();
        callback_(record);
    }

private:
    std::string job_id_;
    std::string model_kind_;
    const ProgressCallback& callback_;
};

// The route in use; a re-selection on the calling thread changes it while chunk threads report.
class CurrentRoute {
public:
    explicit CurrentRoute(std::string route) : route_(std::move(route)) {}
    std::string get() const {
        std::lock_guard lock(mutex_);
        return route_;
    }
    void set(std::string route) {
        std::lock_guard lock(mutex_);
        route_ = std::move(route);
    }

private:
    mutable std::mutex mutex_;
    std::string route_;
};

ModelDownloadProgress stage_record(std::string_view stage, std::optional<std::string> route,
                                   std::optional<std::string> engine, std::optional<std::string> detail) {
    ModelDownloadProgress record;
    record.stage = std::string(stage);
    record.route = std::move(route);
    record.engine = std::move(engine);
    record.detail = std::move(detail);
    return record;
}

std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) text += (i == 0 ? "" : separator) + parts[i];
    return text;
}

std::string expected_size_text(const ModelDownloadRequest& request) {
    return request.expected_size_bytes ? std::to_string(*request.expected_size_bytes) : "none";
}

std::runtime_error no_model_files(const std::string& repo_id) {
    return std::runtime_error("В " + repo_id + " не найдены файлы модели");
}

core::http::ProxyMode proxy_mode(const std::string& route) {
    return route == ROUTE_DIRECT ? core::http::ProxyMode::direct : core::http::ProxyMode::environment;
}

// The request's own names become paths too, so they are held to the same rule as listed ones.
void check_requested_names(const ModelDownloadRequest& request) {
    for (const auto& name : request.filenames) {
        try {
            repo_path_inside(request.destination, name);
        } catch (const UnsafeRepoPathError&) {
            throw UnsafeRepoPathError("unsafe file name in model download request: " + name);
        }
    }
}

std::optional<std::uintmax_t> readable_size(const fs::path& path) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    if (error) return std::nullopt;
    return size;
}

bool is_file(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

bool is_valid_model_file(const fs::path& path, const ModelDownloadRequest& request) {
    if (!is_file(path)) return false;
    if (!request.expected_size_bytes && !request.expected_sha256) {
        const auto size = readable_size(path);
        return size && *size > 0;
    }
    return check_model_file_integrity(path, request.expected_size_bytes, request.expected_sha256).ok;
}

// An invalid file under a model's name never stays there: a truncated one becomes the partial file
// the ranged download resumes, anything else is moved aside (and kept, for whoever looks into it).
void recover_invalid_final(const ModelDownloadRequest& request, const fs::path& target, bool known_invalid = false) {
    if (!request.single_file() || (!request.expected_size_bytes && !request.expected_sha256)) return;
    if (!is_file(target) || (!known_invalid && is_valid_model_file(target, request))) return;
    const auto size = readable_size(target);
    if (!size) return;
    const auto bytes = static_cast<std::int64_t>(*size);
    const fs::path part = partial_file_path(target);
    if (request.expected_size_bytes && bytes > 0 && bytes < *request.expected_size_bytes && !fs::exists(part)) {
        fs::remove(partial_state_path(target));
        if (fs::is_symlink(target)) {
            fs::copy_file(target, part);
            fs::remove(target);
        } else {
            fs::rename(target, part);
        }
        core::log_quietly(spdlog::level::warn, "preserved truncated managed model for HTTP resume file=" +
                                                   target.string() + " bytes=" + std::to_string(bytes) +
                                                   " expected=" + expected_size_text(request));
        return;
    }
    const fs::path quarantine = sibling_path(target, ".corrupt-" + core::random_uuid_hex().substr(0, 8));
    fs::rename(target, quarantine);
    core::log_quietly(spdlog::level::warn, "quarantined invalid managed model file=" + target.string() +
                                               " quarantine=" + quarantine.string() + " bytes=" +
                                               std::to_string(bytes) + " expected=" + expected_size_text(request));
}


// The repository's paths at the request's revision, over the route, filtered by the request's patterns.
std::vector<std::string> list_model_files(const ModelDownloadRequest& request, const std::string& repo_id,
                                          const std::string& route) {
    configure_huggingface_environment(route, request.profile);
    const HubClient client({.endpoint = request.endpoint, .token = request.token, .proxy = proxy_mode(route)});
    return filter_repo_paths(client.list_repo_files(repo_id, request.revision), request.allow_patterns);
}

std::string probe_file(const ModelDownloadRequest& request) {
    if (request.probe_filename) return *request.probe_filename;
    if (!request.filenames.empty()) return request.filenames.front();
    if (!request.required_files.empty()) return request.required_files.front();
    const auto listed = list_model_files(request, request.repo_id, std::string(ROUTE_PROXY));
    if (listed.empty()) throw no_model_files(request.repo_id);
    return listed.front();
}

RouteSelection choose_route(const ModelDownloadRequest& request) {
    // The probe file is looked for only when a probe will run: listing a repository for a probe
    // that never happens could only fail the download (through a broken proxy, or a missing repository).
    if (request.route_policy == ROUTE_PROXY || request.route_policy == ROUTE_DIRECT) {
        return {.route = request.route_policy, .probes = {}};
    }
    if (request.route_hint) return {.route = *request.route_hint, .probes = {}};
    if (!network_proxy_configured()) return {.route = std::string(ROUTE_DIRECT), .probes = {}};
    return select_network_route(huggingface_resolve_url(request, probe_file(request)), request.route_policy,
                                request.token);
}

// A request without a file name names it by expressions: the best match of the first candidate
// repository that has one.
ModelDownloadRequest resolve_model_file(const ModelDownloadRequest& request, const std::string& route) {
    if (!request.filenames.empty() || request.filename_regexes.empty()) return request;
    std::vector<std::string> failures;
    for (const auto& candidate : request.repo_candidates) {
        std::vector<std::string> paths;
        try {
            paths = list_model_files(request, candidate, route);
        } catch (const std::exception& error) {
            failures.push_back(candidate + ": " + core::http::mask_url_credentials(error.what()));
            continue;
        }
        const auto best = preferred_model_file(paths, request.filename_regexes);
        if (!best) continue;
        ModelDownloadRequest resolved = request;
        resolved.repo_id = candidate;
        resolved.filenames = {*best};
        resolved.allow_patterns.clear();
        core::log_quietly(spdlog::level::info, "model file resolved job_id=" + request.job_id +
                                                   " repo_id=" + candidate + " file=" + *best);
        return resolved;
    }
    throw std::runtime_error("Не удалось найти файл модели в " + joined(request.repo_candidates, ", ") + ": " +
                             (failures.empty() ? std::string("подходящие файлы не найдены") : joined(failures, "; ")));
}

ModelDownloadResult download_over_http(const ModelDownloadRequest& request, CurrentRoute& route,
                                       const Reporter& reporter, const CancelEvent& cancel_event) {
    const std::vector<std::string> files =
        request.filenames.empty() ? list_model_files(request, request.repo_id, route.get()) : request.filenames;
    if (files.empty()) throw no_model_files(request.repo_id);
    const std::size_t count = files.size();
    bool resumed = false;
    std::optional<std::string> sha256;
    fs::path single_path;
    for (std::size_t i = 0; i < count; ++i) {
        check_cancelled(cancel_event);
        const fs::path target = repo_path_inside(request.destination, files[i]);
        single_path = target;
        if (target.has_parent_path()) fs::create_directories(target.parent_path());
        // Another download of this very file (another process, or the window's while a preload
        // runs) finishes first; what it left is then checked like any file found on disk.
        const internal::TargetLock lock(target, cancel_event);
        if (count != 1) {
            const auto size = is_file(target) ? readable_size(target) : std::nullopt;
            if (size && *size > 0) continue;
        } else {
            if (is_valid_model_file(target, request)) continue;
            recover_invalid_final(request, target, true);
        }
        const std::string url = huggingface_resolve_url(request, files[i]);
        RangedDownloadOptions options;
        options.token = request.token;
        options.route = route.get();
        options.profile = request.profile;
        if (count == 1) {
            options.expected_sha256 = request.expected_sha256;
            options.expected_size_bytes = request.expected_size_bytes;
        }
        options.cancel_event = cancel_event;
        if (reporter.active()) {
            const std::string detail =
                "HTTP Range " + std::to_string(i + 1) + "/" + std::to_string(count) + " · " + files[i];
            options.progress = [&reporter, &route, detail](std::int64_t downloaded, std::int64_t total,
                                                           std::optional<double> speed, std::optional<double> eta,
                                                           int retry_count, std::int64_t resumed_bytes) {
                ModelDownloadProgress record = stage_record("downloading", route.get(), std::string(ENGINE_HTTP), detail);
                record.downloaded_bytes = downloaded;
                record.total_bytes = total;
                record.speed_bps = speed;
                record.eta_seconds = eta;
                record.retry_count = retry_count;
                record.resumed_bytes = resumed_bytes;
                reporter.send(std::move(record));
            };
        }
        if (request.route_policy == ROUTE_AUTO) {
            options.route_reselector = [&request, &route, &reporter, url] {
                RouteSelection selection = select_network_route(url, std::string(ROUTE_AUTO), request.token);
                route.set(selection.route);
                ModelDownloadProgress record =
                    stage_record("checking", selection.route, std::string(ENGINE_HTTP),
                                 "Повторная проверка сети · " + route_detail_text(selection.route, selection.probes));
                record.retry_count = 3;
                reporter.send(std::move(record));
                return selection.route;
            };
        }
        const RangedDownloadResult outcome = resumable_http_download(url, target, options);
        resumed = resumed || outcome.resumed;
        if (outcome.sha256) sha256 = outcome.sha256;
    }
    ModelDownloadProgress done = stage_record("downloaded", route.get(), std::string(ENGINE_HTTP), "Модель скачана и проверена");
    done.downloaded_bytes = 1;
    done.total_bytes = 1;
    done.resumed_bytes = resumed ? 1 : 0;
    reporter.send(std::move(done));
    return {.job_id = request.job_id,
            .path = count == 1 ? single_path.string() : request.destination,
            .route = route.get(),
            .engine = std::string(ENGINE_HTTP),
            .resumed = resumed,
            .sha256 = sha256};
}

ModelDownloadResult cached_result(const ModelDownloadRequest& request, const Reporter& reporter, std::string path) {
    ModelDownloadProgress record = stage_record("cached", std::nullopt, std::nullopt, "Модель уже есть в локальном кэше");
    record.downloaded_bytes = 1;
    record.total_bytes = 1;
    reporter.send(std::move(record));
    core::log_quietly(spdlog::level::info, "model download answered from disk job_id=" + request.job_id +
                                               " path=" + path);
    return {.job_id = request.job_id, .path = std::move(path), .route = "cache",
            .engine = std::string(ENGINE_CACHE), .resumed = false, .sha256 = std::nullopt};
}

ModelDownloadResult run_download(ModelDownloadRequest request, const Reporter& reporter,
                                 const CancelEvent& cancel_event) {
    check_requested_names(request);
    fs::create_directories(request.destination);

    if (request.single_file()) {
        const fs::path target = repo_path_inside(request.destination, request.filenames.front());
        if (is_valid_model_file(target, request)) return cached_result(request, reporter, target.string());
        recover_invalid_final(request, target, true);
    } else if (!request.required_files.empty() && holds_required_files(request.destination, request.required_files)) {
        return cached_result(request, reporter, request.destination);
    }

    const RouteSelection selection = choose_route(request);
    ModelDownloadProgress checking =
        stage_record("checking", selection.route, std::nullopt, route_detail_text(selection.route, selection.probes));
    checking.downloaded_bytes = 0;
    reporter.send(std::move(checking));
    check_cancelled(cancel_event);

    request = resolve_model_file(request, selection.route);
    if (request.single_file()) recover_invalid_final(request, repo_path_inside(request.destination, request.filenames.front()));

    // The hub client moves files only as plain bodies (no chunked transfer), so ranged HTTP is the one engine.
    static_assert(!HubClient::has_chunked_transfer());
    CurrentRoute route(selection.route);
    ModelDownloadResult result = download_over_http(request, route, reporter, cancel_event);
    core::log_quietly(spdlog::level::info, "model download finished job_id=" + request.job_id + " repo_id=" +
                                               request.repo_id + " route=" + result.route + " engine=" +
                                               result.engine + " resumed=" + (result.resumed ? "true" : "false"));
    return result;
}

std::string without_token(std::string text, const std::optional<std::string>& token) {
    if (!token || token->empty()) return text;
    for (std::size_t at = text.find(*token); at != std::string::npos; at = text.find(*token, at + 3)) {
        text.replace(at, token->size(), "***");
    }
    return text;
}

// Errors from below should never hold the token; should one ever do, it is cut out here.
[[noreturn]] void rethrow_without_token(const std::exception& error, const ModelDownloadRequest& request) {
    const std::string text = without_token(error.what(), request.token);
    core::log_quietly(spdlog::level::warn, "model download failed job_id=" + request.job_id + " repo_id=" +
                                               request.repo_id + ": " + core::http::mask_url_credentials(text));
    if (text == error.what()) throw;
    throw std::runtime_error(text);
}

}  // namespace

bool holds_required_files(const fs::path& destination, const std::vector<std::string>& required_files) {
    std::set<std::string> names;
    std::error_code error;
    for (fs::recursive_directory_iterator it(destination, fs::directory_options::skip_permission_denied, error), end;
         !error && it != end; it.increment(error)) {
        std::error_code type_error;
        if (it->is_regular_file(type_error)) names.insert(it->path().filename().string());
    }
    if (error) return false;
    for (const auto& name : required_files) {
        if (!names.contains(name)) return false;
    }
    return true;
}

ModelDownloadResult download_model_request(const ModelDownloadRequest& request, const ProgressCallback& progress,
                                           const CancelEvent& cancel_event, [[maybe_unused]] bool force_http) {
    const ModelDownloadRequest normal = request.normalized();
    const Reporter reporter(normal, progress);
    core::log_quietly(spdlog::level::info, "model download started job_id=" + normal.job_id + " kind=" +
                                               normal.model_kind + " repo_id=" + normal.repo_id + " endpoint=" +
                                               core::http::mask_url_credentials(normal.endpoint) +
                                               " route_policy=" + normal.route_policy);
    try {
        return run_download(normal, reporter, cancel_event);
    } catch (const DownloadCancelled&) {
        throw;
    } catch (const std::exception& error) {
        rethrow_without_token(error, normal);
    }
}

}  // namespace tindrel::acquisition
