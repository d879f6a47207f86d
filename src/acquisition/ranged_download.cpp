#include "acquisition/ranged_download.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <thread>

#include "acquisition/internal/ranged_file.h"
#include "acquisition/internal/ranged_http.h"
#include "acquisition/internal/ranged_pass.h"
#include "acquisition/internal/ranged_progress.h"
#include "acquisition/internal/ranged_state.h"
#include "core/digest.h"
#include "core/logging.h"
#include "core/text.h"
#include "core/wall_clock.h"

namespace tindrel::acquisition {

namespace fs = std::filesystem;
namespace http = core::http;

namespace {

constexpr std::chrono::milliseconds SLEEP_SLICE{100};

// The chunks a download starts with: a matching state's list (those the partial file can hold);
// without state, the chunks wholly inside a partial file that is shorter than the remote file but
// not empty (a truncated final file moved aside); otherwise none.
std::vector<std::int64_t> chunks_already_written(const std::optional<PartialState>& state,
                                                 const fs::path& part, const RemoteFileInfo& remote,
                                                 std::int64_t chunk_size) {
    std::error_code error;
    const auto part_size = static_cast<std::int64_t>(fs::file_size(part, error));
    if (error) return {};
    const std::int64_t chunks = chunk_count(remote.total_size, chunk_size);
    const auto inside_part = [&](std::int64_t index) {
        return chunk_range(index, remote.total_size, chunk_size).last < part_size;
    };
    std::vector<std::int64_t> written;
    if (state) {
        for (const std::int64_t index : state->completed) {
            if (index < chunks && inside_part(index)) written.push_back(index);
        }
    } else if (part_size > 0 && part_size < remote.total_size) {
        for (std::int64_t index = 0; index < chunks && inside_part(index); ++index) written.push_back(index);
    }
    return written;
}

// The back-off between passes; the default wait ends early once the cancel event is set (the
// next pass then raises the cancellation).
void pause_between_passes(const RangedDownloadOptions& options, std::chrono::duration<double> pause) {
    if (options.sleep) {
        options.sleep(pause);
        return;
    }
    const auto until = std::chrono::steady_clock::now() + pause;
    while (std::chrono::steady_clock::now() < until) {
        if (options.cancel_event && options.cancel_event()) return;
        std::this_thread::sleep_for(
            std::min<std::chrono::duration<double>>(SLEEP_SLICE, until - std::chrono::steady_clock::now()));
    }
}

// The re-selector's answer, when it gives one of the two routes; its failures are logged and
// the route stays.
std::optional<std::string> reselected_route(const RouteReselector& reselector) {
    try {
        std::string route = reselector();
        if (route == ROUTE_PROXY || route == ROUTE_DIRECT) return route;
    } catch (const core::CancelledError&) {
        throw;
    } catch (...) {
        core::log_quietly(spdlog::level::err,
                          "failed to re-test model download route\n" +
                              http::mask_url_credentials(core::exception_trace(std::current_exception())));
    }
    return std::nullopt;
}

}  // namespace

RangedDownloadResult resumable_http_download(const std::string& url, const fs::path& destination,
                                             const RangedDownloadOptions& options) {
    const auto started = std::chrono::steady_clock::now();
    if (options.chunk_size <= 0)
        throw std::invalid_argument("the chunk size of a ranged download must be positive");
    const std::string name = destination.filename().string();
    if (destination.has_parent_path()) fs::create_directories(destination.parent_path());

    const RemoteFileInfo remote = remote_file_info(url, options.token, options.route);
    if (options.expected_size_bytes && *options.expected_size_bytes != remote.total_size) {
        throw std::runtime_error("Размер файла модели на сервере не совпадает с зафиксированным: " +
                                 std::to_string(remote.total_size) +
                                 " != " + std::to_string(*options.expected_size_bytes) + ".");
    }
    const std::optional<std::string> digest =
        options.expected_sha256 ? options.expected_sha256 : remote.sha256;

    const fs::path part_path = partial_file_path(destination);
    std::optional<PartialState> state = load_partial_state(destination);
    if (state && !internal::partial_state_matches(*state, remote, options.chunk_size)) {
        internal::remove_partial_files(destination);
        state.reset();
    }
    internal::RangeTracker tracker(options.progress, remote.total_size, options.chunk_size,
                                   chunks_already_written(state, part_path, remote, options.chunk_size),
                                   started);

    const internal::PartialFile part(part_path, remote.total_size);
    PartialState record;
    record.chunk_size = options.chunk_size;
    record.etag = remote.etag;
    record.sha256 = remote.sha256;
    record.total_size = remote.total_size;
    // The data of every chunk the new state claims is on disk before the state replaces the old one.
    const auto save_state = [&] {
        record.completed = tracker.completed();
        record.updated_at = core::wall_clock_seconds();
        part.sync_data();
        internal::write_partial_state(destination, record);
    };
    save_state();

    int concurrency = PROFILE_CONCURRENCY(options.profile);
    int retry_count = 0;
    std::string route = options.route;
    std::vector<std::int64_t> pending = tracker.not_completed();
    std::mutex file_lock;
    const internal::PassHandlers handlers{
        .completed =
            [&](std::int64_t index) {
                tracker.chunk_completed(index);
                save_state();
                tracker.emit(true);
            },
        .failed =
            [&](std::int64_t index, const std::string& error) {
                core::log_quietly(spdlog::level::warn, "model range download failed file=" + name +
                                                           " chunk=" + std::to_string(index) +
                                                           " concurrency=" + std::to_string(concurrency) +
                                                           " error=" + http::mask_url_credentials(error));
            },
    };
    for (;;) {
        check_cancelled(options.cancel_event);
        if (pending.empty()) break;
        const http::HttpClient client;
        const internal::ChunkSource source{
            .client = client,
            .url = url,
            .token = options.token,
            .proxy = internal::proxy_mode_for(route),
            .timeouts = {.connect = std::chrono::seconds(15), .read = options.chunk_read_timeout},
            .remote = remote,
            .chunk_size = options.chunk_size,
            .file_name = name,
            .cancel_event = options.cancel_event,
            .part_path = part_path,
            .file_lock = file_lock,
            .tracker = tracker,
        };
        const std::vector<std::int64_t> failed = internal::run_pass(source, pending, concurrency, handlers);
        if (failed.empty()) break;

        tracker.set_retry_count(++retry_count);
        if (retry_count >= MAX_DOWNLOAD_ATTEMPTS) {
            throw std::runtime_error("Не удалось скачать " + std::to_string(failed.size()) + " блоков " +
                                     name + "; прогресс сохранён.");
        }
        concurrency = std::max(1, concurrency / 2);
        if (retry_count == 3 && options.route_reselector) {
            if (auto answer = reselected_route(options.route_reselector)) route = std::move(*answer);
        }
        pending = tracker.not_completed();
        tracker.emit(true);
        pause_between_passes(options,
                             std::chrono::duration<double>(std::min(8.0, std::exp2(retry_count - 1))));
    }

    tracker.emit(true);
    std::error_code size_error;
    if (static_cast<std::int64_t>(fs::file_size(part_path, size_error)) != remote.total_size || size_error) {
        throw std::runtime_error("Размер скачанной модели не совпадает с размером на сервере.");
    }
    std::optional<std::string> computed;
    if (digest) {
        computed = core::sha256_file_hex(part_path);
        if (*computed != core::ascii_lower(*digest)) {
            internal::remove_partial_files(destination);
            throw std::runtime_error("SHA-256 скачанной модели не совпадает; повреждённый partial удалён.");
        }
    }
    part.sync_data();
    fs::rename(part_path, destination);
    fs::remove(partial_state_path(destination));
    internal::sync_folder(destination.parent_path());
    return RangedDownloadResult{.resumed = tracker.resumed_bytes() > 0, .sha256 = computed};
}

}  // namespace tindrel::acquisition
