// Repairs of automatic attribution: merging default-named speakers that are one person, giving
// speakerless remote speech a speaker, and the end-of-import finalisation.

#include <algorithm>
#include <unordered_map>

#include "speakers/voiceprint.h"
#include "store/constants.h"
#include "store/internal.h"
#include "store/json_text.h"

namespace tindrel::store {

namespace {

struct Candidate {
    std::int64_t root = 0;
    core::Voiceprint handmade_centroid;
    core::Voiceprint neural_centroid;
    std::vector<core::Voiceprint> handmade_subprofiles;
    std::vector<core::Voiceprint> neural_subprofiles;
    std::int64_t utterances = 0;
    std::size_t handmade_vectors = 0;
};

struct CandidatePair {
    const Candidate* left = nullptr;
    const Candidate* right = nullptr;
    double handmade_cosine = 0.0;
    double neural_cosine = 0.0;
};

bool all_pairs_at_least(const std::vector<core::Voiceprint>& left, const std::vector<core::Voiceprint>& right,
                        double threshold) {
    for (const auto& a : left) {
        for (const auto& b : right) {
            if (speakers::cosine_similarity(a, b) < threshold) return false;
        }
    }
    return true;
}

// The speaker a speakerless utterance's hand-made vector matches, against the hand-made profile
// index and the dialog's speakers as they stand now.
std::optional<std::int64_t> match_residual_voiceprint(const core::Voiceprint& vector,
                                                      const core::VoiceprintQuality& quality,
                                                      const TranscriptRepository::ProfileIndex& index,
                                                      const std::set<std::int64_t>& dialog_speakers) {
    const auto ranked = detail::rank_speaker_scores_from_index(vector, index, dialog_speakers);
    if (ranked.empty()) return std::nullopt;
    const auto confident_entry = quality.find("is_confident_voiceprint");
    const bool confident =
        confident_entry != quality.end() && confident_entry->is_boolean() && confident_entry->get<bool>();
    const TranscriptRepository::RankedSpeaker& best = ranked.front();
    if (confident) {
        if (best.tier == 0 && best.score >= RESIDUAL_CONFIDENT_THRESHOLD) return best.profile.speaker_id;
        double next_same_tier = -1.0;
        for (std::size_t i = 1; i < ranked.size(); ++i) {
            if (ranked[i].tier == best.tier) {
                next_same_tier = ranked[i].score;
                break;
            }
        }
        if (best.score >= STRONG_EXISTING_SPEAKER_THRESHOLD && best.profile.is_stable() &&
            best.score - next_same_tier >= speakers::VOICEPRINT_MATCH_MARGIN) {
            return best.profile.speaker_id;
        }
        return std::nullopt;
    }
    if (best.tier == 0 && best.score >= RESIDUAL_WEAK_THRESHOLD) return best.profile.speaker_id;
    return std::nullopt;
}

}  // namespace

int TranscriptRepository::_repair_speaker_duplicates_locked() {
    const std::vector<SpeakerRow> rows = _read_speaker_rows_locked();
    if (rows.size() < 2) return 0;
    const auto canonical = _canonical_speaker_ids_from_rows(rows);
    std::map<std::int64_t, const SpeakerRow*> by_id;
    for (const auto& row : rows) by_id[row.id] = &row;
    std::map<std::int64_t, std::vector<std::int64_t>> components;
    for (const auto& row : rows) components[canonical.at(row.id)].push_back(row.id);

    std::unordered_map<std::int64_t, std::int64_t> utterance_counts;
    auto counts = db().query(
        "SELECT speaker_id, COUNT(*) FROM utterances WHERE speaker_id IS NOT NULL GROUP BY speaker_id");
    while (counts.step()) utterance_counts[counts.get_int64(0)] = counts.get_int64(1);

    std::unordered_map<std::int64_t, std::vector<core::Voiceprint>> handmade_by_row;
    std::unordered_map<std::int64_t, std::vector<core::Voiceprint>> neural_by_row;
    auto voiceprints = db().query(
        "SELECT speaker_id, embedding_model, embedding_version, vector_json FROM speaker_voiceprint "
        "WHERE (embedding_model = ? AND embedding_version = ?) OR (embedding_model = ? AND embedding_version "
        "= ?) "
        "ORDER BY id",
        speakers::EMBEDDING_MODEL, speakers::EMBEDDING_VERSION, speakers::WESPEAKER_EMBEDDING_MODEL,
        speakers::WESPEAKER_EMBEDDING_VERSION);
    while (voiceprints.step()) {
        auto vector = parse_vector_json(voiceprints.get_text(3));
        if (!vector) continue;
        const bool handmade = voiceprints.get_text(1) == speakers::EMBEDDING_MODEL;
        (handmade ? handmade_by_row : neural_by_row)[voiceprints.get_int64(0)].push_back(std::move(*vector));
    }
    std::unordered_map<std::int64_t, core::Voiceprint> handmade_subprofile;
    std::unordered_map<std::int64_t, core::Voiceprint> neural_subprofile;
    for (const auto& [id, vectors] : handmade_by_row) handmade_subprofile[id] = detail::centroid(vectors);
    for (const auto& [id, vectors] : neural_by_row) neural_subprofile[id] = detail::centroid(vectors);

    std::optional<std::vector<RecordingClusterSpeaker>> community_clusters;
    int merges = 0;
    while (true) {
        std::vector<Candidate> candidates;
        for (const auto& [root, members] : components) {
            const auto row = by_id.find(root);
            if (row == by_id.end() || !detail::is_default_speaker_name(root, row->second->display_name))
                continue;
            Candidate candidate;
            candidate.root = root;
            std::vector<core::Voiceprint> handmade;
            std::vector<core::Voiceprint> neural;
            for (const std::int64_t member : members) {
                if (const auto found = handmade_by_row.find(member); found != handmade_by_row.end()) {
                    handmade.insert(handmade.end(), found->second.begin(), found->second.end());
                    candidate.handmade_subprofiles.push_back(handmade_subprofile[member]);
                }
                if (const auto found = neural_by_row.find(member); found != neural_by_row.end()) {
                    neural.insert(neural.end(), found->second.begin(), found->second.end());
                    candidate.neural_subprofiles.push_back(neural_subprofile[member]);
                }
                if (const auto found = utterance_counts.find(member); found != utterance_counts.end()) {
                    candidate.utterances += found->second;
                }
            }
            if (handmade.empty() || neural.empty()) continue;
            candidate.handmade_centroid = detail::centroid(handmade);
            candidate.neural_centroid = detail::centroid(neural);
            candidate.handmade_vectors = handmade.size();
            candidates.push_back(std::move(candidate));
        }

        std::vector<CandidatePair> pairs;
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            for (std::size_t j = i + 1; j < candidates.size(); ++j) {
                const Candidate& left = candidates[i];  // components are visited in ascending root order
                const Candidate& right = candidates[j];
                const double handmade_cosine =
                    speakers::cosine_similarity(left.handmade_centroid, right.handmade_centroid);
                if (handmade_cosine < DUPLICATE_SPEAKER_SIMILARITY_THRESHOLD) continue;
                const double neural_cosine =
                    speakers::cosine_similarity(left.neural_centroid, right.neural_centroid);
                if (neural_cosine < NEURAL_DUPLICATE_SPEAKER_SIMILARITY_THRESHOLD) continue;
                if (!all_pairs_at_least(left.handmade_subprofiles, right.handmade_subprofiles,
                                        DUPLICATE_SPEAKER_SIMILARITY_THRESHOLD)) {
                    continue;
                }
                if (!all_pairs_at_least(left.neural_subprofiles, right.neural_subprofiles,
                                        NEURAL_DUPLICATE_SPEAKER_SIMILARITY_THRESHOLD)) {
                    continue;
                }
                pairs.push_back({&left, &right, handmade_cosine, neural_cosine});
            }
        }
        std::sort(pairs.begin(), pairs.end(), [](const CandidatePair& a, const CandidatePair& b) {
            if (a.handmade_cosine != b.handmade_cosine) return a.handmade_cosine > b.handmade_cosine;
            if (a.neural_cosine != b.neural_cosine) return a.neural_cosine > b.neural_cosine;
            if (a.left->root != b.left->root) return a.left->root < b.left->root;
            return a.right->root < b.right->root;
        });
        const CandidatePair* chosen = nullptr;
        // The repair never writes recording clusters, so they are read once, when first needed.
        if (!pairs.empty() && !community_clusters) community_clusters = _community_cluster_speakers_locked();
        for (const auto& pair : pairs) {
            if (!_community_recording_separates_speakers_locked(*community_clusters, pair.left->root,
                                                                pair.right->root)) {
                chosen = &pair;
                break;
            }
        }
        if (chosen == nullptr) break;

        const Candidate* target = chosen->left;
        const Candidate* source = chosen->right;
        const auto outranks = [](const Candidate& a, const Candidate& b) {
            if (a.utterances != b.utterances) return a.utterances > b.utterances;
            if (a.handmade_vectors != b.handmade_vectors) return a.handmade_vectors > b.handmade_vectors;
            return a.root < b.root;
        };
        if (!outranks(*target, *source)) std::swap(target, source);
        const std::int64_t target_root = target->root;
        const std::int64_t source_root = source->root;
        const double now = detail::now();
        db().run(
            "UPDATE speaker SET canonical_speaker_id = ?, updated_at = ? WHERE id = ? AND "
            "canonical_speaker_id IS NULL",
            target_root, now, source_root);
        db().run("UPDATE speaker SET canonical_speaker_id = ?, updated_at = ? WHERE canonical_speaker_id = ?",
                 target_root, now, source_root);
        auto& target_members = components[target_root];
        const auto moved = components[source_root];
        target_members.insert(target_members.end(), moved.begin(), moved.end());
        components.erase(source_root);
        ++merges;
    }
    return merges;
}

std::vector<TranscriptRepository::RecordingClusterSpeaker>
TranscriptRepository::_community_cluster_speakers_locked() {
    auto rows = db().query(
        "SELECT rs.recording_id, rs.local_cluster_id, rs.speaker_id FROM recording_speaker rs "
        "JOIN media_recording m ON m.id = rs.recording_id "
        "WHERE m.diarization_backend = ? AND rs.speaker_id IS NOT NULL "
        "ORDER BY rs.recording_id, rs.local_cluster_id",
        COMMUNITY_DIARIZATION_BACKEND);
    std::vector<RecordingClusterSpeaker> clusters;
    while (rows.step()) clusters.push_back({rows.get_int64(0), rows.get_int64(1), rows.get_int64(2)});
    return clusters;
}

bool TranscriptRepository::_community_recording_separates_speakers_locked(
    const std::vector<RecordingClusterSpeaker>& clusters, std::int64_t first_speaker_id,
    std::int64_t second_speaker_id) {
    const std::int64_t first = _resolve_canonical_speaker_id_locked(first_speaker_id);
    const std::int64_t second = _resolve_canonical_speaker_id_locked(second_speaker_id);
    if (first == second) return false;
    std::map<std::int64_t, std::pair<std::set<std::int64_t>, std::set<std::int64_t>>> sides;
    for (const auto& [recording, cluster, speaker] : clusters) {
        const std::int64_t resolved = _resolve_canonical_speaker_id_locked(speaker);
        if (resolved == first) sides[recording].first.insert(cluster);
        if (resolved == second) sides[recording].second.insert(cluster);
    }
    for (const auto& [recording, clusters] : sides) {
        for (const std::int64_t a : clusters.first) {
            for (const std::int64_t b : clusters.second) {
                if (a != b) return true;
            }
        }
    }
    return false;
}

std::vector<TranscriptRepository::ContextUtterance> TranscriptRepository::_dialog_remote_context_locked(
    std::int64_t dialog_id) {
    auto rows = db().query(
        "SELECT u.id, u.started_at, u.ended_at, COALESCE(s.canonical_speaker_id, u.speaker_id) AS speaker, "
        "u.allow_context_speaker_assignment FROM utterances u LEFT JOIN speaker s ON s.id = u.speaker_id "
        "WHERE u.dialog_id = ? AND u.source = 'remote' ORDER BY u.started_at, u.id",
        dialog_id);
    std::vector<ContextUtterance> list;
    while (rows.step()) {
        ContextUtterance item;
        item.id = rows.get_int64(0);
        item.started_at = rows.get_double(1);
        item.ended_at = rows.get_double(2);
        if (!rows.is_null(3)) item.speaker_id = rows.get_int64(3);
        item.allow_context_speaker_assignment = rows.get_int64(4) != 0;
        list.push_back(item);
    }
    return list;
}

int TranscriptRepository::_assign_short_unknown_speakers_locked(std::int64_t dialog_id) {
    const auto list = _dialog_remote_context_locked(dialog_id);
    auto has_voiceprint = db().query("SELECT 1 FROM utterance_voiceprint WHERE utterance_id = ? LIMIT 1");
    int assigned = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const ContextUtterance& item = list[i];
        if (item.speaker_id || !item.allow_context_speaker_assignment) continue;
        if (item.ended_at - item.started_at > SHORT_UNKNOWN_MAX_SECONDS) continue;
        const ContextUtterance* previous = nullptr;
        for (std::size_t j = i; j-- > 0;) {
            if (list[j].speaker_id) {
                previous = &list[j];
                break;
            }
        }
        if (previous == nullptr) continue;
        if (std::max(0.0, item.started_at - previous->ended_at) > SHORT_CONTEXT_GAP_SECONDS) continue;
        has_voiceprint.reset();
        has_voiceprint.bind(1, item.id);
        if (has_voiceprint.step()) continue;
        const ContextUtterance* next = nullptr;
        for (std::size_t j = i + 1; j < list.size(); ++j) {
            if (list[j].speaker_id) {
                next = &list[j];
                break;
            }
        }
        if (next != nullptr && std::max(0.0, next->started_at - item.ended_at) <= SHORT_CONTEXT_GAP_SECONDS &&
            next->speaker_id != previous->speaker_id) {
            continue;
        }
        db().run("UPDATE utterances SET speaker_id = ? WHERE id = ?", *previous->speaker_id, item.id);
        ++assigned;
    }
    return assigned;
}

std::optional<std::int64_t> TranscriptRepository::_contextual_speaker_for_unknown_locked(
    const ContextUtterance& utterance, const std::vector<ContextUtterance>& context) {
    const double start = utterance.started_at - RESIDUAL_CONTEXT_WINDOW_SECONDS;
    const double end = utterance.ended_at + RESIDUAL_CONTEXT_WINDOW_SECONDS;
    std::vector<std::int64_t> order;  // speakers in order of their first overlapping utterance
    std::map<std::int64_t, double> weights;
    for (const auto& other : context) {
        if (!other.speaker_id) continue;
        const double overlap = std::min(end, other.ended_at) - std::max(start, other.started_at);
        if (overlap <= 0.0) continue;
        if (weights.find(*other.speaker_id) == weights.end()) order.push_back(*other.speaker_id);
        weights[*other.speaker_id] += overlap;
    }
    if (weights.empty()) return std::nullopt;
    std::int64_t winner = order.front();
    double total = 0.0;
    for (const std::int64_t speaker : order) {
        total += weights[speaker];
        if (weights[speaker] > weights[winner]) winner = speaker;
    }
    if (weights.size() > 1 && weights[winner] / total < RESIDUAL_CONTEXT_DOMINANCE) return std::nullopt;
    return winner;
}

int TranscriptRepository::_assign_residual_unknown_speakers_locked(std::int64_t dialog_id) {
    const auto list = _dialog_remote_context_locked(dialog_id);
    auto handmade = db().query(
        "SELECT vector_json, quality_json FROM utterance_voiceprint "
        "WHERE utterance_id = ? AND embedding_model = ? AND embedding_version = ? ORDER BY id LIMIT 1");
    auto any_voiceprint = db().query("SELECT 1 FROM utterance_voiceprint WHERE utterance_id = ? LIMIT 1");
    // The profile index and the dialog's speakers only change when this pass assigns a speaker,
    // so they are read once and again only after an assignment.
    std::optional<ProfileIndex> index;
    std::optional<std::set<std::int64_t>> dialog_speakers;
    int assigned = 0;
    for (const auto& item : list) {
        if (item.speaker_id || !item.allow_context_speaker_assignment) continue;
        std::optional<core::Voiceprint> vector;
        core::VoiceprintQuality quality = core::VoiceprintQuality::object();
        handmade.reset();
        handmade.bind_all(item.id, speakers::EMBEDDING_MODEL, speakers::EMBEDDING_VERSION);
        if (handmade.step()) {
            vector = parse_vector_json(handmade.get_text(0));
            quality = parse_quality_json(handmade.get_optional_text("quality_json"));
        }
        std::optional<std::int64_t> speaker;
        bool from_voiceprint = false;
        if (vector) {
            if (!index)
                index = _speaker_profile_index_locked(speakers::EMBEDDING_MODEL, speakers::EMBEDDING_VERSION);
            if (!dialog_speakers) dialog_speakers = _dialog_canonical_speaker_ids_locked(dialog_id);
            speaker = match_residual_voiceprint(*vector, quality, *index, *dialog_speakers);
            from_voiceprint = speaker.has_value();
        }
        if (!speaker) {
            any_voiceprint.reset();
            any_voiceprint.bind(1, item.id);
            if (!any_voiceprint.step()) speaker = _contextual_speaker_for_unknown_locked(item, list);
        }
        if (!speaker) continue;
        db().run("UPDATE utterances SET speaker_id = ? WHERE id = ?", *speaker, item.id);
        if (from_voiceprint) _insert_confirmed_voiceprint_from_utterance_locked(*speaker, item.id);
        index.reset();
        dialog_speakers.reset();
        ++assigned;
    }
    return assigned;
}

int TranscriptRepository::finalize_dialog_speakers(std::int64_t dialog_id) {
    auto lock = take_lock();
    Transaction transaction(db());
    _require_dialog_locked(dialog_id);
    int total = _assign_short_unknown_speakers_locked(dialog_id);
    total += _assign_residual_unknown_speakers_locked(dialog_id);
    total += _repair_speaker_duplicates_locked();
    _cleanup_orphan_default_speakers_locked();
    if (total > 0) db().run("UPDATE dialog SET updated_at = ? WHERE id = ?", detail::now(), dialog_id);
    transaction.commit();
    return total;
}

}  // namespace tindrel::store
