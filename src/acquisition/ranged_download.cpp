#include "acquisition/ranged_download.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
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
// Cut-off chunks are recorded at most this often (each record first flushes the partial file).
constexpr std::chrono::seconds PARTIAL_STATE_INTERVAL{1};

// A size as the messages about disk space give it.
std::string size_text(std::int64_t bytes) {
    constexpr double MIB = 1024.0 * 1024.0;
    char text[64];
    if (bytes >= (std::int64_t{1} << 30)) {
        std::snprintf(text, sizeof text, "%.1f ГБ", static_cast<double>(bytes) / (MIB * 1024.0));
    } else {
        std::snprintf(text, sizeof text, "%.1f МБ", static_cast<double>(bytes) / MIB);
    }
    return text;
}

std::int64_t free_space_of(const RangedDownloadOptions& options, const fs::path& folder) {
    if (options.free_space) return options.free_space(folder);
    struct statvfs figures {};
    if (::statvfs(folder.empty() ? "." : folder.c_str(), &figures) != 0) {
        throw std::runtime_error("cannot read the free space of " + folder.string());
    }
    const long double bytes = static_cast<long double>(figures.f_bavail) * static_cast<long double>(figures.f_frsize);
    return bytes >= static_cast<long double>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(bytes);
}

// The bytes already on disk of chunks cut off mid-way, as far as the state and the partial file
// vouch for them.
std::map<std::int64_t, std::int64_t> chunks_partly_written(const std::optional<PartialState>& state,
                                                           const fs::path& part, const RemoteFileInfo& remote,
                                                           std::int64_t chunk_size,
                                                           const std::vector<std::int64_t>& completed) {
    std::map<std::int64_t, std::int64_t> partial;
    std::error_code error;
    const auto part_size = static_cast<std::int64_t>(fs::file_size(part, error));
    if (!state || error) return partial;
    const std::int64_t chunks = chunk_count(remote.total_size, chunk_size);
    for (const auto& [index, bytes] : state->partial_chunks) {
        if (index >= chunks || std::binary_search(completed.begin(), completed.end(), index)) continue;
        const ChunkRange range = chunk_range(index, remote.total_size, chunk_size);
        if (bytes < range.length() && range.first + bytes <= part_size) partial[index] = bytes;
    }
    return partial;
}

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

RangedDownloadResult download_pending(const std::string& url, const fs::path& destination,
                                      const RangedDownloadOptions& options, const RemoteFileInfo& remote,
                                      const std::optional<std::string>& digest, internal::RangeTracker& tracker) {
    const std::string name = destination.filename().string();
    const fs::path part_path = partial_file_path(destination);
    const internal::PartialFile part(part_path, remote.total_size);
    PartialState record;
    record.chunk_size = options.chunk_size;
    record.etag = remote.etag;
    record.sha256 = remote.sha256;
    record.total_size = remote.total_size;
    record.last_modified = remote.last_modified;
    auto last_save = std::chrono::steady_clock::now();
    // The data of every chunk the new state claims is on disk before the state replaces the old one.
    const auto save_state = [&] {
        record.completed = tracker.completed();
        record.partial_chunks = tracker.partial_chunks();
        record.updated_at = core::wall_clock_seconds();
        part.sync_data();
        internal::write_partial_state(destination, record);
        last_save = std::chrono::steady_clock::now();
    };
    save_state();
    // Cut-off chunks reach the state while the pass runs, so a killed download loses at most about
    // a second of its bytes.
    const auto save_partial_now_and_then = [&] {
        if (std::chrono::steady_clock::now() - last_save < PARTIAL_STATE_INTERVAL) return;
        if (tracker.partial_chunks() == record.partial_chunks) return;
        save_state();
    };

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
        .tick =
            [&] {
                save_partial_now_and_then();
                tracker.emit_held_back();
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
            .timeouts = {.connect = std::chrono::seconds(15),
                         .read = options.chunk_read_timeout,
                         .floor_bytes_per_second = options.chunk_floor_bytes_per_second,
                         .stall_window = options.chunk_stall_window},
            .remote = remote,
            .chunk_size = options.chunk_size,
            .file_name = name,
            .cancel_event = options.cancel_event,
            .part_path = part_path,
            .file_lock = file_lock,
            .tracker = tracker,
            .min_resume_bytes = options.min_resume_bytes,
            .piece_bytes = std::max<std::size_t>(1, options.piece_bytes),
        };
        const std::int64_t arrived_before = tracker.arrived_bytes();
        std::vector<std::int64_t> failed;
        try {
            failed = internal::run_pass(source, pending, concurrency, handlers);
        } catch (const DownloadCancelled&) {
            // A Stop keeps every byte that arrived: the stopped chunk threads have written what they
            // held, and the state names it before the cancellation goes on (the periodic record
            // may be up to a second behind).
            if (tracker.partial_chunks() != record.partial_chunks) save_state();
            throw;
        }
        if (tracker.partial_chunks() != record.partial_chunks) save_state();
        if (failed.empty() && tracker.not_completed().empty()) break;
        // A pass in which not one byte arrived says nothing about the number of connections (a
        // server that does not answer at all): the next pass runs as wide.
        const bool bytes_arrived = tracker.arrived_bytes() != arrived_before;

        tracker.set_retry_count(++retry_count);
        if (retry_count >= MAX_DOWNLOAD_ATTEMPTS) {
            // Chunks a pass did not start count with the failed ones: none of them is on disk.
            throw std::runtime_error("Не удалось скачать " + std::to_string(tracker.not_completed().size()) +
                                     " блоков " + name + "; прогресс сохранён.");
        }
        if (bytes_arrived) concurrency = std::max(1, concurrency / 2);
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

}  // namespace

RangedDownloadResult resumable_http_download(const std::string& url, const fs::path& destination,
                                             const RangedDownloadOptions& options) {
    const auto started = std::chrono::steady_clock::now();
    if (options.chunk_size <= 0)
        throw std::invalid_argument("the chunk size of a ranged download must be positive");
    const std::string name = destination.filename().string();
    if (destination.has_parent_path()) fs::create_directories(destination.parent_path());

    const RemoteFileInfo remote = remote_file_info(url, options.token, options.route, options.size_query_time_limit);
    if (options.expected_size_bytes && *options.expected_size_bytes != remote.total_size) {
        throw std::runtime_error("Размер файла модели на сервере не совпадает с зафиксированным: " +
                                 std::to_string(remote.total_size) +
                                 " != " + std::to_string(*options.expected_size_bytes) + ".");
    }
    const std::optional<std::string> digest =
        options.expected_sha256 ? options.expected_sha256 : remote.sha256;

    const fs::path part_path = partial_file_path(destination);
    std::optional<PartialState> state = load_partial_state(destination);
    if (state && !internal::partial_state_matches(*state, remote, options.chunk_size, digest.has_value())) {
        internal::remove_partial_files(destination);
        state.reset();
    }
    const std::vector<std::int64_t> completed_at_start =
        chunks_already_written(state, part_path, remote, options.chunk_size);
    const std::map<std::int64_t, std::int64_t> partial_at_start =
        chunks_partly_written(state, part_path, remote, options.chunk_size, completed_at_start);

    // Nothing is sized by the announced total before the file system is known to hold the rest.
    std::int64_t on_disk = 0;
    for (const std::int64_t index : completed_at_start)
        on_disk += chunk_range(index, remote.total_size, options.chunk_size).length();
    for (const auto& [index, bytes] : partial_at_start) on_disk += bytes;
    const fs::path folder = destination.parent_path();
    if (const std::int64_t free = free_space_of(options, folder); remote.total_size - on_disk > free) {
        throw DiskSpaceError("Недостаточно места на диске для " + name + ": нужно " +
                             size_text(remote.total_size - on_disk) + ", свободно " + size_text(free) + ".");
    }

    internal::RangeTracker tracker(options.progress, remote.total_size, options.chunk_size, completed_at_start,
                                   partial_at_start, started);
    // A full disk ends the download at once, whatever was writing; the partial file and its last
    // state stay for a run after space was made.
    const auto disk_full = [&] {
        std::int64_t free = 0;
        try {
            free = free_space_of(options, folder);
        } catch (const std::exception&) {
        }
        const std::int64_t left = std::max<std::int64_t>(0, remote.total_size - tracker.resumed_bytes() -
                                                                tracker.arrived_bytes());
        return DiskSpaceError("Закончилось место на диске (" + folder.string() + "): для " + name + " нужно ещё " +
                              size_text(left) + ", свободно " + size_text(free) + ".");
    };
    try {
        return download_pending(url, destination, options, remote, digest, tracker);
    } catch (const internal::NoSpaceLeft& error) {
        core::log_quietly(spdlog::level::err, std::string("model download stopped: ") + error.what());
        throw disk_full();
    }
}

}  // namespace tindrel::acquisition
