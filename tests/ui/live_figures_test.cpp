// The pure parts of live listening: the scheduling order of drained batches, the texts naming a
// device and the missing routes, the latency percentiles and the final status of a session.
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "ui/processing/live_figures.h"

namespace tindrel::ui {
namespace {

// The short form of a batch for the table; a case names the device and the sequence only where
// they decide the order.
struct Segment {
    core::Source source;
    double start;
    double end;
    std::optional<std::string> device{};
    std::int64_t sequence = 1;
};

// Session and sample rate are the same in each envelope, so the order can depend only on source,
// times, device and sequence.
audio::LiveBatchEnvelope envelope_of(const Segment& segment) {
    return {.session_id = "s",
            .sequence = segment.sequence,
            .batch = {.source = segment.source,
                      .started_at = segment.start,
                      .ended_at = segment.end,
                      .sample_rate = 16000,
                      .device_name = segment.device}};
}

struct OrderCase {
    std::string name;
    std::vector<Segment> drained;
    std::vector<int> expected;  // indexes into `drained`
};

TEST(LiveIngressOrder, GroupsOverlappingSpeechAndPutsTheRemoteSideFirstWithinEach) {
    using core::Source;
    // The growing group, traced by start time: remote 0 to 10 takes in self 1 to 2 and self 9.5 to
    // 11, which moves the end to 11; remote 10.5 to 12 therefore joins and moves it to 12, while
    // self at 12.5 opens a new group. Within the first group the remote batches go first by start
    // (1, 3), then the own ones (2, 0), and index 4 comes last.
    const std::vector<OrderCase> cases{
        {"overlap: the remote batch first",
         {{Source::self, 11.0, 11.5}, {Source::remote, 10.0, 12.0}},
         {1, 0}},
        {"separate stretches keep time order",
         {{Source::remote, 10.0, 12.0}, {Source::self, 9.0, 9.5}},
         {1, 0}},
        {"a batch starting exactly at the group's end joins it",
         {{Source::self, 1.0, 2.0}, {Source::remote, 2.0, 3.0}},
         {1, 0}},
        {"the group's end grows with its members",
         {{Source::self, 9.5, 11.0}, {Source::remote, 0.0, 10.0}, {Source::self, 1.0, 2.0},
          {Source::remote, 10.5, 12.0}, {Source::self, 12.5, 13.0}},
         {1, 3, 2, 0, 4}},
        {"equal times of one device go by sequence",
         {{Source::self, 5.0, 6.0, "mic", 2}, {Source::self, 5.0, 6.0, "mic", 1}},
         {1, 0}},
        {"within a group: start, end, then device name (unnamed first)",
         {{Source::remote, 1.0, 3.0, "B"}, {Source::remote, 1.0, 3.0, std::nullopt},
          {Source::remote, 1.0, 2.5, "C"}, {Source::remote, 0.5, 2.0, "D"}},
         {3, 2, 1, 0}},
    };
    for (const OrderCase& c : cases) {
        std::vector<audio::LiveBatchEnvelope> drained;
        for (const Segment& segment : c.drained) drained.push_back(envelope_of(segment));
        std::vector<audio::LiveBatchEnvelope> expected;
        // The expected list is made of the drained envelopes themselves, so the comparison covers
        // whole envelopes and not just their times.
        for (const int index : c.expected) expected.push_back(drained[static_cast<std::size_t>(index)]);
        EXPECT_EQ(ordered_live_ingress(drained), expected) << c.name;
    }
}

TEST(LiveFigures, LatencyPercentilesTakeTheUpperMiddleAndRoundTheTailIndexHalfToEven) {
    // Gives n down to 1, so after sorting the value at index i is i + 1, and each expected figure
    // is its index plus one.
    const auto counting = [](int n) {
        std::vector<double> samples;
        for (int i = n; i >= 1; --i) samples.push_back(i);  // unsorted on purpose
        return samples;
    };
    // The median is the sample at index n / 2: for four samples that is index 2, the value 3, with
    // no averaging. The tail index is (n - 1) * 0.95 rounded: 2.85 becomes 3, the value 4.
    const struct {
        std::vector<double> samples;
        LatencyPercentiles expected;
    } cases[] = {
        {{2.0, 0.5, 1.0}, {1.0, 2.0}},
        {{1, 2, 3, 4}, {3, 4}},
        {{0.7}, {0.7, 0.7}},
        {counting(11), {6, 11}},  // (n - 1) * 0.95 = 9.5 -> 10
        {counting(31), {16, 29}},  // 28.5 -> 28
        {counting(51), {26, 49}},  // 47.5 -> 48
        {counting(21), {11, 20}},  // 19 exactly
    };
    for (const auto& c : cases) {
        EXPECT_EQ(latency_percentiles(c.samples), c.expected) << ::testing::PrintToString(c.samples);
    }
    // Without samples there is no result at all, rather than a pair of zeros.
    EXPECT_EQ(latency_percentiles({}), std::nullopt);
}

TEST(LiveFigures, FinalStatusNamesOnlyTheFiguresThatApply) {
    // The parts keep a fixed order of echo, overflow, latency; a zero count or an empty latency
    // list leaves its part out, and with nothing to add the separator goes too. For 0.0 and 12.5
    // both percentiles fall on index 1, so the status shows 12.50 twice.
    const struct {
        std::int64_t echo;
        std::int64_t overflow;
        std::vector<double> latencies;
        std::string expected;
    } cases[] = {
        {3, 0, {0.5, 1.0, 2.0}, "Stopped · эхо подавлено: 3, final p50/p95: 1.00/2.00 с"},
        {0, 0, {}, "Stopped"},
        {0, 2, {}, "Stopped · перегрузок: 2"},
        {1, 4, {1.234}, "Stopped · эхо подавлено: 1, перегрузок: 4, final p50/p95: 1.23/1.23 с"},
        {0, 0, {0.0, 12.5}, "Stopped · final p50/p95: 12.50/12.50 с"},
    };
    for (const auto& c : cases) EXPECT_EQ(live_final_status(c.echo, c.overflow, c.latencies), c.expected);
}

TEST(LiveFigures, DeviceKeysAndMissingRoutesReadAsWritten) {
    EXPECT_EQ(live_device_key_text({core::Source::remote, "Monitor of Speakers"}), "('remote', 'Monitor of Speakers')");
    // A batch without a device name still gets a usable key, with the source in angle brackets in
    // place of the name.
    EXPECT_EQ(live_device_key_text(audio::live_device_key(core::AudioBatch{.source = core::Source::self})),
              "('self', '<self>')");
    const std::string prefix =
        "Live-режим требует два раздельных маршрута: микрофон для вашей речи и loopback/системный звук для "
        "собеседников. Не найдено: ";
    // The missing routes are joined by commas and closed with a full stop, also when there is only
    // one.
    EXPECT_EQ(missing_capture_routes_message({"микрофон"}), prefix + "микрофон.");
    EXPECT_EQ(missing_capture_routes_message({"микрофон", "системный звук"}), prefix + "микрофон, системный звук.");
}

}  // namespace
}  // namespace tindrel::ui
