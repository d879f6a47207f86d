/*
 * Checks the live session's life cycle (idle, listening, stopping_capture, draining and back to
 * idle), the ingress that stores pushed batches until they are drained, and the rules that hold
 * microphone batches back. Operations carry a session id, and a wrong one is refused without
 * changing the state. Most tests build their own LiveSession and pass explicit times, so holding
 * and releasing are checked without sleeping. The concurrency test is the one that runs real
 * threads against a shared session. The last test covers the free function that reorders
 * overlapping batches.
 */
#include "audio/live_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/logging.h"

namespace tindrel::audio {
namespace {

using core::AudioBatch;
using core::Source;
using State = LiveSessionState;

// The batch always lasts one second, and the hold tests rely on that: a start of 10.0 gives an end
// of 11.0. The payload is the same four bytes each time and is not scaled to the duration, so
// batches differ only by source, device and start.
AudioBatch batch(Source source, std::optional<std::string> device = std::nullopt, double started_at = 0.0) {
    return AudioBatch{.source = source,
                      .started_at = started_at,
                      .ended_at = started_at + 1.0,
                      .sample_rate = 16000,
                      .pcm_bytes = {1, 2, 3, 4},
                      .device_name = std::move(device)};
}

// Every successful start of a table row uses this id. It has no surrounding blanks, so stripping
// leaves it as it is and it can be compared directly with session_id().
constexpr const char* ID = "live-1";

// A session brought into `state` for the id ID.
void bring_to(LiveSession& session, State state) {
    // Walks the legal order of calls and returns as soon as the wanted state is reached. With idle
    // nothing is called, so the session has no id and even ID counts as stale there.
    if (state == State::idle) return;
    session.start(ID);
    if (state == State::listening) return;
    session.begin_stop(ID);
    if (state == State::stopping_capture) return;
    session.capture_stopped(ID);
}

// Runs each row on a fresh session: bring it to `from`, apply one operation, then compare the
// error text, the state and the id. Rows for an operation called twice, such as begin_stop while
// stopping or capture_stopped while draining, show which repeats are accepted without an error.
TEST(LiveSession, StateTableOfEveryOperation) {
    using Operation = std::function<void(LiveSession&)>;
    const Operation start = [](LiveSession& s) { s.start(ID); };
    const Operation begin_stop = [](LiveSession& s) { s.begin_stop(ID); };
    const Operation capture_stopped = [](LiveSession& s) { s.capture_stopped(ID); };
    const Operation drain = [](LiveSession& s) { s.drain_ingress(ID); };
    const Operation finish = [](LiveSession& s) { s.finish(ID, true); };
    // Passing false makes finish refuse even though the session is draining and its ingress is
    // empty. The flag is thus a condition of its own, besides the stored envelopes that
    // FinishWaitsForTheIngressToBeDrained covers.
    const Operation finish_busy = [](LiveSession& s) { s.finish(ID, false); };
    // Without an id abort works in every state, idle included. With an id it must match the
    // current session, so on an idle session abort(ID) is an error while abort() is not.
    const Operation abort_any = [](LiveSession& s) { s.abort(); };
    const Operation abort_own = [](LiveSession& s) { s.abort(ID); };
    const Operation begin_stop_other = [](LiveSession& s) { s.begin_stop("other"); };
    const Operation stopped_other = [](LiveSession& s) { s.capture_stopped("other"); };
    const Operation drain_other = [](LiveSession& s) { s.drain_ingress("other"); };
    const Operation finish_other = [](LiveSession& s) { s.finish("other", true); };
    const Operation abort_other = [](LiveSession& s) { s.abort("other"); };

    // The texts are compared in full, so a change of wording in the session has to be repeated
    // here.
    const std::string stale = "Stale live session id.";
    const std::string early = "Capture can only finish after begin_stop().";
    const std::string busy = "Live session still has captured or scheduled batches.";
    const struct {
        State from;
        const char* name;
        Operation operation;
        State to;           // when no error is expected
        std::string error;  // empty: no error
    } cases[] = {
        {State::idle, "start", start, State::listening, ""},
        {State::idle, "begin_stop", begin_stop, State::idle, stale},
        {State::idle, "capture_stopped", capture_stopped, State::idle, stale},
        {State::idle, "drain", drain, State::idle, stale},
        {State::idle, "finish", finish, State::idle, stale},
        {State::idle, "abort()", abort_any, State::idle, ""},
        {State::idle, "abort(id)", abort_own, State::idle, stale},

        {State::listening, "start", start, State::listening,
         "Cannot start live session while state is listening."},
        {State::listening, "begin_stop", begin_stop, State::stopping_capture, ""},
        {State::listening, "capture_stopped", capture_stopped, State::listening, early},
        {State::listening, "drain", drain, State::listening, ""},
        {State::listening, "finish", finish, State::listening,
         "Cannot finish live session while state is listening."},
        {State::listening, "abort()", abort_any, State::idle, ""},
        {State::listening, "abort(id)", abort_own, State::idle, ""},
        {State::listening, "begin_stop(other)", begin_stop_other, State::listening, stale},
        {State::listening, "abort(other)", abort_other, State::listening, stale},

        {State::stopping_capture, "start", start, State::stopping_capture,
         "Cannot start live session while state is stopping_capture."},
        {State::stopping_capture, "begin_stop", begin_stop, State::stopping_capture, ""},
        {State::stopping_capture, "capture_stopped", capture_stopped, State::draining, ""},
        {State::stopping_capture, "finish", finish, State::stopping_capture,
         "Cannot finish live session while state is stopping_capture."},
        {State::stopping_capture, "capture_stopped(other)", stopped_other, State::stopping_capture, stale},
        {State::stopping_capture, "abort()", abort_any, State::idle, ""},

        {State::draining, "start", start, State::draining,
         "Cannot start live session while state is draining."},
        {State::draining, "begin_stop", begin_stop, State::draining,
         "Cannot stop capture while state is draining."},
        {State::draining, "capture_stopped", capture_stopped, State::draining, ""},
        {State::draining, "drain", drain, State::draining, ""},
        {State::draining, "finish", finish, State::idle, ""},
        {State::draining, "finish(busy)", finish_busy, State::draining, busy},
        {State::draining, "drain(other)", drain_other, State::draining, stale},
        {State::draining, "finish(other)", finish_other, State::draining, stale},
        {State::draining, "abort(id)", abort_own, State::idle, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(to_text(c.from)) + " / " + c.name);
        LiveSession session;
        bring_to(session, c.from);
        // Taken after bring_to, so it is empty for idle rows and ID for the others. A refused
        // operation must leave exactly this value behind.
        const auto id_before = session.session_id();
        if (c.error.empty()) {
            EXPECT_NO_THROW(c.operation(session));
        } else {
            // Written out instead of using EXPECT_THROW because the message matters too.
            // ADD_FAILURE records the missing error and throws nothing, so the checks after the
            // block still run.
            try {
                c.operation(session);
                ADD_FAILURE() << "no error";
            } catch (const std::runtime_error& error) {
                EXPECT_EQ(error.what(), c.error);
            }
            EXPECT_EQ(session.session_id(), id_before) << "a refused operation changed the id";
        }
        // Checked after refused operations as well, which is why rows with an error repeat their
        // `from` state in `to`.
        EXPECT_EQ(session.state(), c.to);
        // The id exists exactly as long as the session is not idle. Every way back to idle, by
        // finish or by abort, has to clear it.
        if (c.to == State::idle) {
            EXPECT_FALSE(session.session_id().has_value());
        } else {
            EXPECT_EQ(session.session_id(), std::optional<std::string>(ID));
        }
    }
}

// An absent or empty id asks for a random one of 32 lowercase hex digits, while an id made of
// blanks only is an error. The empty check therefore has to come before stripping: otherwise "
// \t\n" would turn into "" and silently get a random id.
TEST(LiveSession, StartTakesAStrippedIdOrMakesARandomOne) {
    const auto is_random_id = [](const std::string& id) {
        return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
    };
    LiveSession session;
    const std::string first = session.start();
    EXPECT_TRUE(is_random_id(first)) << first;
    EXPECT_EQ(session.session_id(), first);
    // start is refused unless the session is idle, so each attempt is aborted before the next one.
    session.abort();
    const std::string second = session.start("");
    EXPECT_TRUE(is_random_id(second)) << second;
    EXPECT_NE(first, second);
    session.abort();

    // The bytes C2 A0 are a no-break space in UTF-8. Stripping has to know it besides the ASCII
    // blanks, or the id would keep two invisible bytes at its end.
    EXPECT_EQ(session.start(" \t live-7\xC2\xA0\n"), "live-7");
    EXPECT_EQ(session.session_id(), "live-7");
    session.abort();

    try {
        session.start(" \t\n");
        ADD_FAILURE() << "blanks only were accepted";
    } catch (const std::invalid_argument& error) {
        // This is an invalid_argument, whereas the wrong-state and stale-id errors are caught as
        // runtime_error. Code that catches only the latter would miss it.
        EXPECT_STREQ(error.what(), "Live session id cannot be empty.");
    }
    // The id is rejected before anything changes, so the session is still idle and could be
    // started again.
    EXPECT_EQ(session.state(), State::idle);
    EXPECT_FALSE(session.session_id().has_value());
}

// A push that is not accepted returns an empty optional instead of throwing, unlike the other
// operations given a stale id. The id is compared as it stands: "live-1 " with its trailing blank
// does not match, although start would have stripped it.
TEST(LiveSession, PushAcceptsWhileListeningOrStoppingOnlyForTheCurrentId) {
    const struct {
        State state;
        const char* id;
        bool accepted;
    } cases[] = {
        {State::idle, ID, false},
        {State::listening, ID, true},
        {State::stopping_capture, ID, true},
        {State::draining, ID, false},
        {State::listening, "other", false},
        {State::stopping_capture, "live-1 ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(to_text(c.state)) + " / " + c.id);
        LiveSession session;
        bring_to(session, c.state);
        const auto envelope = session.push(c.id, batch(Source::self), 12.5);
        EXPECT_EQ(envelope.has_value(), c.accepted);
        // An idle session has no current id, so draining it would throw. In the other states the
        // drain shows that a refused push stored nothing.
        if (c.state != State::idle) {
            EXPECT_EQ(session.drain_ingress(ID).size(), c.accepted ? 1u : 0u);
        }
    }
}

// The counter belongs to the pair of source and device name, so "Mic A" as self and "Mic A" as
// remote count separately. The numbering carries on through stopping_capture and begins again at 1
// with the next start, even under the same id.
TEST(LiveSession, SequencesCountPerDeviceKeyAndRestartAtEveryStart) {
    LiveSession session;
    session.start(ID);
    // A missing name and an empty one fall back to the same placeholder for the source. That is
    // why the unnamed self batch gets 1 and the one named "" gets 2 under "<self>".
    const struct {
        AudioBatch batch;
        std::int64_t sequence;
        LiveDeviceKey key;
    } pushes[] = {
        {batch(Source::self, "Mic A"), 1, {Source::self, "Mic A"}},
        {batch(Source::self, "Mic B"), 1, {Source::self, "Mic B"}},
        {batch(Source::self), 1, {Source::self, "<self>"}},
        {batch(Source::self, ""), 2, {Source::self, "<self>"}},
        {batch(Source::remote), 1, {Source::remote, "<remote>"}},
        {batch(Source::remote, "Mic A"), 1, {Source::remote, "Mic A"}},
        {batch(Source::self, "Mic A"), 2, {Source::self, "Mic A"}},
    };
    std::vector<LiveBatchEnvelope> returned;
    for (const auto& p : pushes) {
        const auto envelope = session.push(ID, p.batch, 3.0);
        ASSERT_TRUE(envelope.has_value());
        EXPECT_EQ(envelope->sequence, p.sequence);
        EXPECT_EQ(envelope->device_key(), p.key);
        EXPECT_EQ(envelope->session_id, ID);
        EXPECT_EQ(envelope->batch, p.batch);
        EXPECT_EQ(envelope->captured_at, 3.0);
        returned.push_back(*envelope);
    }
    // Pushes are still taken between begin_stop and capture_stopped. "Mic A" has had two batches
    // by now, so the next one is number 3.
    session.begin_stop(ID);
    const auto flushed = session.push(ID, batch(Source::self, "Mic A"));
    ASSERT_TRUE(flushed.has_value());
    EXPECT_EQ(flushed->sequence, 3) << "a batch flushed while stopping continues the numbering";
    returned.push_back(*flushed);
    // Compares whole envelopes across all devices, so the drain order is the order of the pushes
    // and not grouped by device. The second drain is empty because the first one removed what it
    // returned.
    EXPECT_EQ(session.drain_ingress(ID), returned) << "drained in push order";
    EXPECT_TRUE(session.drain_ingress(ID).empty());

    // finish is allowed only while draining and with an empty ingress, hence capture_stopped first
    // and no further push after the drain above.
    session.capture_stopped(ID);
    session.finish(ID, true);
    session.start(ID);
    EXPECT_EQ(session.push(ID, batch(Source::self, "Mic A"))->sequence, 1);
}

// The default time cannot be predicted, so it is bracketed by two readings of the same clock.
// Equality is allowed on both sides because the clock may not advance between the calls.
TEST(LiveSession, CapturedAtDefaultsToTheMonotonicClock) {
    LiveSession session;
    session.start(ID);
    const double before = monotonic_seconds();
    const auto envelope = session.push(ID, batch(Source::remote));
    const double after = monotonic_seconds();
    ASSERT_TRUE(envelope.has_value());
    EXPECT_GE(envelope->captured_at, before);
    EXPECT_LE(envelope->captured_at, after);
}

TEST(LiveSession, FinishWaitsForTheIngressToBeDrained) {
    LiveSession session;
    session.start(ID);
    session.push(ID, batch(Source::self));
    session.begin_stop(ID);
    session.capture_stopped(ID);
    // After capture_stopped a late batch is turned away without an error. The drain below yields
    // one envelope, not two, which confirms that it was not stored.
    EXPECT_FALSE(session.push(ID, batch(Source::self)).has_value());
    try {
        // The true argument does not override the session's own check: one envelope is still
        // stored, so finish refuses and the session stays in draining, where it can be drained and
        // finished again.
        session.finish(ID, true);
        ADD_FAILURE() << "finished with a stored envelope";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Live session still has captured or scheduled batches.");
    }
    EXPECT_EQ(session.state(), State::draining);
    EXPECT_EQ(session.drain_ingress(ID).size(), 1u);
    session.finish(ID, true);
    EXPECT_EQ(session.state(), State::idle);
    EXPECT_FALSE(session.session_id().has_value());
}

// Restarts under the same id on purpose: leftovers could not be told apart by their id, so abort
// or start has to drop both the stored envelopes and the counters.
TEST(LiveSession, AbortForgetsStoredEnvelopesAndCounters) {
    LiveSession session;
    session.start(ID);
    session.push(ID, batch(Source::self));
    session.abort(ID);
    session.start(ID);
    EXPECT_TRUE(session.drain_ingress(ID).empty());
    EXPECT_EQ(session.push(ID, batch(Source::self))->sequence, 1);
}

// Capture threads of several devices push at once while the window thread keeps draining: every
// batch comes out exactly once, numbered 1..N per device in the order that device pushed them.
TEST(LiveSession, ConcurrentPushesAreNeitherLostNorNumberedTwice) {
    // Six threads with 2000 batches each give 12000 envelopes. Threads 0 to 3 use a named device
    // each, with 1 and 3 as remote, and threads 4 and 5 share the key "<self>".
    constexpr int DEVICES = 6;
    constexpr int PER_DEVICE = 2000;
    LiveSession session;
    session.start(ID);
    // Counts the threads that still have batches to push. It and the session are declared before
    // the vector of threads, so they outlive the threads that hold references to them.
    std::atomic<int> running{DEVICES};
    std::vector<std::jthread> capture;
    for (int d = 0; d < DEVICES; ++d) {
        capture.emplace_back(core::logged_thread("test-capture", [&session, &running, d] {
            // The last two threads push unnamed self batches and so share one key and counter.
            const Source source = d < 4 && d % 2 == 1 ? Source::remote : Source::self;
            const auto name =
                d < 4 ? std::optional<std::string>("device " + std::to_string(d)) : std::nullopt;
            for (int i = 0; i < PER_DEVICE; ++i) {
                // The start time encodes both thread and batch: thread 3, batch 17 gives 3000017.
                // These are whole numbers that a double holds exactly, so they can be compared for
                // equality later.
                if (!session.push(ID, batch(source, name, d * 1e6 + i))) ADD_FAILURE() << "push refused";
            }
            running.fetch_sub(1);
        }));
    }
    std::vector<LiveBatchEnvelope> drained;
    // No capture progress is noted in this test, so microphone batches are not held back and a
    // drain may return them at once.
    while (running.load() > 0) {
        for (auto& envelope : session.drain_ingress(ID)) drained.push_back(std::move(envelope));
        std::this_thread::yield();
    }
    // Destroying the jthreads joins them, so no push can come after this. Only then may capture be
    // declared stopped, since later pushes would be refused.
    capture.clear();
    session.begin_stop(ID);
    session.capture_stopped(ID);
    // Picks up batches pushed after the loop's last drain. Without it finish would refuse because
    // of stored envelopes, and the total below could fall short.
    for (auto& envelope : session.drain_ingress(ID)) drained.push_back(std::move(envelope));
    session.finish(ID, true);

    ASSERT_EQ(drained.size(), static_cast<std::size_t>(DEVICES * PER_DEVICE));
    std::map<LiveDeviceKey, std::int64_t> last_sequence;
    std::map<int, double> last_start;  // per pushing thread
    for (const auto& envelope : drained) {
        // A new key starts at 0, so the first envelope of each device must carry 1. Being a
        // reference, it also stores the new value for the next round.
        auto& sequence = last_sequence[envelope.device_key()];
        EXPECT_EQ(envelope.sequence, sequence + 1) << envelope.device_key().device_name;
        sequence = envelope.sequence;
        // Dividing by 1e6 and cutting off the fraction gives the thread back: 3000017 becomes 3.
        // This is finer than the device key, because threads 4 and 5 share one key and may
        // interleave, yet each one's own batches must stay in order.
        const int thread = static_cast<int>(envelope.batch.started_at / 1e6);
        const auto previous = last_start.find(thread);
        if (previous != last_start.end()) {
            EXPECT_EQ(envelope.batch.started_at, previous->second + 1);
        }
        last_start[thread] = envelope.batch.started_at;
    }
    EXPECT_EQ(last_sequence.size(), 5u);  // four named devices and the shared unnamed key
    EXPECT_EQ(last_sequence.at({Source::self, "device 0"}), PER_DEVICE);
    EXPECT_EQ(last_sequence.at({Source::remote, "device 1"}), PER_DEVICE);
    // Two threads share this counter, so it has to reach 4000 without a gap or a repeat.
    EXPECT_EQ(last_sequence.at({Source::self, "<self>"}), 2 * PER_DEVICE);
}

// The activity of one frame of a device whose frame clock now stands at `clock`.
core::ActivityUpdate progress(Source source, const std::string& device, double clock) {
    return core::ActivityUpdate{.source = source, .device_name = device, .updated_at = clock};
}

// Drains with an explicit time and names each batch by source and whole start second, such as
// "self@10". Whatever it lists has left the session, so a second call shows only what was released
// or pushed since.
std::vector<std::string> drained_names(LiveSession& session, double now) {
    std::vector<std::string> names;
    for (const auto& envelope : session.drain_ingress(ID, now))
        names.push_back(std::string(core::to_text(envelope.batch.source)) + "@" +
                        std::to_string(static_cast<int>(envelope.batch.started_at)));
    return names;
}

// A microphone batch waits until the remote capture has heard past its end by the guard's lag
// window (0.3 s), so that its remote original is there to compare with; a remote batch never waits.
TEST(LiveSession, AMicrophoneBatchWaitsForTheRemoteCaptureToHearPastItsEnd) {
    LiveSession session;
    session.start(ID);
    const double t = 1000.0;  // monotonic seconds
    // The return value says whether this progress let a held batch go. Nothing is stored yet, so
    // it is false, but the session now knows a remote device that has to be waited for.
    EXPECT_FALSE(session.note_capture_progress(ID, progress(Source::remote, "speakers.monitor", 9.0), t));
    session.push(ID, batch(Source::self, "mic", 10.0), t);  // ends at 11.0
    // The deadline counts from the captured_at given to push, not from the batch's own start or
    // end, which run on the frame clock.
    EXPECT_EQ(session.next_release_at(), t + LIVE_ECHO_HOLD_SECONDS);
    EXPECT_TRUE(drained_names(session, t).empty());
    // The remote batch was pushed later but comes out first. A held microphone batch does not
    // block what is stored behind it.
    session.push(ID, batch(Source::remote, "speakers.monitor", 10.0), t + 0.1);
    EXPECT_EQ(drained_names(session, t + 0.1), std::vector<std::string>{"remote@10"});

    // The clock reaches 11.3: the frame after it shows that everything up to 11.3 was pushed.
    EXPECT_FALSE(
        session.note_capture_progress(ID, progress(Source::remote, "speakers.monitor", 11.29), t + 0.2));
    // The clock now reads 11.32, past the 11.3 that is needed, but the batch still waits: only the
    // previous reading, 11.29, counts as fully pushed. The next update makes 11.32 that previous
    // reading and releases it.
    EXPECT_FALSE(
        session.note_capture_progress(ID, progress(Source::remote, "speakers.monitor", 11.32), t + 0.3));
    EXPECT_TRUE(drained_names(session, t + 0.3).empty());
    EXPECT_TRUE(
        session.note_capture_progress(ID, progress(Source::remote, "speakers.monitor", 11.35), t + 0.4));
    // The batch is released but not drained yet. There is no deadline any more because nothing is
    // being held.
    EXPECT_FALSE(session.next_release_at().has_value());
    EXPECT_EQ(drained_names(session, t + 0.4), std::vector<std::string>{"self@10"});
    // Microphone progress lets nothing go.
    EXPECT_FALSE(session.note_capture_progress(ID, progress(Source::self, "mic", 50.0), t + 0.5));
}

// The remote clock stays at about 5 s, far short of the 11.3 s the batch needs, so only elapsed
// time or the end of capture can release it. The hold ends exactly at its limit, and begin_stop
// alone is not enough because remote batches may still arrive until capture_stopped.
TEST(LiveSession, AHeldBatchGoesAfterTheHoldTimeOrWhenCaptureStopped) {
    const double t = 2000.0;
    const struct {
        const char* what;
        std::function<void(LiveSession&)> then;
        double drained_at;
        bool released;
    } cases[] = {
        {"just before the hold ends", [](LiveSession&) {}, t + LIVE_ECHO_HOLD_SECONDS - 0.01, false},
        {"when the hold ends", [](LiveSession&) {}, t + LIVE_ECHO_HOLD_SECONDS, true},
        {"still stopping capture", [](LiveSession& s) { s.begin_stop(ID); }, t + 0.1, false},
        {"capture stopped", [](LiveSession& s) { s.begin_stop(ID), s.capture_stopped(ID); }, t + 0.1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LiveSession session;
        session.start(ID);
        // Noted before the push so that the session has a remote device to wait for. Without one
        // the batch would go at once and the unreleased cases would fail.
        session.note_capture_progress(ID, progress(Source::remote, "out.monitor", 5.0), t);
        session.note_capture_progress(ID, progress(Source::remote, "out.monitor", 5.03), t);
        session.push(ID, batch(Source::self, "mic", 10.0), t);
        c.then(session);
        EXPECT_EQ(drained_names(session, c.drained_at).size(), c.released ? 1U : 0U);
        // A batch that is still held keeps its deadline after a drain that passed it over, so the
        // caller knows when to try again.
        EXPECT_EQ(session.next_release_at().has_value(), !c.released);
    }
}

TEST(LiveSession, EveryRemoteDeviceThatIsStillHeardIsWaitedForButNoneThatFellSilent) {
    const double t = 3000.0;
    LiveSession session;
    session.start(ID);
    for (const char* device : {"a.monitor", "b.monitor", "c.monitor"})
        session.note_capture_progress(ID, progress(Source::remote, device, 5.0), t);
    // Two updates are needed to get this device past the mark: the second one shows that
    // everything up to 12.0 was pushed, which covers 11.3. The other two devices still stand at
    // 5.0.
    session.note_capture_progress(ID, progress(Source::remote, "a.monitor", 12.0), t + 0.1);
    session.note_capture_progress(ID, progress(Source::remote, "a.monitor", 12.03), t + 0.1);
    session.push(ID, batch(Source::self, "mic", 10.0), t + 0.2);
    EXPECT_TRUE(drained_names(session, t + 0.2).empty()) << "b.monitor has not got there yet";
    EXPECT_FALSE(session.note_capture_progress(ID, progress(Source::remote, "b.monitor", 11.4), t + 1.0));
    EXPECT_FALSE(session.note_capture_progress(ID, progress(Source::remote, "b.monitor", 11.43), t + 1.0))
        << "c.monitor was heard 1 s ago and has not got there";
    EXPECT_TRUE(drained_names(session, t + 1.0).empty());
    // How long a device has been silent is measured with the time passed in, not with its frame
    // clock. At 1.0 s of silence c.monitor still blocks the batch, at 2.6 s it no longer does, and
    // b.monitor has already passed 11.3.
    EXPECT_TRUE(session.note_capture_progress(ID, progress(Source::remote, "b.monitor", 11.46), t + 2.6))
        << "c.monitor was last heard 2.6 s ago: a suspended sink is not waited for";
    EXPECT_EQ(drained_names(session, t + 2.6).size(), 1U);

    // Without any remote capture nothing waits.
    LiveSession alone;
    alone.start(ID);
    alone.push(ID, batch(Source::self, "mic", 10.0), t);
    EXPECT_EQ(alone.drain_ingress(ID, t).size(), 1U);
    // Progress of another session, or once capture has stopped, is ignored.
    EXPECT_FALSE(alone.note_capture_progress("other", progress(Source::remote, "a.monitor", 1.0), t));
}

TEST(LiveSession, RemoteFirstAmongOverlappingOrdersEachRunOfOverlappingBatches) {
    // Sets only the source and the times. Sequence and captured_at are equal for all envelopes, so
    // they cannot be what decides the order.
    const auto envelope = [](Source source, double start, double end) {
        LiveBatchEnvelope e;
        e.batch = AudioBatch{.source = source, .started_at = start, .ended_at = end, .sample_rate = 16000};
        return e;
    };
    // By start time the batches form two runs: self 1 to 3 with remote 2.5 to 4, and self 5 to 7
    // with remote 6.5 to 8. Within each run the remote batch moves to the front, but the runs stay
    // in time order, so remote 6.5 does not overtake self 1.
    const auto ordered = remote_first_among_overlapping(
        {envelope(Source::self, 5.0, 7.0), envelope(Source::self, 1.0, 3.0),
         envelope(Source::remote, 2.5, 4.0), envelope(Source::remote, 6.5, 8.0)});
    std::vector<std::string> order;
    for (const auto& e : ordered)
        order.push_back(std::string(core::to_text(e.batch.source)) +
                        std::to_string(static_cast<int>(e.batch.started_at)));
    // The names cut the start to whole seconds, so "remote2" is the batch that starts at 2.5 and
    // "remote6" the one at 6.5.
    EXPECT_EQ(order, (std::vector<std::string>{"remote2", "self1", "remote6", "self5"}));
}

}  // namespace
}  // namespace tindrel::audio
