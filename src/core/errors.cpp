/*
 * Translates between exceptions, error kinds and the text tags of those kinds. An exception is
 * classified into a kind and message, the kind can travel as a tag, and throw_error raises a
 * matching exception on the other side. Memory failures also carry a fixed phrase in their text,
 * so they stay recognisable where only the message survives.
 */
#include "core/errors.h"

#include <new>
#include <system_error>

namespace tindrel::core {

namespace {

constexpr std::string_view OUT_OF_MEMORY_TEXT = "out of memory";

// Adds the phrase only when it is absent, so repeated wrapping does not pile it up:
// "std::bad_alloc" becomes "out of memory: std::bad_alloc", and that text then passes unchanged.
std::string with_out_of_memory_text(const std::string& message) {
    if (message.find(OUT_OF_MEMORY_TEXT) != std::string::npos) return message;
    if (message.empty()) return std::string(OUT_OF_MEMORY_TEXT);
    return std::string(OUT_OF_MEMORY_TEXT) + ": " + message;
}

// Comparing with std::errc goes through the portable error condition, so EAGAIN and ENOMEM from
// the system category match too.
bool is_resource_shortage(const std::error_code& code) {
    return code == std::errc::resource_unavailable_try_again || code == std::errc::not_enough_memory;
}

}  // namespace

OutOfMemoryError::OutOfMemoryError(const std::string& message)
    : std::runtime_error(with_out_of_memory_text(message)) {}

std::string_view error_kind_tag(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::invalid_argument:
            return "invalid_argument";
        case ErrorKind::runtime:
            return "runtime";
        case ErrorKind::cancelled:
            return "cancelled";
        case ErrorKind::out_of_memory:
            return "out_of_memory";
        case ErrorKind::broken_pool:
            return "broken_pool";
    }
    // Reached only by a value outside the enumeration.
    return "runtime";
}

std::optional<ErrorKind> error_kind_from_tag(std::string_view tag) {
    // Searches by error_kind_tag, so each spelling exists once; a new kind must also join this
    // list or its tag will not be recognised.
    for (ErrorKind kind : {ErrorKind::invalid_argument, ErrorKind::runtime, ErrorKind::cancelled,
                           ErrorKind::out_of_memory, ErrorKind::broken_pool}) {
        if (error_kind_tag(kind) == tag) return kind;
    }
    return std::nullopt;
}

// The pointer must not be null. Handlers are tried from top to bottom, so the specific types have
// to stay above std::exception, from which they all derive; otherwise each would come out as
// runtime.
ClassifiedError classify_exception(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const CancelledError& e) {
        return {ErrorKind::cancelled, e.what()};
    } catch (const BrokenPoolError& e) {
        return {ErrorKind::broken_pool, e.what()};
    } catch (const OutOfMemoryError& e) {
        return {ErrorKind::out_of_memory, e.what()};
    } catch (const std::bad_alloc& e) {
        return {ErrorKind::out_of_memory, with_out_of_memory_text(e.what())};
    } catch (const std::invalid_argument& e) {
        return {ErrorKind::invalid_argument, e.what()};
    } catch (const std::system_error& e) {
        // A thread or process the system cannot make (its stack does not fit the address space)
        // and memory it cannot map are memory failures too.
        if (is_resource_shortage(e.code())) return {ErrorKind::out_of_memory, with_out_of_memory_text(e.what())};
        return {ErrorKind::runtime, e.what()};
    } catch (const std::exception& e) {
        return {ErrorKind::runtime, e.what()};
    } catch (...) {
        return {ErrorKind::runtime, "unknown error"};
    }
}

ClassifiedError classify_current_exception() {
    return classify_exception(std::current_exception());
}

// The original type is not restored: a std::bad_alloc classified as out_of_memory comes back as
// OutOfMemoryError, which is no std::bad_alloc.
void throw_error(ErrorKind kind, const std::string& message) {
    switch (kind) {
        case ErrorKind::invalid_argument:
            throw std::invalid_argument(message);
        case ErrorKind::cancelled:
            throw CancelledError(message);
        case ErrorKind::out_of_memory:
            throw OutOfMemoryError(message);
        case ErrorKind::broken_pool:
            throw BrokenPoolError(message);
        case ErrorKind::runtime:
            break;
    }
    throw std::runtime_error(message);
}

bool is_out_of_memory_error(const std::exception& error) {
    if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr) return true;
    // Finds OutOfMemoryError and errors rebuilt from a message alone; the match is case-sensitive.
    return std::string_view(error.what()).find(OUT_OF_MEMORY_TEXT) != std::string_view::npos;
}

bool is_cancelled_error(const std::exception& error) {
    // Goes by type, not text, so a cancellation from another process counts only once throw_error
    // has rebuilt it.
    return dynamic_cast<const CancelledError*>(&error) != nullptr;
}

}  // namespace tindrel::core
