#pragma once

#include <optional>
#include <string>

namespace tindrel::testing {

// Sets (or, with an absent value, removes) one environment variable for the lifetime of the
// object and puts back what was there before. Tests only: the environment is changed while the
// test program may run threads, which the program itself never does.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    // Changes the value again (absent removes it); the destructor still restores the original.
    void set(const std::optional<std::string>& value);

private:
    std::string name_;
    std::optional<std::string> saved_;
};

}  // namespace tindrel::testing
