#pragma once

// The transcript of the dialog open in the chat: every utterance of it, in conversation order.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/records.h"

namespace tindrel::ui {

struct ChatTranscript {
    // Sorted by (started_at, id).
    std::vector<core::Utterance> utterances;

    // Replaces the list by a sorted copy of `list`; utterances of equal keys keep their order.
    void load(std::vector<core::Utterance> list);
    // Adds one utterance in its sorted place, after those of an equal key, and returns its index.
    std::size_t append(core::Utterance utterance);
    // Puts `utterance` in place of the one with its id (then moves it to its sorted place); false
    // when no utterance has that id.
    bool replace(const core::Utterance& utterance);
    // The index of the utterance with this id.
    std::optional<std::size_t> index_of(std::int64_t utterance_id) const;
};

// The side of the chat an utterance shows on: the user's own lines right, every other source left.
enum class ChatAlignment { left, right };
ChatAlignment alignment_for_source(core::Source source);

}  // namespace tindrel::ui
