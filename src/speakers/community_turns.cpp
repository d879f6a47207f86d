// The pipeline's answer as the program's turns and activities. The pipeline is authoritative
// about who speaks when; the program adds per-speaker voiceprint profiles from the stretches
// where only that speaker talks, so the store can match the pipeline's speakers to known ones.
#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

#include "speakers/community_client.h"
#include "speakers/neural_voiceprint.h"
#include "speakers/vector_clustering.h"

namespace tindrel::speakers {

namespace {

// The audio is 16-bit mono, two bytes per sample, so 32000 bytes are one second.
constexpr int SAMPLE_RATE = 16000;
// In seconds; a segment that is no longer than this after clamping is dropped.
constexpr double CLAMP_EPSILON = 1e-6;
constexpr double CONFIDENT_PROFILE_SECONDS = 1.5;
constexpr std::int64_t CONFIDENT_WINDOW_COUNT = 2;

struct Span {
    double start;
    double end;
};

// What is known of one label's voice: handmade comes from the joined clean audio as a whole,
// centroid from the vectors of its windows. Either stays unset when there was nothing to compute
// it from.
struct Profile {
    std::optional<core::Voiceprint> handmade;
    std::optional<core::Voiceprint> centroid;
    // Counts only the windows that yielded a vector, not all that were cut.
    std::int64_t window_count = 0;
    double seconds = 0.0;
};

bool segment_order(const CommunitySegment& a, const CommunitySegment& b) {
    return std::tie(a.started_at, a.ended_at, a.speaker) < std::tie(b.started_at, b.ended_at, b.speaker);
}

// Fits segments into the audio. With a duration of 10, 9.5 to 12 becomes 9.5 to 10, and 11 to 12
// shrinks to nothing and is dropped. Sorting again is needed because cutting can create ties: 8 to
// 11 by "b" and 8 to 12 by "a" both become 8 to 10, and "a" now comes first.
std::vector<CommunitySegment> clamped(const std::vector<CommunitySegment>& segments, double duration) {
    std::vector<CommunitySegment> kept;
    for (const CommunitySegment& segment : segments) {
        const double start = std::min(duration, std::max(0.0, segment.started_at));
        const double end = std::min(duration, std::max(start, segment.ended_at));
        if (end - start > CLAMP_EPSILON) kept.push_back({start, end, segment.speaker});
    }
    std::sort(kept.begin(), kept.end(), segment_order);
    return kept;
}

// A label's position in this list plus one becomes its cluster id. Both timelines are used, so a
// speaker found only in the regular one gets an id too.
std::vector<std::string> labels_by_first_activity(const std::vector<CommunitySegment>& exclusive,
                                                  const std::vector<CommunitySegment>& regular) {
    std::vector<CommunitySegment> all = exclusive;
    all.insert(all.end(), regular.begin(), regular.end());
    std::sort(all.begin(), all.end(), segment_order);
    std::vector<std::string> labels;
    for (const CommunitySegment& segment : all) {
        if (std::find(labels.begin(), labels.end(), segment.speaker) == labels.end()) labels.push_back(segment.speaker);
    }
    return labels;
}

// The spans in which exactly one label of the regular timeline is active, per label, in time order.
std::map<std::string, std::vector<Span>> single_speaker_regions(const std::vector<CommunitySegment>& regular) {
    // A sweep over the moments where someone starts or stops. With A from 0 to 5 and B from 3 to
    // 8, the result is A from 0 to 3 and B from 5 to 8.
    std::map<double, std::vector<std::pair<std::string, int>>> events;
    for (const CommunitySegment& segment : regular) {
        // Counted rather than flagged, because segments of the same label may overlap and the
        // first one to end must not silence the other.
        events[segment.started_at].emplace_back(segment.speaker, +1);
        events[segment.ended_at].emplace_back(segment.speaker, -1);
    }
    std::map<std::string, std::vector<Span>> regions;
    std::map<std::string, int> active;
    std::optional<double> previous;
    for (const auto& [time, changes] : events) {
        const std::string* only = nullptr;
        int speaking = 0;
        // The counts still describe the stretch from the previous event to this one, so they are
        // read before the changes at this time are applied.
        for (const auto& [label, count] : active) {
            if (count > 0) {
                ++speaking;
                only = &label;
            }
        }
        if (speaking == 1 && previous && time > *previous) regions[*only].push_back({*previous, time});
        for (const auto& [label, change] : changes) active[label] += change;
        previous = time;
    }
    return regions;
}

// Under the default rounding mode halves go to the even sample, so 0.5 gives 0 and 1.5 gives 2;
// llround then only converts the type.
std::int64_t sample_at(double seconds) { return std::max<std::int64_t>(0, std::llround(std::nearbyint(seconds * SAMPLE_RATE))); }

// Up to 20 s of a label's clean speech, joined.
core::PcmBytes profile_audio(const std::vector<Span>& regions, std::span<const std::uint8_t> pcm) {
    core::PcmBytes joined;
    double left = COMMUNITY_PROFILE_SECONDS;
    for (const Span& region : regions) {
        if (left <= 0) break;
        // The last piece is cut to what remains: regions of 12 s and 15 s give 12 s and then 8 s.
        const double piece = std::min(left, region.end - region.start);
        if (piece <= 0) continue;
        const std::int64_t first = sample_at(region.start);
        const std::int64_t last = std::max(first, sample_at(region.start + piece));
        const auto size = static_cast<std::int64_t>(pcm.size());
        // Sample positions become byte offsets, capped at the buffer's size so that the copied
        // range stays inside it.
        const std::int64_t from = std::min(size, first * 2);
        const std::int64_t to = std::min(size, last * 2);
        joined.insert(joined.end(), pcm.begin() + from, pcm.begin() + to);
        left -= piece;
    }
    return joined;
}

// Cuts the audio into 1.5 s windows of 48000 bytes; a rest of at least 0.8 s, 25600 bytes, is kept
// as a shorter window. So 4 s give three windows, the last 1 s long, while 3.5 s give two and drop
// 0.5 s. The windows are views, so the audio must outlive them and stay unchanged.
std::vector<std::span<const std::uint8_t>> profile_windows(const core::PcmBytes& audio) {
    const auto window = static_cast<std::size_t>(std::nearbyint(COMMUNITY_PROFILE_WINDOW_SECONDS * SAMPLE_RATE)) * 2;
    const auto shortest = static_cast<std::size_t>(std::nearbyint(COMMUNITY_PROFILE_MIN_SECONDS * SAMPLE_RATE)) * 2;
    std::vector<std::span<const std::uint8_t>> windows;
    for (std::size_t start = 0; start < audio.size(); start += window) {
        const std::size_t length = std::min(window, audio.size() - start);
        // Only the final piece can be shorter than a window, so nothing usable follows it.
        if (length < shortest) break;
        windows.emplace_back(audio.data() + start, length);
    }
    return windows;
}

// Returns one profile per label, in the order of labels. The windows of all labels go to the
// neural extractor as one batch, and windows_of tells how many of the answers belong to each
// label.
std::vector<Profile> speaker_profiles(const std::vector<std::string>& labels,
                                      const std::map<std::string, std::vector<Span>>& regions,
                                      std::span<const std::uint8_t> pcm, const CommunityProfileExtractors& extractors) {
    std::vector<core::PcmBytes> audio;
    std::vector<std::span<const std::uint8_t>> windows;
    std::vector<std::size_t> windows_of;
    for (const std::string& label : labels) {
        const auto found = regions.find(label);
        // A label that never speaks alone still gets an empty entry, which keeps audio, windows_of
        // and labels aligned by index.
        audio.push_back(found == regions.end() ? core::PcmBytes{} : profile_audio(found->second, pcm));
    }
    // Windows are cut only once all the joined audio is in place, since they point into those
    // buffers.
    for (const core::PcmBytes& joined : audio) {
        const auto cut = profile_windows(joined);
        windows.insert(windows.end(), cut.begin(), cut.end());
        windows_of.push_back(cut.size());
    }
    std::vector<std::optional<core::Voiceprint>> vectors;
    if (!windows.empty()) {
        vectors = extractors.neural ? extractors.neural(windows, SAMPLE_RATE, 2)
                                    : extract_neural_voiceprints(windows, SAMPLE_RATE, 2);
    }
    std::vector<Profile> profiles;
    std::size_t next = 0;
    for (std::size_t index = 0; index < labels.size(); ++index) {
        Profile profile;
        std::vector<core::Voiceprint> present;
        // The position runs on across labels and advances even where a window gave no vector. With
        // window counts 3, 0 and 2, the first label reads answers 0 to 2 and the third reads 3 and
        // 4.
        for (std::size_t w = 0; w < windows_of[index]; ++w, ++next) {
            // The bounds test treats a batch answer shorter than the request as missing vectors.
            if (next < vectors.size() && vectors[next] && !vectors[next]->empty()) present.push_back(*vectors[next]);
        }
        if (!present.empty()) profile.centroid = normalized_centroid(present);
        profile.window_count = static_cast<std::int64_t>(present.size());
        profile.seconds = static_cast<double>(audio[index].size()) / 2.0 / SAMPLE_RATE;
        if (extractors.voiceprint && !audio[index].empty())
            profile.handmade = extractors.voiceprint(audio[index], SAMPLE_RATE, 2);
        profiles.push_back(std::move(profile));
    }
    return profiles;
}

core::SpeakerActivity activity_of(const CommunitySegment& segment, std::int64_t cluster, bool exclusive,
                                  double origin, const std::string& revision) {
    return {origin + segment.started_at, origin + segment.ended_at, cluster, exclusive, COMMUNITY_BACKEND, revision};
}

}  // namespace

CommunityTurns community_result_to_turns(const CommunityDiarizationResult& result,
                                         std::span<const std::uint8_t> pcm_bytes, double timeline_origin,
                                         const std::string& device_name, const CommunityProfileExtractors& extractors) {
    // Taken from the audio itself, so segments reaching past its end are cut to what really
    // exists.
    const double duration = static_cast<double>(pcm_bytes.size()) / 2.0 / SAMPLE_RATE;
    const std::vector<CommunitySegment> regular = clamped(result.regular, duration);
    // Must stay unchanged from here on: enrolment below keeps pointers to its elements.
    const std::vector<CommunitySegment> exclusive = clamped(result.exclusive, duration);
    const std::vector<std::string> labels = labels_by_first_activity(exclusive, regular);
    std::map<std::string, std::size_t> index_of;
    for (std::size_t index = 0; index < labels.size(); ++index) index_of[labels[index]] = index;
    const std::vector<Profile> profiles =
        speaker_profiles(labels, single_speaker_regions(regular), pcm_bytes, extractors);

    // The longest exclusive segment of each label (the earliest of equally long ones).
    std::map<std::string, const CommunitySegment*> enrolment;
    for (const CommunitySegment& segment : exclusive) {
        const CommunitySegment*& longest = enrolment[segment.speaker];
        // The comparison is strict and the segments are sorted by start, so the earliest of
        // equally long ones stays.
        if (!longest || segment.ended_at - segment.started_at > longest->ended_at - longest->started_at)
            longest = &segment;
    }

    CommunityTurns out;
    for (const CommunitySegment& segment : exclusive) {
        // Cannot miss, since the labels were gathered from these same clamped lists.
        const std::size_t index = index_of.at(segment.speaker);
        const Profile& profile = profiles[index];
        core::SpeakerTurn turn;
        turn.source = core::Source::remote;
        turn.started_at = timeline_origin + segment.started_at;
        turn.ended_at = timeline_origin + segment.ended_at;
        turn.sample_rate = SAMPLE_RATE;
        turn.device_name = device_name;
        // Every turn of a label carries the same profile, built from all its clean speech and not
        // from this turn's audio.
        turn.speaker_voiceprint = profile.handmade;
        turn.clustering_voiceprint = profile.centroid;
        turn.local_cluster_id = static_cast<std::int64_t>(index + 1);
        turn.voiceprint_window_count = profile.window_count;
        turn.speech_duration = std::max(0.0, segment.ended_at - segment.started_at);
        turn.merge_reason = "pyannote_exclusive";
        // Compared by address, so at most one turn per label is confident: its longest. Two
        // windows also take at least 2.3 s of joined clean speech, 1.5 s plus 0.8 s.
        turn.is_confident_voiceprint = enrolment.at(segment.speaker) == &segment && profile.centroid &&
                                       profile.window_count >= CONFIDENT_WINDOW_COUNT &&
                                       profile.seconds >= CONFIDENT_PROFILE_SECONDS;
        turn.diarization_backend = COMMUNITY_BACKEND;
        turn.diarization_model_revision = result.model_revision;
        out.turns.push_back(std::move(turn));
    }
    // All regular activities come first and then the exclusive ones, each group in time order.
    // Both use the cluster ids of the turns, and the flag tells the groups apart.
    for (const CommunitySegment& segment : regular) {
        out.activities.push_back(activity_of(segment, static_cast<std::int64_t>(index_of.at(segment.speaker) + 1), false,
                                             timeline_origin, result.model_revision));
    }
    for (const CommunitySegment& segment : exclusive) {
        out.activities.push_back(activity_of(segment, static_cast<std::int64_t>(index_of.at(segment.speaker) + 1), true,
                                             timeline_origin, result.model_revision));
    }
    return out;
}

}  // namespace tindrel::speakers
