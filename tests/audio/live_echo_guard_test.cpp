#include "audio/live_echo_guard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "spoken_audio.h"

namespace tindrel::audio {
namespace {

using core::AudioBatch;
using core::Source;
using Samples = std::vector<int>;

constexpr int RATE = 16000;

// Noise-like audio, so that a copy matches at its own lag only. Values are multiples of 4 in
// -12000..12000, so halving and quartering stay exact.
Samples noise(std::size_t count, std::uint32_t seed, int amplitude = 12000) {
    Samples samples(count);
    std::uint32_t state = seed * 2654435761u + 1u;
    for (auto& s : samples) {
        state = state * 1664525u + 1013904223u;
        const int value = static_cast<int>(state >> 8) % (2 * amplitude + 1) - amplitude;
        s = value / 4 * 4;
    }
    return samples;
}

Samples slice(const Samples& samples, std::size_t from, std::size_t count) {
    return Samples(samples.begin() + static_cast<std::ptrdiff_t>(from),
                   samples.begin() + static_cast<std::ptrdiff_t>(from + count));
}

Samples scaled(const Samples& samples, double gain) {
    Samples out(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i)
        out[i] = static_cast<int>(std::nearbyint(samples[i] * gain));
    return out;
}

Samples added(const Samples& a, const Samples& b) {
    Samples out(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) out[i] = a[i] + b[i];
    return out;
}

AudioBatch batch(Source source, double started_at, const Samples& samples, int rate = RATE,
                 std::optional<std::string> device = std::nullopt) {
    AudioBatch b{.source = source,
                 .started_at = started_at,
                 .ended_at = started_at + static_cast<double>(samples.size()) / rate,
                 .sample_rate = rate,
                 .device_name = std::move(device)};
    for (int s : samples) {
        const auto bits = static_cast<std::uint16_t>(static_cast<std::int16_t>(s));
        b.pcm_bytes.push_back(static_cast<std::uint8_t>(bits & 0xFF));
        b.pcm_bytes.push_back(static_cast<std::uint8_t>(bits >> 8));
    }
    return b;
}

AudioBatch remote(double started_at, const Samples& samples, int rate = RATE,
                  std::string device = "Speakers") {
    return batch(Source::remote, started_at, samples, rate, std::move(device));
}

AudioBatch mic(double started_at, const Samples& samples, int rate = RATE) {
    return batch(Source::self, started_at, samples, rate, "Mic");
}

void expect_no_metrics(const LiveEchoDecision& decision) {
    EXPECT_FALSE(decision.is_echo);
    EXPECT_FALSE(decision.should_drop());
    EXPECT_FALSE(decision.correlation.has_value());
    EXPECT_FALSE(decision.residual_ratio.has_value());
    EXPECT_FALSE(decision.coverage_ratio.has_value());
    EXPECT_FALSE(decision.lag_seconds.has_value());
    EXPECT_FALSE(decision.remote_device_name.has_value());
}

TEST(LiveEchoGuard, ACopyUnderAnyGainAndPolarityIsEcho) {
    const Samples heard = noise(RATE, 1);
    const double gains[] = {1.0, 0.5, -1.0, 2.0, -0.25, 0.7, -1.3};
    for (double gain : gains) {
        SCOPED_TRACE(gain);
        LiveEchoGuard guard;
        const auto remembered = guard.observe(remote(50.0, heard));
        EXPECT_FALSE(remembered.should_drop());
        EXPECT_EQ(remembered, LiveEchoDecision{.batch = remote(50.0, heard)});

        const AudioBatch copy = mic(50.0, scaled(heard, gain));
        const auto decision = guard.observe(copy);
        EXPECT_TRUE(decision.is_echo);
        EXPECT_TRUE(decision.should_drop());
        EXPECT_EQ(decision.batch, copy);
        EXPECT_NEAR(decision.correlation.value(), 1.0, 1e-6);
        EXPECT_LT(decision.residual_ratio.value(), 1e-4);  // only the rounding of the scaled copy
        EXPECT_EQ(decision.coverage_ratio, 1.0);
        EXPECT_EQ(decision.lag_seconds, 0.0);
        EXPECT_EQ(decision.remote_device_name, "Speakers");
    }
    LiveEchoGuard guard;
    guard.observe(remote(50.0, heard));
    AudioBatch odd = mic(50.0, heard);
    odd.pcm_bytes.push_back(0x7F);  // a trailing odd byte is no sample
    EXPECT_TRUE(guard.observe(odd).is_echo);
}

// The microphone hears a stretch of a longer system-audio batch `lag` seconds late (or early):
// echo on every lag of the grid up to the limit, never beyond it.
TEST(LiveEchoGuard, FindsTheCopyOnEveryLagUpToTheLimit) {
    const Samples heard = noise(2 * RATE, 2);
    const struct {
        double lag;
        bool echo;
    } cases[] = {{-0.3, true}, {-0.17, true}, {0.0, true},   {0.01, true},  {0.15, true},
                 {0.29, true}, {0.3, true},   {0.35, false}, {-0.35, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lag);
        LiveEchoGuard guard;
        guard.observe(remote(10.0, heard));
        const auto offset = static_cast<std::size_t>(std::lround((0.6 - c.lag) * RATE));
        const auto decision = guard.observe(mic(10.6, slice(heard, offset, RATE)));
        EXPECT_EQ(decision.is_echo, c.echo);
        if (c.echo) {
            EXPECT_NEAR(decision.lag_seconds.value(), c.lag, 1e-9);
            EXPECT_NEAR(decision.correlation.value(), 1.0, 1e-9);
            EXPECT_EQ(decision.coverage_ratio, 1.0);
        } else {
            EXPECT_LT(decision.correlation.value_or(0.0), 0.2);
        }
    }
}

// Besides the grid, the search tries the limits themselves when the grid stops short of them, the
// lags that line up the two batches' starts or ends, and every shift of whole samples within the
// limit: a copy off the grid is found at its own lag, never beyond the limit.
TEST(LiveEchoGuard, FindsACopyOnOrOffTheGridWithinTheLimitsOnly) {
    const Samples heard = noise(2 * RATE, 18);
    const LiveEchoGuardOptions coarse{.max_lag_seconds = 0.25, .lag_step_seconds = 0.1};
    const LiveEchoGuardOptions no_lag{.max_lag_seconds = 0.0};
    // A one-second stretch of the two seconds heard from 10.0, `lag` late, starting at 10.6.
    const auto stretch = [&](double lag) {
        return mic(10.6, slice(heard, static_cast<std::size_t>(std::lround((0.6 - lag) * RATE)), RATE));
    };
    const struct {
        const char* what;
        LiveEchoGuardOptions options;
        AudioBatch microphone;
        std::optional<double> echo_lag;
    } cases[] = {
        {"starts lined up off the grid", {}, mic(10.123, slice(heard, 0, RATE)), 0.123},
        {"ends lined up off the grid", {}, mic(11.123, slice(heard, RATE, RATE)), 0.123},
        {"off the grid, edges not lined up", {}, stretch(0.125), 0.125},
        {"a sample beside the grid", {}, stretch(0.15 + 1.0 / RATE), 0.15 + 1.0 / RATE},
        {"the limit beyond a coarse grid", coarse, stretch(0.25), 0.25},
        {"the other limit", coarse, stretch(-0.25), -0.25},
        {"between coarse steps", coarse, stretch(0.15), 0.15},
        {"beyond the limit of a coarse grid", coarse, stretch(0.26), std::nullopt},
        {"no lag allowed, none needed", no_lag, stretch(0.0), 0.0},
        {"no lag allowed, one needed", no_lag, stretch(0.01), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LiveEchoGuard guard(c.options);
        guard.observe(remote(10.0, heard));
        const auto decision = guard.observe(c.microphone);
        EXPECT_EQ(decision.is_echo, c.echo_lag.has_value());
        if (c.echo_lag) {
            EXPECT_NEAR(decision.lag_seconds.value(), *c.echo_lag, 1e-9);
        }
    }
}

// Speech, as two captures stamp it: the microphone copy is `delay` seconds late in its sound, but
// the two clocks differ by `clock_offset` (a fraction of a grid step and of a sample), so the
// batch times do not say the delay. Before sample-resolution refinement most of these were missed:
// on speech the best grid lag lay beside the copy.
TEST(LiveEchoGuard, ASpeechCopyIsFoundWhateverFractionOfAStepTheClocksDiffer) {
    const auto& spoken = testing::spoken_pcm();
    Samples heard;
    for (std::size_t i = 0; i + 1 < spoken.size(); i += 2)
        heard.push_back(
            static_cast<std::int16_t>(static_cast<std::uint16_t>(spoken[i] | spoken[i + 1] << 8)));
    const double delays[] = {0.0, 0.05, 0.15, 0.29};
    const double offsets[] = {0.0, 0.0043, -0.0071, 0.00537, 1.0 / 3.0 / RATE};
    const double gains[] = {1.0, 0.5, -1.0};
    int checked = 0;
    for (double delay : delays) {
        for (double clock_offset : offsets) {
            for (double gain : gains) {
                SCOPED_TRACE(::testing::Message()
                             << "delay " << delay << " offset " << clock_offset << " gain " << gain);
                const double lag = delay + clock_offset;
                if (std::abs(lag) > 0.3) continue;
                LiveEchoGuard guard;
                guard.observe(remote(100.0, heard));
                // The microphone batch: 2.5 s of the copy, from 0.5 s into the speech.
                const auto from = static_cast<std::size_t>(std::lround(0.5 * RATE));
                const Samples copy = scaled(slice(heard, from, static_cast<std::size_t>(2.5 * RATE)), gain);
                const auto decision = guard.observe(mic(100.0 + 0.5 + lag, copy));
                EXPECT_TRUE(decision.is_echo) << "correlation " << decision.correlation.value_or(-1);
                EXPECT_NEAR(decision.lag_seconds.value_or(9.0), lag, 0.5 / RATE + 1e-9);
                ++checked;
            }
        }
    }
    EXPECT_GT(checked, 50);
}

// Two segmenters never cut one sound at quite the same frames: a copy's batch may reach past the
// remote batch into the silence around the speech. Those quiet edges do not count against the
// coverage; an edge with sound in it does.
TEST(LiveEchoGuard, QuietEdgesOutsideTheRemoteBatchDoNotCountAgainstTheCoverage) {
    const Samples heard = noise(RATE, 21);
    const Samples quiet_lead = noise(480, 22, 40);   // 30 ms far below the energy floor
    const Samples quiet_tail = noise(960, 23, 40);   // 60 ms
    const Samples loud_tail = noise(960, 24, 8000);  // 60 ms of sound the remote side never had
    const auto joined = [](std::initializer_list<Samples> parts) {
        Samples all;
        for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    const struct {
        const char* what;
        Samples microphone;
        std::size_t lead;  // samples before the copy
        bool echo;
        double coverage;
    } cases[] = {
        {"quiet edges on both sides", joined({quiet_lead, heard, quiet_tail}), 480, true, 1.0},
        {"a quiet lead and a loud tail", joined({quiet_lead, heard, loud_tail}), 480, false,
         16000.0 / 16960.0},
        {"a loud tail alone", joined({heard, loud_tail}), 0, false, 16000.0 / 16960.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LiveEchoGuard guard;
        guard.observe(remote(30.0, heard));
        const auto decision = guard.observe(mic(30.0 - static_cast<double>(c.lead) / RATE, c.microphone));
        EXPECT_EQ(decision.is_echo, c.echo);
        EXPECT_NEAR(decision.lag_seconds.value_or(9.0), 0.0, 1e-9);
        EXPECT_NEAR(decision.coverage_ratio.value_or(-1), c.coverage, 1e-9);
    }
}

TEST(LiveEchoGuard, OnlyANearExactCopyIsEcho) {
    const Samples heard = noise(RATE, 3);
    const struct {
        const char* what;
        Samples heard_by_mic;
        bool echo;
        double least_correlation;
    } cases[] = {
        {"faint room noise", added(heard, noise(RATE, 4, 16)), true, 0.9999},
        {"noise above the residual limit", added(heard, noise(RATE, 5, 170)), false, 0.999},
        {"the user speaking over the copy", added(scaled(heard, 0.5), noise(RATE, 6, 6000)), false, 0.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LiveEchoGuard guard;
        guard.observe(remote(20.0, heard));
        const auto decision = guard.observe(mic(20.0, c.heard_by_mic));
        EXPECT_EQ(decision.is_echo, c.echo);
        // The metrics are reported whether or not the batch is echo.
        EXPECT_GT(decision.correlation.value(), c.least_correlation);
        EXPECT_EQ(decision.is_echo, decision.residual_ratio.value() <= 0.005);
        EXPECT_EQ(decision.lag_seconds, 0.0);
        EXPECT_EQ(decision.remote_device_name, "Speakers");
    }
}

TEST(LiveEchoGuard, ACopyThatTheRemoteBatchCoversOnlyInPartIsNoEcho) {
    const Samples heard = noise(RATE, 7);
    LiveEchoGuard guard;
    guard.observe(remote(30.0, slice(heard, 0, RATE * 9 / 10)));
    const auto decision = guard.observe(mic(30.0, heard));
    EXPECT_FALSE(decision.is_echo);
    EXPECT_NEAR(decision.coverage_ratio.value(), 0.9, 1e-12);
    EXPECT_NEAR(decision.correlation.value(), 1.0, 1e-9);
    EXPECT_EQ(decision.lag_seconds, 0.0);
}

// The remote side's segmenter may close a sentence and open the next where the microphone's runs
// on: the copy is then found across the remote batches it spans, silence between them included,
// but only when they come from one device and the microphone has no sound of its own there.
TEST(LiveEchoGuard, ACopySpanningSeveralRemoteBatchesIsEcho) {
    const Samples heard = noise(2 * RATE, 31);
    Samples with_gap = heard;
    std::fill(with_gap.begin() + RATE * 8 / 10, with_gap.begin() + RATE * 12 / 10, 0);
    Samples sound_in_gap = with_gap;
    const Samples own = noise(RATE * 4 / 10, 32, 6000);
    std::copy(own.begin(), own.end(), sound_in_gap.begin() + RATE * 8 / 10);
    const struct {
        const char* what;
        Samples microphone;
        std::size_t first_end, second_start;  // samples of `heard` in the two remote batches
        std::string second_device;
        double lag;
        bool echo;
    } cases[] = {
        {"two batches end to end", heard, RATE * 12 / 10, RATE * 12 / 10, "Speakers", 0.0, true},
        {"two batches end to end, the copy late", heard, RATE * 12 / 10, RATE * 12 / 10, "Speakers", 0.25, true},
        {"a silent gap between them", with_gap, RATE * 8 / 10, RATE * 12 / 10, "Speakers", 0.1, true},
        {"the user speaking in the gap", sound_in_gap, RATE * 8 / 10, RATE * 12 / 10, "Speakers", 0.0, false},
        {"two devices", heard, RATE * 12 / 10, RATE * 12 / 10, "Headset", 0.0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LiveEchoGuard guard;
        guard.observe(remote(40.0, slice(heard, 0, c.first_end)));
        guard.observe(remote(40.0 + static_cast<double>(c.second_start) / RATE,
                             slice(heard, c.second_start, heard.size() - c.second_start), RATE, c.second_device));
        const auto decision = guard.observe(mic(40.0 + c.lag, c.microphone));
        EXPECT_EQ(decision.is_echo, c.echo);
        if (!c.echo) continue;
        EXPECT_NEAR(decision.lag_seconds.value_or(9.0), c.lag, 1e-9);
        EXPECT_NEAR(decision.coverage_ratio.value_or(-1), 1.0, 1e-9);
        EXPECT_EQ(decision.remote_device_name, "Speakers");
    }
}

TEST(LiveEchoGuard, NothingMeasurableGivesNoMetrics) {
    const Samples heard = noise(RATE, 8);
    const Samples silence(RATE, 0);
    const Samples whisper = noise(RATE, 9, 500);  // RMS about 290 of 32768: below the floor
    const struct {
        const char* what;
        AudioBatch reference;
        AudioBatch microphone;
    } cases[] = {
        {"microphone batch of 0.39 s", remote(40.0, heard), mic(40.0, slice(heard, 0, 6240))},
        {"remote batch of 0.39 s", remote(40.0, slice(heard, 0, 6240)), mic(40.0, heard)},
        {"compared stretch of 0.3 s", remote(40.0, heard), mic(41.0, heard)},
        {"no overlap", remote(40.0, heard), mic(41.5, heard)},
        {"silent microphone", remote(40.0, heard), mic(40.0, silence)},
        {"silent system audio", remote(40.0, silence), mic(40.0, heard)},
        {"both below the energy floor", remote(40.0, whisper), mic(40.0, whisper)},
        {"remote at another rate", remote(40.0, noise(48000, 8), 48000), mic(40.0, heard)},
        {"empty microphone batch", remote(40.0, heard), mic(40.0, {})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LiveEchoGuard guard;
        guard.observe(c.reference);
        expect_no_metrics(guard.observe(c.microphone));
    }
}

TEST(LiveEchoGuard, WorksAtTheMicrophoneBatchsOwnRate) {
    constexpr int rate = 8000;
    const Samples heard = noise(rate, 10);
    LiveEchoGuard guard;
    guard.observe(remote(60.0, heard, rate));
    EXPECT_TRUE(guard.observe(mic(60.0, heard, rate)).is_echo);
    // 3,200 samples is 0.4 s at this rate: 3,199 are too few.
    expect_no_metrics(guard.observe(mic(60.0, slice(heard, 0, 3199), rate)));
    EXPECT_TRUE(guard.observe(mic(60.0, slice(heard, 0, 3200), rate)).is_echo);
}

TEST(LiveEchoGuard, LongStretchesAreComparedSubSampled) {
    const Samples heard = noise(5 * RATE, 11);
    LiveEchoGuard guard;
    guard.observe(remote(70.0, heard));
    const auto exact = guard.observe(mic(70.0, heard));
    EXPECT_TRUE(exact.is_echo);
    EXPECT_EQ(exact.coverage_ratio, 1.0);
    EXPECT_FALSE(guard.observe(mic(70.0, added(heard, noise(5 * RATE, 12, 170)))).is_echo);
}

// Old references go at every observation once they ended more than retention + max lag
// (5.3 s) before the new batch started; only the pruned one is lost to a later match.
TEST(LiveEchoGuard, ForgetsRemoteBatchesThatEndedLongBefore) {
    const Samples heard = noise(RATE, 13);
    const Samples other = noise(RATE, 14);
    const struct {
        double ended_before;
        bool remembered;
    } cases[] = {{5.31, false}, {5.29, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ended_before);
        LiveEchoGuard guard;
        guard.observe(remote(100.0 - c.ended_before - 1.0, heard));
        expect_no_metrics(guard.observe(mic(100.0, other)));
        // A copy of the old batch at its own time: still there only when it was kept.
        EXPECT_EQ(guard.observe(mic(100.0 - c.ended_before - 1.0, heard)).is_echo, c.remembered);
    }
}

TEST(LiveEchoGuard, EqualCorrelationsGoToTheNewerReferenceAndTheSmallerLag) {
    const Samples heard = noise(RATE, 15);
    LiveEchoGuard guard;
    guard.observe(remote(80.0, heard, RATE, "older"));
    guard.observe(remote(80.0, heard, RATE, "newer"));
    EXPECT_EQ(guard.observe(mic(80.0, heard)).remote_device_name, "newer");

    // Audio that repeats every 0.1 s matches on every lag that is a multiple of 0.1 s alike.
    const Samples period = noise(RATE / 10, 16);
    Samples repeating;
    for (int i = 0; i < 30; ++i) repeating.insert(repeating.end(), period.begin(), period.end());
    LiveEchoGuard periodic;
    periodic.observe(remote(90.0, repeating));
    const auto decision = periodic.observe(mic(91.0, slice(repeating, RATE + 2 * RATE / 10, RATE)));
    EXPECT_TRUE(decision.is_echo);
    EXPECT_NEAR(decision.lag_seconds.value(), -0.3, 1e-9);
}

TEST(LiveEchoGuard, RefusesABatchOfTheWrongSourceWithoutPruning) {
    const Samples heard = noise(RATE, 17);
    LiveEchoGuard guard;
    guard.observe(remote(10.0, heard));
    try {
        guard.remember_remote(mic(1000.0, heard));
        ADD_FAILURE() << "a microphone batch was remembered";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Only a remote batch can be an echo reference.");
    }
    try {
        guard.classify_self(remote(1000.0, heard));
        ADD_FAILURE() << "a remote batch was classified";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Only a self batch can be classified as microphone echo.");
    }
    EXPECT_TRUE(guard.classify_self(mic(10.0, heard)).is_echo);
    guard.clear();
    expect_no_metrics(guard.classify_self(mic(10.0, heard)));
}

// Each row's fault comes with every later row's fault too: the first one is reported.
TEST(LiveEchoGuard, ConstructorRefusesBadSettingsInOrder) {
    using Fault = std::function<void(LiveEchoGuardOptions&)>;
    const struct {
        Fault fault;
        const char* message;
    } faults[] = {
        {[](auto& o) { o.max_lag_seconds = -0.1; }, "max_lag_seconds cannot be negative."},
        {[](auto& o) { o.correlation_threshold = 1.01; }, "correlation_threshold must be between 0 and 1."},
        {[](auto& o) { o.energy_floor = -0.001; }, "energy_floor cannot be negative."},
        {[](auto& o) { o.residual_ratio_threshold = -0.5; },
         "residual_ratio_threshold must be between 0 and 1."},
        {[](auto& o) { o.minimum_coverage_ratio = 2.0; }, "minimum_coverage_ratio must be between 0 and 1."},
        {[](auto& o) { o.min_compare_seconds = 0.0; }, "Echo comparison durations must be positive."},
        {[](auto& o) { o.lag_step_seconds = -0.01; }, "Echo comparison durations must be positive."},
        {[](auto& o) { o.retention_seconds = 0.0; }, "Echo retention durations must be positive."},
        {[](auto& o) { o.max_compare_seconds = -1.0; }, "Echo retention durations must be positive."},
    };
    const std::size_t count = std::size(faults);
    for (std::size_t first = 0; first < count; ++first) {
        LiveEchoGuardOptions options;
        for (std::size_t i = first; i < count; ++i) faults[i].fault(options);
        try {
            LiveEchoGuard guard(options);
            ADD_FAILURE() << "accepted, expected: " << faults[first].message;
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), faults[first].message);
        }
    }
    const LiveEchoGuardOptions limits{.max_lag_seconds = 0.0,
                                      .correlation_threshold = 1.0,
                                      .energy_floor = 0.0,
                                      .residual_ratio_threshold = 0.0,
                                      .minimum_coverage_ratio = 1.0};
    EXPECT_NO_THROW(LiveEchoGuard{limits});
    // A grid of a billion lags would make every classification unbounded.
    EXPECT_THROW(LiveEchoGuard({.max_lag_seconds = 1.0, .lag_step_seconds = 1e-9}), std::invalid_argument);
}

}  // namespace
}  // namespace tindrel::audio
