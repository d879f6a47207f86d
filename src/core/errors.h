#pragma once

// Error kinds that every area recognises, and the tags they travel under between processes.

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tindrel::core {

// A job or operation was cancelled on request. One class for the whole program, so every area
// can tell a cancellation from a failure.
class CancelledError : public std::runtime_error {
public:
    explicit CancelledError(const std::string& message = "cancelled") : std::runtime_error(message) {}
};

// A pool of worker processes lost a worker; every running and waiting job fails with this.
class BrokenPoolError : public std::runtime_error {
public:
    explicit BrokenPoolError(const std::string& message = "broken pool") : std::runtime_error(message) {}
};

// Memory ran out (std::bad_alloc, possibly in another process). The text always contains
// "out of memory", which the window's memory recovery looks for.
class OutOfMemoryError : public std::runtime_error {
public:
    explicit OutOfMemoryError(const std::string& message = "out of memory");
};

// Tags of the error kinds as they cross a process boundary.
enum class ErrorKind { invalid_argument, runtime, cancelled, out_of_memory, broken_pool };

std::string_view error_kind_tag(ErrorKind kind);
// Absent for an unknown tag.
std::optional<ErrorKind> error_kind_from_tag(std::string_view tag);

struct ClassifiedError {
    ErrorKind kind = ErrorKind::runtime;
    std::string message;
};

// The kind and text of a caught exception (call inside a catch block, or with a stored pointer).
// std::bad_alloc, and a std::system_error of EAGAIN or ENOMEM (a thread, a process or a mapping
// the system could not make for lack of room), are out of memory. Anything that is not a
// std::exception is a runtime error with a generic text.
ClassifiedError classify_exception(std::exception_ptr error);
ClassifiedError classify_current_exception();

// Throws the exception type that stands for the kind, with the message.
[[noreturn]] void throw_error(ErrorKind kind, const std::string& message);

// True for std::bad_alloc and for any error whose text contains "out of memory".
bool is_out_of_memory_error(const std::exception& error);
bool is_cancelled_error(const std::exception& error);

}  // namespace tindrel::core
