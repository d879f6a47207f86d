#pragma once

// The error kinds of installing, verifying and resolving the Parakeet runtime.

#include <stdexcept>

namespace tindrel::acquisition {

// Every installation and verification failure.
class ParakeetInstallError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// No usable runtime can be resolved.
class ParakeetRuntimeUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace tindrel::acquisition
