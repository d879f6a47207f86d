// A job's view of the inputs its parent streams: the polls a job makes between units of work.
#include <gtest/gtest.h>

#include <chrono>

#include "core/errors.h"
#include "core/worker/job_registry.h"

namespace tindrel::core::worker {
namespace {

using namespace std::chrono_literals;
using Status = JobContext::InputStatus;

TEST(JobContextInputs, APollWithoutWaitingSeesInputsInOrderThenTheEndThenACancel) {
    // A wait that is already over must still look at what is queued before it reports timed_out,
    // so zero, negative and short waits all go through the same steps.
    for (const auto wait : {0ms, -5ms, 1ms}) {
        JobContext context(1, {}, {});
        EXPECT_EQ(context.next_input(wait).status, Status::timed_out);
        context.add_input(Message{{"n", 1}}, {});
        context.add_input(Message{{"n", 2}}, {});
        const JobContext::Input first = context.next_input(wait);
        EXPECT_EQ(first.status, Status::received);
        EXPECT_EQ(first.value, (Message{{"n", 1}}));
        EXPECT_EQ(context.next_input(wait).value, (Message{{"n", 2}}));
        EXPECT_EQ(context.next_input(wait).status, Status::timed_out);
        // The queue is empty by now, so the same poll that has just given timed_out gives ended
        // from here on.
        context.end_input();
        EXPECT_EQ(context.next_input(wait).status, Status::ended);
        // The cancel outranks the end: a poll that would have returned ended throws instead.
        context.cancel();
        EXPECT_THROW(context.next_input(wait), CancelledError);
    }
}

}  // namespace
}  // namespace tindrel::core::worker
