/*
 * Provides two forms of the Environment interface: the variables of the process, guarded by a
 * mutex in one shared object, and a plain map without a lock. The mutex orders only calls made
 * through that object, so code that uses getenv or setenv directly is not covered.
 */
#include "core/environment.h"

#include <cstdlib>
#include <mutex>

namespace tindrel::core {

namespace {

class ProcessEnvironment final : public Environment {
public:
    std::optional<std::string> get(std::string_view name) const override {
        // The C functions need a terminated string, which a string_view does not promise.
        const std::string key(name);
        std::lock_guard lock(mutex_);
        const char* value = std::getenv(key.c_str());
        if (value == nullptr) return std::nullopt;
        // Copied while the lock is held, because a later set or unset may invalidate the pointer
        // from getenv.
        return std::string(value);
    }
    void set(std::string_view name, std::string_view value) override {
        const std::string key(name);
        const std::string text(value);
        std::lock_guard lock(mutex_);
        ::setenv(key.c_str(), text.c_str(), 1);
    }
    void unset(std::string_view name) override {
        const std::string key(name);
        std::lock_guard lock(mutex_);
        ::unsetenv(key.c_str());
    }

private:
    mutable std::mutex mutex_;
};

}  // namespace

Environment& process_environment() {
    static ProcessEnvironment environment;
    return environment;
}

std::optional<std::string> MapEnvironment::get(std::string_view name) const {
    // The map's transparent std::less<> lets a string_view be looked up without building a string.
    const auto found = values_.find(name);
    if (found == values_.end()) return std::nullopt;
    return found->second;
}

void MapEnvironment::set(std::string_view name, std::string_view value) {
    values_.insert_or_assign(std::string(name), std::string(value));
}

void MapEnvironment::unset(std::string_view name) {
    const auto found = values_.find(name);
    if (found != values_.end()) values_.erase(found);
}

}  // namespace tindrel::core
