#include "speakers/internal/window_linkage.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <map>
#include <optional>
#include <utility>

#include "speakers/internal/hand_made_layout.h"
#include "speakers/internal/vector_math.h"
#include "speakers/internal/voice_pitch.h"

namespace tindrel::speakers::internal {

namespace {

constexpr double NEVER = -std::numeric_limits<double>::infinity();

// The groups being joined: each group is one of the entries (the lowest of its members), and
// the sums of all its members' windows.
class Groups {
public:
    Groups(const std::vector<WindowSum>& entries, PitchApart pitch_apart)
        : sums_(entries), owner_(entries.size()), pitch_apart_(pitch_apart) {
        for (std::size_t i = 0; i < owner_.size(); ++i) owner_[i] = i;
        open_.resize(entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) open_[i] = entries[i].count > 0;
    }

    std::size_t size() const { return sums_.size(); }
    bool open(std::size_t group) const { return open_[group]; }
    // A group that will take no other in: it stays as it is.
    void close(std::size_t group) { open_[group] = false; }

    // The mean cosine between the windows of the two groups.
    double likeness(std::size_t left, std::size_t right) const {
        const WindowSum& a = sums_[left];
        const WindowSum& b = sums_[right];
        if (a.sum.size() != b.sum.size()) return NEVER;
        if (pitch_apart_ != PitchApart::joinable && pitches_apart(a, b)) return NEVER;
        double dot = 0.0;
        for (std::size_t i = 0; i < a.sum.size(); ++i) dot += a.sum[i] * b.sum[i];
        const double likeness = dot / (static_cast<double>(a.count) * static_cast<double>(b.count));
        // So close in sound, their pitch tells whether they are one voice.
        if (pitch_apart_ == PitchApart::close_told_by_pitch && likeness < CLOSE_LIKENESS && pitch_readable(a, b) &&
            !pitches_near(a, b)) {
            return NEVER;
        }
        return likeness;
    }

    void join(std::size_t left, std::size_t right) {
        const std::size_t kept = std::min(left, right);
        const std::size_t gone = std::max(left, right);
        sums_[kept].add(sums_[gone]);
        owner_[gone] = kept;
        open_[gone] = false;
    }

    const WindowSum& windows(std::size_t group) const { return sums_[group]; }
    // A group no other has taken in, with windows.
    bool kept(std::size_t group) const { return owner_[group] == group && sums_[group].count > 0; }

    std::size_t group_of(std::size_t entry) const {
        while (owner_[entry] != entry) entry = owner_[entry];
        return entry;
    }

private:
    std::vector<WindowSum> sums_;
    std::vector<std::size_t> owner_;
    std::vector<bool> open_;
    PitchApart pitch_apart_;
};

// What the cosine alone cannot tell: parts of one voice may meet below the threshold while two
// voices of like spectra meet above it (kept apart by their pitch). Of the groups left, those that
// read alike in pitch (and, with `near_too`, those near in pitch) are joined, the most
// alike first, while their mean window cosine reaches PITCH_ALIKE_THRESHOLD.
void join_pitch_alike(Groups& groups, bool near_too) {
    while (true) {
        std::optional<std::pair<std::size_t, std::size_t>> best;
        double best_likeness = NEVER;
        for (std::size_t left = 0; left < groups.size(); ++left) {
            if (!groups.kept(left)) continue;
            for (std::size_t right = left + 1; right < groups.size(); ++right) {
                if (!groups.kept(right)) continue;
                if (!pitches_alike(groups.windows(left), groups.windows(right)) &&
                    !(near_too && pitches_near(groups.windows(left), groups.windows(right)))) {
                    continue;
                }
                const double likeness = groups.likeness(left, right);
                if (likeness >= PITCH_ALIKE_THRESHOLD && likeness > best_likeness) {
                    best = std::pair{left, right};
                    best_likeness = likeness;
                }
            }
        }
        if (!best) return;
        groups.join(best->first, best->second);
    }
}

}  // namespace

void WindowSum::add(const core::Voiceprint& window) {
    if (count > 0 && window.size() != sum.size()) return;
    const double norm = euclidean_norm(window);
    if (!(norm > 0.0)) return;
    if (count == 0) sum.assign(window.size(), 0.0);
    for (std::size_t i = 0; i < window.size(); ++i) sum[i] += window[i] / norm;
    if (window.size() == HAND_MADE_VOICEPRINT_SIZE) {
        const double share = window[PITCHED_SHARE_INDEX] / norm;
        const double pitch = window[MEDIAN_PITCH_INDEX] / norm;
        pitched_share_squares += share * share;
        median_pitch_squares += pitch * pitch;
    }
    ++count;
}

void WindowSum::add(const WindowSum& windows) {
    if (windows.count == 0) return;
    if (count == 0) {
        *this = windows;
        return;
    }
    if (windows.sum.size() != sum.size()) return;
    for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += windows.sum[i];
    count += windows.count;
    pitched_share_squares += windows.pitched_share_squares;
    median_pitch_squares += windows.median_pitch_squares;
}

double mean_cosine(const WindowSum& windows, const core::Voiceprint& vector) {
    const double norm = euclidean_norm(vector);
    if (windows.count == 0 || windows.sum.size() != vector.size() || !(norm > 0.0)) return -1.0;
    double dot = 0.0;
    for (std::size_t i = 0; i < vector.size(); ++i) dot += windows.sum[i] * vector[i];
    return dot / norm / static_cast<double>(windows.count);
}

double mean_likeness(const WindowSum& left, const WindowSum& right) {
    if (left.count == 0 || right.count == 0 || left.sum.size() != right.sum.size()) return -1.0;
    double dot = 0.0;
    for (std::size_t i = 0; i < left.sum.size(); ++i) dot += left.sum[i] * right.sum[i];
    return dot / (static_cast<double>(left.count) * static_cast<double>(right.count));
}

std::vector<std::int64_t> cluster_by_window_linkage(const std::vector<WindowSum>& turns, double threshold,
                                                    PitchApart pitch_apart) {
    // Nearest neighbours in a chain: follow each group to the group most alike to it until two are
    // each other's most alike, and join those. Joining never makes a group more alike to a third
    // than the more alike of its two parts was (the mean over pairs is a weighted mean of the
    // two), so this joins the same groups as joining the most alike pair of all again and again,
    // with time quadratic in the turns and no table of every pair. (Groups kept apart by their
    // pitch bend that rule, but the chain still ends: between two joins every link it adds is
    // more alike than the one before.) A group whose most alike falls short of the threshold
    // takes no other in from then on.
    Groups groups(turns, pitch_apart);
    std::vector<std::size_t> chain;
    std::size_t next = 0;
    while (true) {
        if (chain.empty()) {
            while (next < groups.size() && !groups.open(next)) ++next;
            if (next == groups.size()) break;
            chain.push_back(next);
        }
        const std::size_t top = chain.back();
        // The group it came from wins a tie, so the chain never turns back on itself.
        std::optional<std::size_t> best;
        double best_likeness = NEVER;
        if (chain.size() >= 2) {
            best = chain[chain.size() - 2];
            best_likeness = groups.likeness(top, *best);
        }
        for (std::size_t other = 0; other < groups.size(); ++other) {
            if (other == top || !groups.open(other)) continue;
            const double likeness = groups.likeness(top, other);
            if (likeness > best_likeness) {
                best = other;
                best_likeness = likeness;
            }
        }
        if (!best || !(best_likeness >= threshold)) {
            groups.close(top);
            chain.pop_back();
        } else if (chain.size() >= 2 && *best == chain[chain.size() - 2]) {
            chain.resize(chain.size() - 2);
            groups.join(top, *best);
        } else {
            chain.push_back(*best);
        }
    }

    if (pitch_apart != PitchApart::joinable) join_pitch_alike(groups, pitch_apart == PitchApart::close_told_by_pitch);

    std::map<std::size_t, std::int64_t> ids;
    std::vector<std::int64_t> result;
    result.reserve(turns.size());
    for (std::size_t i = 0; i < turns.size(); ++i) {
        const auto [entry, added] =
            ids.try_emplace(groups.group_of(i), static_cast<std::int64_t>(ids.size()) + 1);
        result.push_back(entry->second);
    }
    return result;
}

}  // namespace tindrel::speakers::internal
