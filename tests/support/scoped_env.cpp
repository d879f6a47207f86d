/*
 * Keeps the first value in saved_ before set() overwrites it, so later set() calls don't affect
 * what the destructor restores.
 */
#include "support/scoped_env.h"

#include <cstdlib>

namespace tindrel::testing {

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    // A null result leaves saved_ absent, so an unset variable is removed again, not left empty.
    if (const char* old = std::getenv(name_.c_str())) saved_ = old;
    set(value);
}

ScopedEnv::~ScopedEnv() {
    set(saved_);
}

void ScopedEnv::set(const std::optional<std::string>& value) {
    if (value)
        ::setenv(name_.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

}  // namespace tindrel::testing
