#include "audio/live_session.h"

#include <array>
#include <chrono>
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
    return "idle";
}

double monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string random_live_session_id() {
    // std::random_device reads the operating system's entropy source.
    std::random_device device;
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        const std::uint32_t word = device();
        for (std::size_t j = 0; j < 4; ++j) bytes[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
    }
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
    return id;
}

std::optional<LiveBatchEnvelope> LiveSession::push(std::string_view session_id, core::AudioBatch batch,
                                                   std::optional<double> captured_at) {
    Lock lock(mutex_);
    if (!session_id_ || *session_id_ != session_id) return std::nullopt;
    if (state_ != LiveSessionState::listening && state_ != LiveSessionState::stopping_capture) {
        return std::nullopt;
    }
    const std::int64_t sequence = ++sequences_[live_device_key(batch)];
    ingress_.push_back(LiveBatchEnvelope{
        .session_id = *session_id_,
        .sequence = sequence,
        .batch = std::move(batch),
        .captured_at = captured_at ? *captured_at : monotonic_seconds(),
    });
    return ingress_.back();
}

void LiveSession::begin_stop(std::string_view session_id) {
    Lock lock(mutex_);
    require_current(session_id);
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
    state_ = LiveSessionState::draining;
}

std::vector<LiveBatchEnvelope> LiveSession::drain_ingress(std::string_view session_id) {
    Lock lock(mutex_);
    require_current(session_id);
    return std::exchange(ingress_, {});
}

void LiveSession::finish(std::string_view session_id, bool scheduler_idle) {
    Lock lock(mutex_);
    require_current(session_id);
    if (state_ != LiveSessionState::draining) {
        throw std::runtime_error(state_error("Cannot finish live session while state is ", state_));
    }
    if (!ingress_.empty() || !scheduler_idle) {
        throw std::runtime_error("Live session still has captured or scheduled batches.");
    }
    reset_to_idle();
}

void LiveSession::abort(std::optional<std::string_view> session_id) {
    Lock lock(mutex_);
    if (session_id) require_current(*session_id);
    reset_to_idle();
}

void LiveSession::require_current(std::string_view session_id) const {
    if (!session_id_ || *session_id_ != session_id) throw std::runtime_error("Stale live session id.");
}

void LiveSession::reset_to_idle() {
    state_ = LiveSessionState::idle;
    session_id_.reset();
    sequences_.clear();
    ingress_.clear();
}

}  // namespace tindrel::audio
