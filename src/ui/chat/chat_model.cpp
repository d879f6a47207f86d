/*
 * Keeps a dialog's utterances sorted by start time and then id: loading sorts the whole list,
 * while adding and replacing use a binary search that relies on that order.
 */
#include "ui/chat/chat_model.h"

#include <algorithm>
#include <iterator>
#include <tuple>

namespace tindrel::ui {

namespace {

bool earlier(const core::Utterance& left, const core::Utterance& right) {
    // The id settles equal start times: (10, 4) comes before (10, 7).
    return std::tie(left.started_at, left.id) < std::tie(right.started_at, right.id);
}

}  // namespace

void ChatTranscript::load(std::vector<core::Utterance> list) {
    std::stable_sort(list.begin(), list.end(), earlier);
    utterances = std::move(list);
}

std::size_t ChatTranscript::append(core::Utterance utterance) {
    // The place a stable sort of the list with `utterance` at its end would give it.
    const auto place = std::upper_bound(utterances.begin(), utterances.end(), utterance, earlier);
    // Taken before the insertion, which may reallocate the vector and invalidate `place`.
    const auto index = static_cast<std::size_t>(std::distance(utterances.begin(), place));
    utterances.insert(place, std::move(utterance));
    return index;
}

bool ChatTranscript::replace(const core::Utterance& utterance) {
    const std::optional<std::size_t> index = index_of(utterance.id);
    if (!index) return false;
    // Erased and added again rather than overwritten, since a changed start time would break the
    // order.
    utterances.erase(utterances.begin() + static_cast<std::ptrdiff_t>(*index));
    append(utterance);
    return true;
}

std::optional<std::size_t> ChatTranscript::index_of(std::int64_t utterance_id) const {
    // A linear search, because the list is not ordered by id alone.
    const auto found = std::find_if(utterances.begin(), utterances.end(),
                                    [&](const core::Utterance& each) { return each.id == utterance_id; });
    if (found == utterances.end()) return std::nullopt;
    return static_cast<std::size_t>(std::distance(utterances.begin(), found));
}

ChatAlignment alignment_for_source(core::Source source) {
    return source == core::Source::self ? ChatAlignment::right : ChatAlignment::left;
}

}  // namespace tindrel::ui
