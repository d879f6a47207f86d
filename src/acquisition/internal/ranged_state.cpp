#include "acquisition/internal/ranged_state.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>

#include <nlohmann/json.hpp>

#include "acquisition/internal/ranged_file.h"
#include "core/digest.h"
#include "core/fitting_name.h"
#include "core/numbers.h"

namespace tindrel::acquisition {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::optional<std::string> non_empty(const std::optional<std::string>& text) {
    if (text && text->empty()) return std::nullopt;
    return text;
}

json text_or_null(const std::optional<std::string>& text) {
    return text ? json(*text) : json(nullptr);
}

// Reads the fields one by one; a field of the wrong kind makes the state one that never matches
// (version 0), so the download starts afresh instead of trusting half of it.
PartialState read_state_object(const json& object) {
    PartialState state;
    bool well_formed = true;
    const auto integer = [&](const char* key, auto& field) {
        const auto found = object.find(key);
        if (found == object.end() || !found->is_number_integer() ||
            (found->is_number_unsigned() && found->template get<std::uint64_t>() >
                                                std::uint64_t(std::numeric_limits<std::int64_t>::max()))) {
            well_formed = false;
            return;
        }
        field = static_cast<std::remove_reference_t<decltype(field)>>(found->template get<std::int64_t>());
    };
    const auto text = [&](const char* key, std::optional<std::string>& field) {
        const auto found = object.find(key);
        if (found == object.end() || found->is_null()) return;
        if (!found->is_string()) {
            well_formed = false;
            return;
        }
        field = found->get<std::string>();
    };
    integer("chunk_size", state.chunk_size);
    integer("total_size", state.total_size);
    integer("version", state.version);
    text("etag", state.etag);
    text("sha256", state.sha256);
    if (const auto found = object.find("updated_at"); found != object.end() && found->is_number()) {
        state.updated_at = found->get<double>();
    }
    text("last_modified", state.last_modified);
    // Chunks cut off mid-way, by index; a broken entry is dropped on its own (its chunk is simply
    // fetched whole again), since the completed list alone is what older versions relied on.
    if (const auto partial = object.find("partial_chunks"); partial != object.end() && partial->is_object()) {
        for (const auto& [key, bytes] : partial->items()) {
            const auto index = core::parse_whole_number(key);
            if (!index || *index < 0 || !bytes.is_number_integer() || bytes.get<std::int64_t>() <= 0) continue;
            state.partial_chunks[*index] = bytes.get<std::int64_t>();
        }
    }
    const auto completed = object.find("completed");
    if (completed != object.end() && completed->is_array()) {
        for (const json& index : *completed) {
            if (!index.is_number_integer() || index.get<std::int64_t>() < 0) {
                well_formed = false;
                break;
            }
            state.completed.push_back(index.get<std::int64_t>());
        }
        std::sort(state.completed.begin(), state.completed.end());
        state.completed.erase(std::unique(state.completed.begin(), state.completed.end()),
                              state.completed.end());
    } else {
        well_formed = false;
    }
    if (!well_formed) state.version = 0;
    return state;
}

}  // namespace

fs::path sibling_path(const fs::path& destination, std::string_view suffix) {
    // A name that is valid alone may have no room for a suffix.
    return destination.parent_path() / core::fitting_file_name("", destination.filename().string(), suffix);
}

fs::path partial_file_path(const fs::path& destination) {
    return sibling_path(destination, ".part");
}

fs::path partial_state_path(const fs::path& destination) {
    return sibling_path(destination, ".part.json");
}

std::optional<PartialState> load_partial_state(const fs::path& destination) {
    std::ifstream in(partial_state_path(destination), std::ios::binary);
    if (!in) return std::nullopt;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    const json parsed = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object()) return std::nullopt;
    return read_state_object(parsed);
}

namespace internal {

std::string partial_state_text(const PartialState& state) {
    json object = {
        {"chunk_size", state.chunk_size},   {"completed", state.completed},
        {"etag", text_or_null(state.etag)}, {"sha256", text_or_null(state.sha256)},
        {"total_size", state.total_size},   {"updated_at", state.updated_at},
        {"version", state.version},
    };
    // The keys that older versions lacked are written only when they say something, so the state of
    // a file with a tag and no cut-off chunk reads exactly as it always did.
    if (state.last_modified) object["last_modified"] = *state.last_modified;
    if (!state.partial_chunks.empty()) {
        json partial = json::object();
        for (const auto& [index, bytes] : state.partial_chunks) partial[std::to_string(index)] = bytes;
        object["partial_chunks"] = std::move(partial);
    }
    // An entity tag is network text: bytes that are not UTF-8 are replaced rather than failing the
    // write (such a state then simply never matches again).
    return object.dump(-1, ' ', /*ensure_ascii=*/true, json::error_handler_t::replace);
}

bool partial_state_matches(const PartialState& state, const RemoteFileInfo& remote, std::int64_t chunk_size,
                           bool digest_checked) {
    if (state.version != 1 || state.total_size != remote.total_size || state.chunk_size != chunk_size ||
        non_empty(state.etag) != non_empty(remote.etag)) {
        return false;
    }
    // A tag or a final digest tells versions apart; without either, an equal size says nothing (a
    // new upload of the same length would be mixed with the old bytes), so the Last-Modified of both
    // must be known and equal.
    if (non_empty(remote.etag) || digest_checked) return true;
    return non_empty(remote.last_modified) && non_empty(state.last_modified) == non_empty(remote.last_modified);
}

void write_partial_state(const fs::path& destination, const PartialState& state) {
    replace_file(partial_state_path(destination), sibling_path(destination, ".part.json.tmp"),
                 partial_state_text(state));
}

void remove_partial_files(const fs::path& destination) {
    // A failure passes on: a stale partial file left behind could be taken for resumable work.
    fs::remove(partial_file_path(destination));
    fs::remove(partial_state_path(destination));
}

}  // namespace internal

}  // namespace tindrel::acquisition
