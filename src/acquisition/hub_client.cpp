/*
 * Answers repository requests by checking the id, building a connection from the client's settings
 * and handing the network work to the internal fetch, query and listing functions. The constructor
 * settles endpoint, token and environment once, and the methods, all const, only read them.
 * Whole-repository calls first list the files and narrow them by pattern; a snapshot download then
 * shares that list among several threads, while the dry run compares versions with what the folder
 * already holds. The cache lookup builds no connection.
 */
#include "acquisition/hub_client.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <set>
#include <thread>

#include "acquisition/internal/hub_bookkeeping.h"
#include "acquisition/internal/hub_cache.h"
#include "acquisition/internal/hub_connection.h"
#include "acquisition/internal/hub_listing.h"
#include "acquisition/internal/hub_names.h"
#include "acquisition/internal/hub_transfer.h"
#include "acquisition/network_environment.h"
#include "core/logging.h"
#include "core/text.h"

namespace tindrel::acquisition {

namespace fs = std::filesystem;
using internal::FileAddress;
using internal::HubConnection;

namespace {

// A repository id becomes a URL path and a cache folder name: it must be plain names.
void check_repo_id(const std::string& repo_id) {
    if (!internal::is_safe_repo_path(repo_id)) {
        throw HubError("not a repository id: " + internal::quoted_name(repo_id));
    }
}

// A token of blanks counts as no token, and surrounding blanks are stripped from any other.
std::optional<std::string> usable_token(const std::optional<std::string>& token) {
    if (!token) return std::nullopt;
    std::string trimmed(core::strip_blanks(*token));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

// The selected listed files, each once, in listing order.
std::vector<internal::ListedFile> selected_files(std::vector<internal::ListedFile> listed,
                                                 const std::vector<std::string>& patterns) {
    std::vector<internal::ListedFile> selected;
    std::set<std::string> seen;
    for (auto& file : listed) {
        // The path is filtered as a list of one, so an empty result means that no pattern matched
        // it.
        if (!patterns.empty() && filter_repo_paths({file.path}, patterns).empty()) continue;
        // insert() reports false for a path already seen; dropping repeats keeps two workers from
        // writing the same target at once.
        if (seen.insert(file.path).second) selected.push_back(std::move(file));
    }
    return selected;
}

HubConnection connection_of(const core::http::HttpClient& http, const std::string& endpoint,
                            const std::optional<std::string>& token, core::http::ProxyMode proxy,
                            const core::Environment& environment) {
    return HubConnection{.http = http, .endpoint = endpoint, .token = token, .proxy = proxy, .environment = environment};
}

}  // namespace

// A given environment is kept as a pointer, not copied, so it must outlive the client. It is set
// before the body runs, which reads the endpoint and token from it.
HubClient::HubClient(HubClientOptions options)
    : proxy_(options.proxy),
      environment_(options.environment ? options.environment : &core::process_environment()),
      http_(std::make_unique<core::http::HttpClient>()) {
    std::string endpoint(core::strip_blanks(options.endpoint));
    while (endpoint.ends_with('/')) endpoint.pop_back();
    endpoint_ = endpoint.empty() ? huggingface_endpoint(*environment_) : endpoint;
    // A token passed in, even a blank one, rules out the stored one, so a caller can ask for
    // anonymous access by passing blanks.
    token_ = options.token ? usable_token(options.token) : stored_hub_token(*environment_);
}

HubClient::~HubClient() = default;

fs::path HubClient::download_file(const std::string& repo_id, const std::string& repo_path, const fs::path& folder,
                                  const std::string& revision, const TransferCounterFactory& progress) const {
    check_repo_id(repo_id);
    const auto connection = connection_of(*http_, endpoint_, token_, proxy_, *environment_);
    return internal::fetch_file(connection, FileAddress{repo_id, repo_path, revision}, folder, progress);
}

fs::path HubClient::snapshot_download(const std::string& repo_id, const std::vector<std::string>& patterns,
                                      const fs::path& folder, const std::string& revision, int max_workers,
                                      const TransferCounterFactory& progress) const {
    check_repo_id(repo_id);
    const auto connection = connection_of(*http_, endpoint_, token_, proxy_, *environment_);
    const auto files = selected_files(internal::list_files(connection, repo_id, revision), patterns);
    // Checked before the folder is created, so a pattern that matches nothing leaves no empty
    // folder behind.
    if (files.empty()) {
        throw HubError("no file of " + repo_id + " at " + revision + " matches the patterns");
    }
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) throw HubError("could not create the folder " + folder.string() + ": " + error.message());

    // Workers take the next file until none is left or one has failed; the first failure is raised.
    std::atomic<std::size_t> next{0};
    // Read before each new file only: after a failure the other workers finish the transfer they
    // are in, then stop.
    std::atomic<bool> failed{false};
    std::mutex failure_lock;
    std::exception_ptr failure;
    const auto work = [&] {
        while (!failed) {
            // The atomic increment gives each worker a different index, so no file is fetched
            // twice; indexes past the end just end the worker.
            const std::size_t index = next++;
            if (index >= files.size()) return;
            try {
                // Passing the listing's entry along lets the fetch hold the body against the size
                // and hash stated there.
                internal::fetch_file(connection, FileAddress{repo_id, files[index].path, revision}, folder, progress,
                                     files[index]);
            } catch (...) {
                // Several workers can fail at nearly the same time; the lock lets only the first
                // exception be stored, and later ones are dropped.
                const std::lock_guard lock(failure_lock);
                if (!failure) failure = std::current_exception();
                failed = true;
            }
        }
    };
    // Zero or a negative count is raised to one, which also keeps the cast to an unsigned type
    // from producing a huge number.
    const auto workers = static_cast<std::size_t>(std::max(1, max_workers));
    {
        // The threads borrow this function's locals by reference, so the inner scope matters:
        // leaving it joins every jthread before those locals are read or destroyed.
        std::vector<std::jthread> threads;
        // Counting starts at 1 because the calling thread works too: with 8 workers and 3 files,
        // two threads start and the caller is the third; with one file none starts.
        for (std::size_t i = 1; i < std::min(workers, files.size()); ++i) {
            threads.emplace_back(core::logged_thread("hub-download-" + std::to_string(i), work));
        }
        work();
    }
    // All threads have been joined here, so the stored exception can be read without the lock.
    if (failure) std::rethrow_exception(failure);
    return folder;
}

fs::path HubClient::cached_snapshot(const std::string& repo_id, const std::vector<std::string>& patterns,
                                    const std::string& revision) const {
    check_repo_id(repo_id);
    return internal::find_cached_snapshot(hub_cache_folder(*environment_), repo_id, patterns, revision);
}

HubFileInfo HubClient::file_info(const std::string& repo_id, const std::string& repo_path, const std::string& revision,
                                 const std::optional<fs::path>& folder) const {
    check_repo_id(repo_id);
    // Called only for its exception: an unsafe path is refused before any request, and the joined
    // result is not used.
    repo_path_inside("/", repo_path);
    const auto connection = connection_of(*http_, endpoint_, token_, proxy_, *environment_);
    const auto remote = internal::query_file(connection, FileAddress{repo_id, repo_path, revision});
    bool will_download = true;
    if (folder) {
        const auto held = internal::current_copy_version(*folder, repo_path);
        // Without a held version, or with one that differs from the hub's, the file counts as to
        // be fetched.
        will_download = !held || *held != remote.version;
    }
    return HubFileInfo{.path = repo_path, .size = remote.size, .will_download = will_download};
}

std::vector<HubFileInfo> HubClient::snapshot_info(const std::string& repo_id, const std::vector<std::string>& patterns,
                                                  const std::string& revision,
                                                  const std::optional<fs::path>& folder) const {
    check_repo_id(repo_id);
    const auto connection = connection_of(*http_, endpoint_, token_, proxy_, *environment_);
    std::vector<HubFileInfo> infos;
    for (const auto& file : selected_files(internal::list_files(connection, repo_id, revision), patterns)) {
        HubFileInfo info{.path = file.path, .size = file.size, .will_download = true};
        // Only a file the folder holds from an earlier download needs its remote version.
        if (folder) {
            if (const auto held = internal::current_copy_version(*folder, file.path)) {
                // This costs one request per file already held, so a folder with many of them
                // makes the dry run slower; files not held rely on the listing alone.
                const auto remote = internal::query_file(connection, FileAddress{repo_id, file.path, revision});
                info.will_download = *held != remote.version;
                // The listing's size stays when the query gives none.
                if (remote.size) info.size = remote.size;
            }
        }
        infos.push_back(std::move(info));
    }
    return infos;
}

std::vector<std::string> HubClient::list_repo_files(const std::string& repo_id, const std::string& revision) const {
    check_repo_id(repo_id);
    const auto connection = connection_of(*http_, endpoint_, token_, proxy_, *environment_);
    std::vector<std::string> paths;
    for (auto& file : internal::list_files(connection, repo_id, revision)) paths.push_back(std::move(file.path));
    return paths;
}

std::string HubClient::whoami() const {
    // Fails before any connection is made, since an account can't be named without a token.
    if (!token_) throw HubError("the account check needs a hub token: set HF_TOKEN or log in to the hub");
    const auto connection = connection_of(*http_, endpoint_, token_, proxy_, *environment_);
    const internal::HubSubject subject{.repo_id = "", .description = "the account of the token"};
    const auto [response, account] = connection.fetch_json(subject, endpoint_ + "/api/whoami-v2");
    if (account.is_object()) {
        const auto name = account.find("name");
        // The type is tested before the value is read, so a missing, non-string or empty name
        // falls through to the HubError below.
        if (name != account.end() && name->is_string() && !name->get<std::string>().empty()) {
            return name->get<std::string>();
        }
    }
    throw HubError("the hub answered the account check without an account name");
}

}  // namespace tindrel::acquisition
