/*
 * Carries a live session from idle through listening, stopping_capture and draining back to idle,
 * queueing captured batches on the way. push numbers and stores each accepted batch, and a
 * microphone batch may be held there until remote capture has moved past its end.
 * note_capture_progress, the passing of time or the end of capture lifts the hold, and
 * drain_ingress hands over whatever is not held. A normal shutdown calls begin_stop,
 * capture_stopped, drain_ingress and finish in that order, while abort resets at once. The public
 * methods take the same re-entrant lock, and the private helpers rely on their caller holding it.
 */
#include "audio/live_session.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>
#include <random>
#include <stdexcept>
#include <utility>

#include "core/text.h"

namespace tindrel::audio {

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

std::string state_error(std::string_view prefix, LiveSessionState state) {
    std::string message(prefix);
    message += to_text(state);
    message += '.';
    return message;
}

}  // namespace

// Batches with a missing or empty device name share one key per source, the source's text in angle
// brackets, so they are numbered together in push.
LiveDeviceKey live_device_key(const core::AudioBatch& batch) {
    if (batch.device_name && !batch.device_name->empty()) return {batch.source, *batch.device_name};
    std::string name = "<";
    name += core::to_text(batch.source);
    name += '>';
    return {batch.source, std::move(name)};
}

std::string_view to_text(LiveSessionState state) {
    switch (state) {
        case LiveSessionState::idle:
            return "idle";
        case LiveSessionState::listening:
            return "listening";
        case LiveSessionState::stopping_capture:
            return "stopping_capture";
        case LiveSessionState::draining:
            return "draining";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so compilers can
    // warn when a new state is left out.
    return "idle";
}

std::string random_live_session_id() {
    // std::random_device reads the operating system's entropy source.
    std::random_device device;
    std::array<std::uint8_t, 16> bytes{};
    // Each 32-bit word fills four bytes, lowest byte first, so four reads fill all 16.
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        const std::uint32_t word = device();
        for (std::size_t j = 0; j < 4; ++j) bytes[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
    }
    // Only the top bits are overwritten: a byte 0xAB becomes 0x4B here and prints as "4b". The id
    // is 32 hex digits without dashes.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string id;
    id.reserve(32);
    for (std::uint8_t byte : bytes) {
        id.push_back(DIGITS[byte >> 4]);
        id.push_back(DIGITS[byte & 0x0F]);
    }
    return id;
}

// Puts remote batches ahead of self batches within each run of overlapping ones, since
// LiveEchoGuard compares a microphone batch only with remote batches it already remembers. Self
// 0–3, remote 1–2 and self 2.5–4 form one run and come out as remote 1–2, self 0–3, self 2.5–4.
// Within a run the result is therefore no longer sorted by start time.
std::vector<LiveBatchEnvelope> remote_first_among_overlapping(std::vector<LiveBatchEnvelope> group) {
    std::stable_sort(group.begin(), group.end(),
                     [](const auto& a, const auto& b) { return a.batch.started_at < b.batch.started_at; });
    auto run_begin = group.begin();
    while (run_begin != group.end()) {
        double run_end = run_begin->batch.ended_at;
        auto run_stop = std::next(run_begin);
        // The comparison is strict, so a batch starting exactly at run_end opens a new run.
        while (run_stop != group.end() && run_stop->batch.started_at < run_end) {
            // Keeps the furthest end seen; a short batch inside a longer one must not close the
            // run early.
            run_end = std::max(run_end, run_stop->batch.ended_at);
            ++run_stop;
        }
        std::stable_partition(run_begin, run_stop,
                              [](const auto& e) { return e.batch.source == core::Source::remote; });
        run_begin = run_stop;
    }
    return group;
}

LiveSessionState LiveSession::state() const {
    Lock lock(mutex_);
    return state_;
}

std::optional<std::string> LiveSession::session_id() const {
    Lock lock(mutex_);
    return session_id_;
}

std::string LiveSession::start(std::optional<std::string_view> session_id) {
    Lock lock(mutex_);
    if (state_ != LiveSessionState::idle) {
        throw std::runtime_error(state_error("Cannot start live session while state is ", state_));
    }
    std::string id;
    // A missing or empty id gets a random one, but an id that is empty only after stripping is
    // refused. Both throws come before any member changes, so a failed start leaves the session as
    // it was.
    if (!session_id || session_id->empty()) {
        id = random_live_session_id();
    } else {
        id = std::string(core::strip_blanks(*session_id));
        if (id.empty()) throw std::invalid_argument("Live session id cannot be empty.");
    }
    session_id_ = id;
    state_ = LiveSessionState::listening;
    sequences_.clear();
    ingress_.clear();
    remote_progress_.clear();
    return id;
}

// Returns a copy of the queued envelope, or nothing for a stale id or a state that no longer
// captures. A given captured_at must be on the same clock as the `now` passed elsewhere, because
// still_held subtracts the two.
std::optional<LiveBatchEnvelope> LiveSession::push(std::string_view session_id, core::AudioBatch batch,
                                                   std::optional<double> captured_at) {
    Lock lock(mutex_);
    if (!session_id_ || *session_id_ != session_id) return std::nullopt;
    if (state_ != LiveSessionState::listening && state_ != LiveSessionState::stopping_capture) {
        return std::nullopt;
    }
    // The key has to be taken before the batch is moved into the envelope below. Numbers start at
    // 1 for each device key, as start clears the map.
    const std::int64_t sequence = ++sequences_[live_device_key(batch)];
    Stored stored{.envelope = LiveBatchEnvelope{
                      .session_id = *session_id_,
                      .sequence = sequence,
                      .batch = std::move(batch),
                      .captured_at = captured_at ? *captured_at : monotonic_seconds(),
                  }};
    // The hold is decided once, with an age of zero, so only remote progress counts here. Later
    // calls can lift a hold but never set one.
    stored.held = stored.envelope.batch.source == core::Source::self &&
                  still_held(stored.envelope, stored.envelope.captured_at);
    ingress_.push_back(std::move(stored));
    return ingress_.back().envelope;
}

// Records how far a remote device has come and returns true when that made at least one held batch
// ready to drain.
bool LiveSession::note_capture_progress(std::string_view session_id, const core::ActivityUpdate& update,
                                        std::optional<double> now) {
    Lock lock(mutex_);
    if (!session_id_ || *session_id_ != session_id || !capturing()) return false;
    if (update.source != core::Source::remote) return false;
    const double at = now ? *now : monotonic_seconds();
    const auto [entry, added] = remote_progress_.try_emplace(
        update.device_name && !update.device_name->empty() ? *update.device_name : std::string("<remote>"),
        RemoteProgress{.settled = update.updated_at, .latest = update.updated_at, .noted_at = at});
    RemoteProgress& progress = entry->second;
    if (!added) {
        // settled trails one note behind latest: notes at 10.0, 10.5 and 11.0 give minus infinity,
        // 10.0 and 10.5. A device's newest note thus releases nothing by its own time, and the
        // maximum keeps settled from moving backwards.
        progress.settled = std::max(progress.settled, progress.latest);
        progress.latest = update.updated_at;
        progress.noted_at = at;
    } else {
        // Nothing before the first note is known to have been pushed.
        progress.settled = -std::numeric_limits<double>::infinity();
    }
    return release_ready(at);
}

bool LiveSession::capturing() const {
    return state_ == LiveSessionState::listening || state_ == LiveSessionState::stopping_capture;
}

// A batch stays held while at least one recently noted remote device has not settled past its end
// plus the margin. With no remote progress recorded, nothing is held.
bool LiveSession::still_held(const LiveBatchEnvelope& envelope, double now) const {
    // Once capture has ended no further progress is accepted, so every hold lapses and draining
    // can empty the queue.
    if (!capturing()) return false;
    if (now - envelope.captured_at >= LIVE_ECHO_HOLD_SECONDS) return false;
    const double needed = envelope.batch.ended_at + LIVE_ECHO_HOLD_MARGIN_SECONDS;
    for (const auto& [device, progress] : remote_progress_) {
        // A remote device that has gone quiet (a suspended sink, a device gone) is not waited for.
        if (now - progress.noted_at > LIVE_ECHO_HOLD_SECONDS) continue;
        if (progress.settled < needed) return true;
    }
    return false;
}

bool LiveSession::release_ready(double now) {
    bool released = false;
    for (Stored& stored : ingress_) {
        if (stored.held && !still_held(stored.envelope, now)) {
            stored.held = false;
            released = true;
        }
    }
    return released;
}

// Gives the earliest deadline among the held batches, or nothing when none is held. A progress
// note or the end of capture can release a batch sooner.
std::optional<double> LiveSession::next_release_at() const {
    Lock lock(mutex_);
    std::optional<double> first;
    for (const Stored& stored : ingress_) {
        if (!stored.held) continue;
        const double at = stored.envelope.captured_at + LIVE_ECHO_HOLD_SECONDS;
        if (!first || at < *first) first = at;
    }
    return first;
}

void LiveSession::begin_stop(std::string_view session_id) {
    Lock lock(mutex_);
    require_current(session_id);
    // A repeated call is harmless. push still accepts batches in this state, so audio already
    // under way is not lost.
    if (state_ == LiveSessionState::stopping_capture) return;
    if (state_ != LiveSessionState::listening) {
        throw std::runtime_error(state_error("Cannot stop capture while state is ", state_));
    }
    state_ = LiveSessionState::stopping_capture;
}

void LiveSession::capture_stopped(std::string_view session_id) {
    Lock lock(mutex_);
    require_current(session_id);
    if (state_ == LiveSessionState::draining) return;
    if (state_ != LiveSessionState::stopping_capture) {
        throw std::runtime_error("Capture can only finish after begin_stop().");
    }
    // From here push refuses batches, and the next drain_ingress releases those still held.
    state_ = LiveSessionState::draining;
}

std::vector<LiveBatchEnvelope> LiveSession::drain_ingress(std::string_view session_id,
                                                          std::optional<double> now) {
    Lock lock(mutex_);
    require_current(session_id);
    // Holds must be re-evaluated before the split, or batches whose time has run out would stay
    // behind for another call.
    release_ready(now ? *now : monotonic_seconds());
    std::vector<LiveBatchEnvelope> ready;
    std::vector<Stored> kept;
    for (Stored& stored : ingress_) {
        if (stored.held) {
            kept.push_back(std::move(stored));
        } else {
            ready.push_back(std::move(stored.envelope));
        }
    }
    // Held batches keep their order, but batches pushed after them may already have been handed
    // out.
    ingress_ = std::move(kept);
    return ready;
}

void LiveSession::finish(std::string_view session_id, bool scheduler_idle) {
    Lock lock(mutex_);
    require_current(session_id);
    if (state_ != LiveSessionState::draining) {
        throw std::runtime_error(state_error("Cannot finish live session while state is ", state_));
    }
    // Held batches count too, so drain_ingress has to run after capture_stopped whenever the queue
    // is not empty.
    if (!ingress_.empty() || !scheduler_idle) {
        throw std::runtime_error("Live session still has captured or scheduled batches.");
    }
    reset_to_idle();
}

// Works from any state and discards queued batches. Without an id it resets whatever session is
// current; with one, a stale id throws and nothing is reset.
void LiveSession::abort(std::optional<std::string_view> session_id) {
    Lock lock(mutex_);
    if (session_id) require_current(*session_id);
    reset_to_idle();
}

void LiveSession::require_current(std::string_view session_id) const {
    if (!session_id_ || *session_id_ != session_id) throw std::runtime_error("Stale live session id.");
}

// Drops the id together with the state, so later calls carrying the old id are rejected as stale.
void LiveSession::reset_to_idle() {
    state_ = LiveSessionState::idle;
    session_id_.reset();
    sequences_.clear();
    ingress_.clear();
    remote_progress_.clear();
}

}  // namespace tindrel::audio
