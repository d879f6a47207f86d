// The gate this test program puts in front of its workers' import units, driven through the real
// transcription service: a held unit waits for its release, a failed one ends as a worker's
// allocation failure does, a killed one as a worker the kernel ended, and each rule is taken once.

#include "support/recognition_gate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/memory_pool_failure.h"
#include "core/records.h"
#include "generated_whisper_model.h"
#include "recognition/recognition_worker_jobs.h"
#include "recognition/temp_wav.h"
#include "recognition/transcription_service.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/temp_dir.h"
#include "support/test_log.h"

namespace tindrel::ui {
namespace {

namespace fs = std::filesystem;
using recognition::TranscriptionFuture;
using recognition::TranscriptionService;
using tindrel::testing::gate_turn;
using tindrel::testing::gate_unit;
using tindrel::testing::RecognitionGate;
using Results = std::vector<core::TranscriptionResult>;

constexpr auto ANSWER_TIMEOUT = std::chrono::minutes(2);

// A 440 Hz tone at 16 kHz as 16-bit PCM, over [started_at, started_at + seconds].
core::SpeakerTurn tone_turn(double started_at, double seconds = 0.5) {
    core::PcmBytes pcm;
    for (int i = 0; i < static_cast<int>(seconds * 16000); ++i) {
        const auto sample = static_cast<std::int16_t>(8000.0 * std::sin(2.0 * M_PI * 440.0 * i / 16000.0));
        pcm.push_back(static_cast<std::uint8_t>(sample & 0xff));
        pcm.push_back(static_cast<std::uint8_t>((sample >> 8) & 0xff));
    }
    return core::SpeakerTurn{.source = core::Source::remote,
                             .started_at = started_at,
                             .ended_at = started_at + seconds,
                             .sample_rate = 16000,
                             .pcm_bytes = std::move(pcm),
                             .local_cluster_id = 1};
}

class RecognitionGateTest : public ::testing::Test {
protected:
    void SetUp() override { tindrel::testing::write_file(model_file(), testing::generated_model_bytes()); }
    void TearDown() override {
        for (const auto& service : services_) service->stop(true, true);
    }

    fs::path model_file() const { return files_ / "model.bin"; }

    // A service over this test program's workers with the generated model (or another model file).
    TranscriptionService& service(int workers, const std::optional<fs::path>& model = std::nullopt) {
        services_.push_back(std::make_unique<TranscriptionService>(
            recognition::TranscriptionServiceSettings{
                .model = {.model_size = "tiny"}, .max_workers = workers, .model_path = model.value_or(model_file())},
            recognition::TranscriptionWorkerOptions{.executable = fs::read_symlink("/proc/self/exe")}));
        return *services_.back();
    }

    static TranscriptionFuture<core::TranscriptionResult> submit_turn(TranscriptionService& service,
                                                                     std::int64_t index) {
        return service.submit_turn(tone_turn(10.0 * static_cast<double>(index)), 7, "file-1",
                                   {.label = "call.wav", .file_index = 0, .turn_index = index, .total_turns = 3});
    }

    tindrel::testing::TestLog log_;
    tindrel::testing::TempDir files_;
    RecognitionGate gate_;
    std::vector<std::unique_ptr<TranscriptionService>> services_;
};

// The text of the error a future ended with, and whether it was of that type.
template <typename Error, typename T>
::testing::AssertionResult fails_with(const TranscriptionFuture<T>& future) {
    if (!future.wait_for(ANSWER_TIMEOUT)) return ::testing::AssertionFailure() << "no answer";
    try {
        future.get();
    } catch (const Error& error) {
        return ::testing::AssertionSuccess() << error.what();
    } catch (const std::exception& error) {
        return ::testing::AssertionFailure() << "another error: " << error.what();
    }
    return ::testing::AssertionFailure() << "no error";
}

TEST_F(RecognitionGateTest, AHeldTurnWaitsForItsReleaseWhileOthersAnswer) {
    TranscriptionService& two = service(2);
    gate_.hold(gate_turn(2));
    const auto held = submit_turn(two, 2);
    ASSERT_TRUE(gate_.wait_until_held(gate_turn(2)));
    const auto free = submit_turn(two, 3);
    ASSERT_TRUE(free.wait_for(ANSWER_TIMEOUT));
    EXPECT_EQ(free.get().started_at, 30.0);
    EXPECT_FALSE(held.done());

    gate_.release(gate_turn(2));
    ASSERT_TRUE(held.wait_for(ANSWER_TIMEOUT));
    EXPECT_EQ(held.get().started_at, 20.0);

    // The units in the order they started, each with its job and worker.
    const std::vector<tindrel::testing::GateStartedUnit> started = gate_.started();
    ASSERT_EQ(started.size(), 2U);
    EXPECT_EQ(started[0].turn_index, 2);
    EXPECT_EQ(started[1].turn_index, 3);
    for (const auto& unit : started) {
        EXPECT_EQ(unit.job, recognition::recognition_job::TRANSCRIBE_TURN);
        EXPECT_EQ(unit.job_id, "file-1");
    }
    EXPECT_NE(started[0].pid, started[1].pid);
}

TEST_F(RecognitionGateTest, AHoldIsTakenOnceAndAReleaseBeforeTheUnitLetsItThrough) {
    TranscriptionService& one = service(1);
    gate_.hold(gate_unit(1));
    gate_.release(gate_unit(1));
    EXPECT_TRUE(submit_turn(one, 1).wait_for(ANSWER_TIMEOUT));
    EXPECT_TRUE(gate_.held(gate_unit(1)));
    // The next unit finds no hold of its own name, nor the first one's.
    gate_.hold(gate_unit(1));
    const auto second = submit_turn(one, 2);
    ASSERT_TRUE(second.wait_for(ANSWER_TIMEOUT));
    EXPECT_NO_THROW(second.get());
}

// What a rule does to each kind of import unit, and that the unit runs again once it is taken.
struct UnitKind {
    std::string name;
    std::function<TranscriptionFuture<Results>(TranscriptionService&)> submit;
};

// A turn's future as one of a list, so that every kind of unit reads alike.
TranscriptionFuture<Results> as_list(const TranscriptionFuture<core::TranscriptionResult>& future) {
    const recognition::TranscriptionPromise<Results> promise;
    future.add_done_callback([promise](const TranscriptionFuture<core::TranscriptionResult>& done) {
        if (done.error())
            promise.set_error(done.error());
        else
            promise.set_value({done.get()});
    });
    return promise.future();
}

// Two turns of a file-wide unit, as an import cuts them from its extraction: [0, 0.7] and [0.8, 1.5].
std::vector<core::SpeakerTurn> file_turns(const fs::path& extraction) {
    std::vector<core::SpeakerTurn> turns;
    for (const auto [from, to] : {std::pair{0.0, 0.7}, std::pair{0.8, 1.5}}) {
        core::SpeakerTurn turn{.source = core::Source::remote,
                               .started_at = 100.0 + from,
                               .ended_at = 100.0 + to,
                               .sample_rate = 16000,
                               .local_cluster_id = 1};
        turn.audio_path = extraction.string();
        turn.audio_start_seconds = from;
        turn.audio_end_seconds = to;
        turns.push_back(std::move(turn));
    }
    return turns;
}

std::vector<UnitKind> unit_kinds(const fs::path& extraction) {
    const auto turns = [extraction] { return file_turns(extraction); };
    return {
        {"turn",
         [](TranscriptionService& service) {
             return as_list(service.submit_turn(tone_turn(0.0), 7, "file-1",
                                                {.label = "call.wav", .turn_index = 1, .total_turns = 1}));
         }},
        {"whole file",
         [turns](TranscriptionService& service) {
             return service.submit_attributed_media(turns(), 7, "file-1", "call.wav", 1.5);
         }},
        {"chunks",
         [turns](TranscriptionService& service) {
             return service.submit_attributed_chunks(turns(), 7, "file-1", "call.wav", 1.5);
         }},
    };
}

TEST_F(RecognitionGateTest, AFailedUnitEndsOutOfMemoryAndAKilledOneBreaksThePool) {
    const recognition::TemporaryWav extraction = recognition::write_temp_wav(tone_turn(0.0, 1.5));
    int units = 0;
    for (const UnitKind& kind : unit_kinds(extraction.path())) {
        SCOPED_TRACE(kind.name);
        TranscriptionService& first = service(1);
        gate_.fail(gate_unit(++units));
        const auto failed = kind.submit(first);
        const ::testing::AssertionResult out_of_memory = fails_with<core::OutOfMemoryError>(failed);
        EXPECT_TRUE(out_of_memory);
        // The worker lives on and runs the unit again.
        const auto again = kind.submit(first);
        ++units;
        ASSERT_TRUE(again.wait_for(ANSWER_TIMEOUT));
        EXPECT_NO_THROW(again.get());

        gate_.kill(gate_unit(++units));
        const auto killed = kind.submit(first);
        EXPECT_TRUE(fails_with<core::BrokenPoolError>(killed));
        EXPECT_THROW(kind.submit(first), core::BrokenPoolError);
        // A new pool takes the unit up again.
        const auto redone = kind.submit(service(1));
        ++units;
        EXPECT_TRUE(redone.wait_for(ANSWER_TIMEOUT));
        EXPECT_NO_THROW(redone.get());
        EXPECT_EQ(gate_.started().size(), static_cast<std::size_t>(units));
    }
}

TEST_F(RecognitionGateTest, AReleasedUnitGoesOnToItsFailure) {
    TranscriptionService& one = service(1);
    gate_.hold(gate_turn(2));
    gate_.fail(gate_turn(2));
    const auto held = submit_turn(one, 2);
    ASSERT_TRUE(gate_.wait_until_held(gate_turn(2)));
    EXPECT_FALSE(held.done());
    gate_.release(gate_turn(2));
    EXPECT_TRUE(fails_with<core::OutOfMemoryError>(held));
}

// A worker whose address space leaves too little room for a base-width model: the failed
// allocation, wherever it strikes, reaches the service as a memory failure that the import
// recovers from. With the model already loaded by a preload, a margin below a thread's stack
// fails the unit alone (the worker lives on). A larger shortfall in decoding fails the engine's
// decoding state, or takes the worker down inside the engine, which breaks the pool; in loading
// the engine always takes the worker down.
TEST_F(RecognitionGateTest, AWorkerShortOfAddressSpaceFailsItsUnitAsAMemoryFailure) {
    const fs::path base = files_ / "base.bin";
    const fs::path tool = fs::path(TINDREL_TEST_SOURCE_DIR).parent_path() / "tools" / "make-test-whisper-model";
    tindrel::testing::run_tool(
        {"python3", tool.string(), base.string(), "--width", "512", "--layers", "6", "--heads", "8"});
    const struct {
        std::string name;
        bool preloaded;
        std::int64_t margin_mb;
        bool unit_alone;
    } cases[] = {
        {"loading", false, 64, false},
        {"decoding without room for a thread", true, 4, true},
        {"decoding", true, 24, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const tindrel::testing::RecognitionAddressLimit limited(c.margin_mb);
        TranscriptionService& one = service(1, base);
        if (c.preloaded) one.submit_model_preload().get();
        const auto future = submit_turn(one, 1);
        ASSERT_TRUE(future.wait_for(ANSWER_TIMEOUT));
        const std::exception_ptr error = future.error();
        ASSERT_TRUE(error) << "the unit answered";
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& failure) {
            EXPECT_TRUE(core::is_memory_pool_failure(failure)) << failure.what();
            if (c.unit_alone) {
                EXPECT_NE(dynamic_cast<const core::OutOfMemoryError*>(&failure), nullptr) << failure.what();
            }
        }
    }
}

}  // namespace
}  // namespace tindrel::ui
