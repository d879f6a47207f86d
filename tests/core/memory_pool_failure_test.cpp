// Which errors of a recognition unit count as its pool running out of memory.
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include "core/errors.h"
#include "core/memory_pool_failure.h"

namespace tindrel::core {
namespace {

// A row of the table: error builds a new exception when called, so rows with different exception
// types fit in one array, and memory_failure is the answer expected for it.
struct Case {
    std::string name;
    std::function<std::exception_ptr()> error;
    bool memory_failure;
};

// Wraps the making of an Error in a common function type. Error must be constructible from a
// string; the exception_ptr keeps its exact type, so a check that looks at the type still works
// after the rethrow.
template <typename Error>
std::function<std::exception_ptr()> raised(std::string text) {
    // The closure owns the moved text and only reads it, so calling it twice gives two equal
    // errors.
    return [text = std::move(text)] { return std::make_exception_ptr(Error(text)); };
}

TEST(MemoryPoolFailure, TellsMemoryFailuresFromOtherErrors) {
    const Case cases[] = {
        // A dead worker counts whatever its text says.
        {"broken pool, plain text", raised<BrokenPoolError>("broken pool"), true},
        {"broken pool, a worker's end", raised<BrokenPoolError>("worker process recognition ended unexpectedly"), true},
        {"worker's bad_alloc", raised<OutOfMemoryError>("std::bad_alloc"), true},
        {"out of memory, any case", raised<std::runtime_error>("CUDA error: Out Of Memory"), true},
        {"cannot allocate memory", raised<std::runtime_error>("mmap: Cannot allocate memory"), true},
        {"killed", raised<std::runtime_error>("the worker was KILLED by signal 9"), true},
        {"BrokenProcessPool by name", raised<std::runtime_error>("BrokenProcessPool: a child died"), true},
        {"process pool terminated",
         raised<std::runtime_error>("A process in the process pool was terminated abruptly"), true},
        // Each word of the pair alone is not enough.
        {"process pool alone", raised<std::runtime_error>("the process pool is busy"), false},
        {"terminated alone", raised<std::runtime_error>("decoding terminated early"), false},
        {"another runtime error", raised<std::runtime_error>("could not transcribe the audio (status -6)"), false},
        {"cancelled", raised<CancelledError>("cancelled"), false},
        {"invalid argument", raised<std::invalid_argument>("The Whisper input is too long"), false},
    };
    for (const Case& c : cases) {
        // is_memory_pool_failure takes an exception, not a pointer to one, so the error is thrown
        // again here. Catching by reference keeps the derived type; catching by value would slice
        // a BrokenPoolError down to its base.
        try {
            std::rethrow_exception(c.error());
        } catch (const std::exception& error) {
            EXPECT_EQ(is_memory_pool_failure(error), c.memory_failure) << c.name << ": " << error.what();
        }
    }
}

// A worker's job that cannot start a thread or map memory fails as out of memory, which the
// service raises as OutOfMemoryError; other system errors stay runtime errors.
TEST(ErrorKinds, TheSystemsShortagesCrossAsOutOfMemory) {
    // Pairs a system error code with the kind it must be given. resource_unavailable_try_again is
    // the code std::thread reports when no thread can be started.
    const struct {
        std::errc code;
        ErrorKind kind;
    } cases[] = {
        {std::errc::resource_unavailable_try_again, ErrorKind::out_of_memory},
        {std::errc::not_enough_memory, ErrorKind::out_of_memory},
        {std::errc::no_such_file_or_directory, ErrorKind::runtime},
        {std::errc::permission_denied, ErrorKind::runtime},
    };
    for (const auto& c : cases) {
        // what() joins the given text with the message of the code, and the whole of it is looked
        // for in classified.message below.
        const std::system_error error(std::make_error_code(c.code), "cannot start ffmpeg");
        const ClassifiedError classified = classify_exception(std::make_exception_ptr(error));
        EXPECT_EQ(classified.kind, c.kind) << error.what();
        EXPECT_NE(classified.message.find(error.what()), std::string::npos) << classified.message;
        try {
            // Only the kind and the text are handed on, so the answer below must come from what
            // these two carry, not from the std::system_error.
            throw_error(classified.kind, classified.message);
        } catch (const std::exception& raised) {
            EXPECT_EQ(is_memory_pool_failure(raised), c.kind == ErrorKind::out_of_memory) << raised.what();
        }
    }
}

}  // namespace
}  // namespace tindrel::core
