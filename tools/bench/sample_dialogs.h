#pragma once

// Utterances of the benchmarks' made-up calls, written through the store.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/records.h"
#include "store/transcript_repository.h"

namespace tindrel::bench {

// The `index`-th line of a call, at `at`: the user's own on even indexes.
inline core::TranscriptionResult sample_result(double at, int index) {
    core::TranscriptionResult result;
    result.source = index % 2 == 0 ? core::Source::self : core::Source::remote;
    result.started_at = at;
    result.ended_at = at + 2.5;
    result.recognized_at = at + 3.0;
    result.language = "ru";
    result.language_probability = 0.97;
    result.text = "Реплика номер " + std::to_string(index) + ": обсуждаем сроки поставки и договор.";
    result.device_name = "Встроенный микрофон";
    return result;
}

// Stores `count` lines into the dialog, one every 3 s from `start`, in batches of one transaction
// each, without speaker matching (no vectors), as an import without voiceprints does. `reshape`
// may change each line before it is stored.
inline void fill_dialog(store::TranscriptRepository& repo, std::int64_t dialog_id, int count, double start,
                        std::size_t batch,
                        const std::function<void(core::TranscriptionResult&, int index)>& reshape = {}) {
    std::vector<core::TranscriptionResult> results;
    for (int i = 0; i < count; ++i) {
        results.push_back(sample_result(start + i * 3.0, i));
        if (reshape) reshape(results.back(), i);
        if (results.size() == batch || i + 1 == count) {
            repo.insert_media_results(results, dialog_id, false, false);
            results.clear();
        }
    }
}

}  // namespace tindrel::bench
