#pragma once

// Environment variables as the program's network code reads and changes them. The download
// engine prepares the environment of the process it runs in (proxy spellings, hub time-outs) while
// its own threads read it, so every read and write of the process environment made through here
// holds one lock; a map stands in for the environment in tests and in callers that pass their own.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tindrel::core {

class Environment {
public:
    virtual ~Environment() = default;
    // Absent when the variable is not set (an empty value is a value).
    virtual std::optional<std::string> get(std::string_view name) const = 0;
    virtual void set(std::string_view name, std::string_view value) = 0;
    virtual void unset(std::string_view name) = 0;
};

// The process environment, read and written under one process-wide lock.
Environment& process_environment();

// An environment of its own, for callers that pass a mapping instead of the process's.
class MapEnvironment : public Environment {
public:
    MapEnvironment() = default;
    explicit MapEnvironment(std::map<std::string, std::string, std::less<>> values) : values_(std::move(values)) {}

    std::optional<std::string> get(std::string_view name) const override;
    void set(std::string_view name, std::string_view value) override;
    void unset(std::string_view name) override;
    const std::map<std::string, std::string, std::less<>>& values() const { return values_; }

private:
    std::map<std::string, std::string, std::less<>> values_;
};

}  // namespace tindrel::core
