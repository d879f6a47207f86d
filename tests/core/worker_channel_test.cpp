/*
 * Checks the framed messages two Channels exchange over a socket pair, then the error kinds and
 * the greeting and error frames built on them. A frame is an eight-byte prefix, a CBOR map as
 * header and an optional binary payload. Well-formed frames go through Channel::send, while broken
 * ones are written straight to the socket so that receive meets bytes a Channel would not send.
 * Where a frame may exceed the socket's buffer, one side runs in a thread of its own, because a
 * send can block until the other side reads.
 */
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <new>
#include <thread>

#include "core/errors.h"
#include "core/worker/channel.h"
#include "core/worker/protocol.h"
#include "worker_test_support.h"

namespace tindrel::core::worker {
namespace {

using testing::pattern;

// The header may take 1 MiB and the payload 4 MiB, small enough for a test to pass either limit
// cheaply.
constexpr FrameLimits SMALL_LIMITS{1024 * 1024, 4 * 1024 * 1024};

// Two connected channels with the same limits. They are held by pointer so that a test can destroy
// one end while the other lives on.
struct ChannelPair {
    ChannelPair() {
        auto [a, b] = make_socket_pair();
        left = std::make_unique<Channel>(std::move(a), SMALL_LIMITS);
        right = std::make_unique<Channel>(std::move(b), SMALL_LIMITS);
    }
    std::unique_ptr<Channel> left;
    std::unique_ptr<Channel> right;
};

// Comparing doubles with == would miss a lost sign of -0.0 and would fail for a NaN that arrived
// intact, so the tests compare the stored bits.
std::uint64_t bits(double value) {
    std::uint64_t out = 0;
    std::memcpy(&out, &value, sizeof out);
    return out;
}

void write_raw(int fd, const std::vector<std::uint8_t>& bytes) {
    // One send has to take all the bytes. MSG_NOSIGNAL turns a closed peer into an error return,
    // where SIGPIPE would end the test program.
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// A frame prefix: the header's length, then the payload's, both big-endian.
std::vector<std::uint8_t> prefix(std::uint32_t header, std::uint32_t payload) {
    // prefix(16, 0) gives 00 00 00 10 00 00 00 00. The lengths are free to disagree with the bytes
    // that follow, which is what the broken frames need.
    return {static_cast<std::uint8_t>(header >> 24), static_cast<std::uint8_t>(header >> 16),
            static_cast<std::uint8_t>(header >> 8),  static_cast<std::uint8_t>(header),
            static_cast<std::uint8_t>(payload >> 24), static_cast<std::uint8_t>(payload >> 16),
            static_cast<std::uint8_t>(payload >> 8),  static_cast<std::uint8_t>(payload)};
}

std::vector<std::uint8_t> concat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// {"a": [[[... null ...]]]} with `arrays` nested arrays, as CBOR: the map is one level more.
std::vector<std::uint8_t> nested_header(std::size_t arrays) {
    // 0xa1 opens a map of one entry and 0x61 a text of one byte. The whole takes arrays + 4 bytes,
    // so 300,000 arrays stay below the 1 MiB header limit and depth alone can refuse them.
    std::vector<std::uint8_t> body = {0xa1, 0x61, 'a'};
    body.insert(body.end(), arrays, 0x81);  // an array of one element
    body.push_back(0xf6);                  // null
    return body;
}

// The same shape as a value, built without recursion.
Message nested_message(std::size_t arrays) {
    Message value = nullptr;
    for (std::size_t i = 0; i < arrays; ++i) {
        Message outer = Message::array();
        // Moving hands over the nesting built so far. A copy would walk through all of it again in
        // every round.
        outer.push_back(std::move(value));
        value = std::move(outer);
    }
    Message header = Message::object();
    header["a"] = std::move(value);
    return header;
}

TEST(WorkerChannel, DoublesBinaryValuesAndPayloadsArriveBitForBit) {
    ChannelPair pair;
    const std::vector<double> doubles = {0.1,
                                         -0.0,
                                         5e-324,
                                         1.7976931348623157e308,
                                         1.0 / 3.0,
                                         2.5e-5,
                                         std::numeric_limits<double>::infinity(),
                                         std::nan("")};
    // 70000 is above 65535, so the CBOR length of this value no longer fits in two bytes.
    const Bytes small = pattern(70000, 3);
    const Bytes payload = pattern(3 * 1024 * 1024 + 17, 5);  // over a socket buffer, under the limit
    Message message = Message::object();
    message["doubles"] = doubles;
    message["pcm"] = binary_value(small);
    message["text"] = "Привет, мир ●";
    // A double cannot hold 2^64 - 1 and would round it up to 2^64, so this catches an integer that
    // takes a detour through floating point.
    message["big"] = std::numeric_limits<std::uint64_t>::max();

    // The payload does not fit into the socket's buffer, so sending and receiving on one thread
    // would block for good.
    std::thread send([&] { pair.left->send(message, payload); });
    auto got = pair.right->receive();
    send.join();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->header["doubles"].size(), doubles.size());
    for (std::size_t i = 0; i < doubles.size(); ++i) {
        EXPECT_EQ(bits(got->header["doubles"][i].get<double>()), bits(doubles[i])) << i;
    }
    EXPECT_EQ(binary_bytes(got->header["pcm"]), small);
    EXPECT_EQ(got->header["text"], "Привет, мир ●");
    EXPECT_EQ(got->header["big"].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
    // Text is not taken for binary data: asking for its bytes throws.
    EXPECT_THROW(binary_bytes(got->header["text"]), std::invalid_argument);
    EXPECT_TRUE(same_bytes(got->payload, payload));

    // A frame without payload comes with an empty one, not with the previous frame's.
    pair.left->send(Message{{"n", 2}});
    got = pair.right->receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->header["n"], 2);
    EXPECT_TRUE(got->payload.empty());
}

TEST(WorkerChannel, CleanEndBetweenFramesIsNotAnError) {
    ChannelPair pair;
    // With a time-out of zero and nothing sent, the answer is false at once and no frame is
    // consumed.
    EXPECT_FALSE(pair.right->wait_readable(std::chrono::milliseconds(0)));
    pair.left->send(Message{{"n", 1}});
    // Only the writing direction ends here. The frame already sent stays readable, and the end
    // shows after it.
    pair.left->close_write();
    // Data is waiting: even the longest time-out answers at once.
    EXPECT_TRUE(pair.right->wait_readable(std::chrono::milliseconds::max()));
    EXPECT_TRUE(pair.right->receive());
    // An end exactly between two frames gives an empty result. An end inside a frame throws, as
    // the cases of the next test show.
    EXPECT_FALSE(pair.right->receive());
}

TEST(WorkerChannel, BrokenFramesRaise) {
    // A complete one-byte header, so that the payload cases get past the header and fail at the
    // payload.
    const std::vector<std::uint8_t> empty_map = {0xa0};
    // Some cases have lengths that add up and are wrong only inside: the last header has its 4
    // announced bytes, but 0xa2 promises two entries and only "a": 1 follows.
    const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> cases = {
        {"prefix cut short", {0x00, 0x00, 0x00}},
        {"header cut short", concat(prefix(16, 0), {0xa1, 0x61})},
        {"payload cut short", concat(concat(prefix(1, 16), empty_map), {0x01, 0x02})},
        {"header beyond the limit", prefix(0x7fffffff, 0)},
        {"payload beyond the limit", concat(prefix(1, 0x7fffffff), empty_map)},
        {"no header", prefix(0, 0)},
        {"not CBOR", concat(prefix(2, 0), {0xff, 0xff})},
        {"a header that is not a map", concat(prefix(1, 0), {0x01})},
        {"bytes after the header's value", concat(prefix(2, 0), {0xa0, 0x00})},
        {"a CBOR tag", concat(prefix(2, 0), {0xc1, 0xa0})},
        {"a map that announces more entries than follow", concat(prefix(4, 0), {0xa2, 0x61, 'a', 0x01})},
    };
    for (const auto& [name, bytes] : cases) {
        ChannelPair pair;
        write_raw(pair.left->read_fd(), bytes);
        // Without the end of the stream, receive would wait for the rest of a frame that was cut
        // short.
        pair.left->close_write();
        EXPECT_THROW(pair.right->receive(), ChannelError) << name;
    }
}

TEST(WorkerChannel, DeeplyNestedHeadersAreRefusedWithoutRecursingThroughThem) {
    // A misbehaving peer's 300,000 nested arrays would overflow the stack of a recursive decoder.
    const std::vector<std::pair<std::size_t, bool>> cases = {
        {MAX_MESSAGE_DEPTH - 1, true},  // with the map: exactly the limit
        {MAX_MESSAGE_DEPTH, false},
        {300'000, false},
    };
    for (const auto& [arrays, accepted] : cases) {
        ChannelPair pair;
        const auto body = nested_header(arrays);
        const auto frame = concat(prefix(static_cast<std::uint32_t>(body.size()), 0), body);
        // The largest frame is 300,012 bytes, which may not fit into the socket's buffer, so it is
        // written while this thread reads.
        std::thread writer([&] { write_raw(pair.left->read_fd(), frame); });
        if (accepted) {
            auto got = pair.right->receive();
            ASSERT_TRUE(got) << arrays;
            // The map counts as a level of its own: MAX_MESSAGE_DEPTH - 1 arrays give a depth of
            // exactly MAX_MESSAGE_DEPTH.
            EXPECT_EQ(message_depth(got->header), arrays + 1);
        } else {
            try {
                pair.right->receive();
                ADD_FAILURE() << arrays << " nested arrays were accepted";
            } catch (const ChannelError& e) {
                // A torn or malformed frame raises ChannelError too. The text shows that the depth
                // was the reason.
                EXPECT_NE(std::string(e.what()).find("nested deeper"), std::string::npos) << e.what();
            }
        }
        // The writer uses the pair's descriptor and the local frame, so it has to finish before
        // the loop body's variables go.
        writer.join();
    }
}

TEST(WorkerChannel, AnAnnouncedLengthCostsNoMemoryBeforeItsBytesArrive) {
    // In a child whose address space has little room: a header or a payload announced at almost
    // 1 GiB and followed by a few bytes must end as a torn frame, not as a failed allocation.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The first number in statm is the program's total size in pages. A failed read leaves 0,
        // which ends the child with code 4 below.
        long pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        // The limit is the present size plus 256 MiB. That is enough for ordinary work but far
        // below the 1,073,741,808 bytes announced, so reserving the announced length up front
        // would fail. It holds in the child only; the test program keeps its own limit.
        const rlim_t room = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) +
                            (rlim_t{256} << 20);
        const struct rlimit limit {room, room};
        if (pages <= 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(4);
        const std::vector<std::vector<std::uint8_t>> announced = {
            concat(prefix(0x3ffffff0, 0), {0xa1, 0x61, 0x78}),
            concat(prefix(1, 0x3ffffff0), {0xa0, 0x01, 0x02, 0x03}),
        };
        for (const auto& bytes : announced) {
            try {
                auto [a, b] = make_socket_pair();
                // Both limits are 1 GiB, 16 bytes above the announced lengths. With a smaller
                // limit the frame would be refused for its size and the allocation never put to
                // the test.
                Channel reader(std::move(b), FrameLimits{std::size_t{1} << 30, std::size_t{1} << 30});
                const auto sent = ::send(a.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
                if (sent != static_cast<ssize_t>(bytes.size())) ::_exit(5);
                // Closing the sending end makes receive see a torn frame. With it open, the child
                // would wait for bytes that never come.
                a.reset();
                // Returning at all is wrong here and leads to exit code 2. The child leaves
                // through _exit throughout, so it runs none of the exit handlers and flushes none
                // of the buffers inherited from the test program.
                reader.receive();
                ::_exit(2);
            } catch (const ChannelError&) {
                continue;
            } catch (const std::bad_alloc&) {
                ::_exit(1);
            } catch (...) {
                ::_exit(3);
            }
        }
        ::_exit(0);
    }
    int raw = 0;
    ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
    // The exit code has a meaning only if the child ended by itself. A child killed by a signal
    // stops the test here.
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 0) << "1: bad_alloc, 2: no error, 3: other error, 4/5: set-up";
}

TEST(WorkerChannel, LargePayloadsArriveWholeAcrossManyReads) {
    // Far larger than the read steps and than a socket's buffer: the writer runs in its own thread.
    auto [a, b] = make_socket_pair();
    const FrameLimits limits{1 << 20, std::size_t{64} << 20};
    Channel writer(std::move(a), limits);
    Channel reader(std::move(b), limits);
    // The 3 bytes over 40 MiB keep the length from being a multiple of a power-of-two read step,
    // so the last read is a short one.
    const Bytes pcm = pattern((std::size_t{40} << 20) + 3, 7);
    std::thread send([&] { writer.send(Message{{"kind", "pcm"}}, pcm); });
    auto got = reader.receive();
    send.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->header["kind"], "pcm");
    EXPECT_TRUE(same_bytes(got->payload, pcm));
}

TEST(WorkerChannel, RefusedMessagesLeaveTheChannelWorking) {
    ChannelPair pair;
    Message big_header = Message::object();
    // 2 MiB inside the header exceed its 1 MiB limit, although the same bytes would be allowed as
    // a payload.
    big_header["pcm"] = binary_value(Bytes(2 * 1024 * 1024, 0));
    const Bytes big_payload(SMALL_LIMITS.payload_bytes + 1, 0);
    struct Case {
        const char* name;
        std::function<void()> send;
        bool too_large;
    };
    const std::vector<Case> cases = {
        {"header over its limit", [&] { pair.left->send(big_header); }, true},
        {"payload over its limit", [&] { pair.left->send(Message{{"n", 1}}, big_payload); }, true},
        {"nested too deeply", [&] { pair.left->send(nested_message(300'000)); }, false},
        {"not a map", [&] { pair.left->send(Message::array({1, 2})); }, false},
    };
    // Nobody reads during this loop. A refusal therefore has to come before anything is written,
    // or the left-over bytes would spoil the frame received afterwards.
    for (const auto& c : cases) {
        try {
            c.send();
            ADD_FAILURE() << c.name << " was sent";
        } catch (const FrameTooLargeError& e) {
            // The flag ties each case to its error: the two oversized messages must raise
            // FrameTooLargeError, the other two MessageRefusedError.
            EXPECT_TRUE(c.too_large) << c.name;
            EXPECT_NE(std::string(e.what()).find("exceeds the limit of"), std::string::npos) << e.what();
        } catch (const MessageRefusedError&) {
            EXPECT_FALSE(c.too_large) << c.name;
        }
    }
    // Nothing half-written: the channel still carries the next frame, at the limits exactly.
    const Bytes full(SMALL_LIMITS.payload_bytes, 9);
    std::thread send([&] { pair.left->send(Message{{"ok", true}}, full); });
    auto got = pair.right->receive();
    send.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->header["ok"], true);
    EXPECT_EQ(got->payload.size(), full.size());
}

TEST(WorkerChannel, FramesFromManyThreadsNeverInterleave) {
    // Payloads larger than a socket's buffer force partial writes; without one lock around the
    // prefix, header and payload, the reader would see mixed bytes.
    auto [a, b] = make_socket_pair();
    const FrameLimits limits{1 << 20, std::size_t{16} << 20};
    Channel writer(std::move(a), limits);
    Channel reader(std::move(b), limits);
    constexpr int THREADS = 6;
    constexpr int FRAMES = 8;
    std::vector<std::thread> senders;
    for (int t = 0; t < THREADS; ++t) {
        // t is captured by value because the loop changes it while the threads already run.
        senders.emplace_back([&writer, t] {
            for (int f = 0; f < FRAMES; ++f) {
                Message message = Message::object();
                message["thread"] = t;
                message["frame"] = f;
                message["pcm"] = binary_value(Bytes(3000 + 100 * t, static_cast<std::uint8_t>(t)));
                // Length and fill byte both identify the sender: thread 2's frame 3 is 602,000
                // bytes of 35. As FRAMES is below 16, no two frames share a fill byte, and the
                // highest, 87, fits in eight bits.
                writer.send(message, Bytes(600000 + 1000 * t, static_cast<std::uint8_t>(t * 16 + f)));
            }
        });
    }
    std::vector<int> next(THREADS, 0);
    // Exactly the 48 frames sent are read. The writer stays open, so one more receive would block.
    for (int i = 0; i < THREADS * FRAMES; ++i) {
        auto got = reader.receive();
        ASSERT_TRUE(got);
        const int t = got->header["thread"].get<int>();
        const int f = got->header["frame"].get<int>();
        // Frames of different threads may arrive in any order, so the expected number is kept for
        // each thread.
        EXPECT_EQ(f, next[t]++);  // each thread's frames in its own order
        EXPECT_EQ(binary_bytes(got->header["pcm"]), Bytes(3000 + 100 * t, static_cast<std::uint8_t>(t)));
        const Payload& pcm = got->payload;
        ASSERT_EQ(pcm.size(), 600000u + 1000u * static_cast<unsigned>(t));
        // A single byte from another frame would lower this count below the payload's size.
        EXPECT_EQ(std::count(pcm.begin(), pcm.end(), static_cast<std::uint8_t>(t * 16 + f)),
                  static_cast<std::ptrdiff_t>(pcm.size()));
    }
    for (auto& sender : senders) sender.join();
}

TEST(WorkerChannel, ShutdownWakesABlockedReader) {
    ChannelPair pair;
    // It starts with a value, so an empty result at the end proves that receive returned and found
    // no frame.
    std::optional<Frame> got = Frame{Message{{"unset", true}}, {}};
    std::thread reader([&] { got = pair.right->receive(); });
    // The pause gives the thread time to block in receive, so that shutdown has somebody to wake.
    usleep(50'000);
    pair.right->shutdown();
    // The thread writes got, so it may be read only after the join.
    reader.join();
    EXPECT_FALSE(got);
}

TEST(WorkerChannel, SendingToAVanishedPeerRaisesWithoutSignal) {
    ChannelPair pair;
    pair.right.reset();
    EXPECT_THROW(
        {
            for (int i = 0; i < 100; ++i) pair.left->send(Message{{"n", i}});
        },
        ChannelError);
}

TEST(ErrorKinds, EachKindSurvivesItsTagAndComesBackAsItsType) {
    for (ErrorKind kind : {ErrorKind::invalid_argument, ErrorKind::runtime, ErrorKind::cancelled,
                           ErrorKind::out_of_memory, ErrorKind::broken_pool}) {
        ClassifiedError classified;
        // The full round trip: a kind is thrown as its exception, classified from the exception in
        // flight, and then turned into its tag and back.
        try {
            throw_error(kind, "boom");
        } catch (...) {
            classified = classify_current_exception();
        }
        EXPECT_EQ(classified.kind, kind) << error_kind_tag(kind);
        EXPECT_EQ(error_kind_from_tag(error_kind_tag(kind)), kind);
        // The text is searched, not compared whole, because an out-of-memory error may add words
        // of its own to it.
        EXPECT_NE(classified.message.find("boom"), std::string::npos);
    }
    EXPECT_THROW(throw_error(ErrorKind::cancelled, "x"), CancelledError);
    EXPECT_THROW(throw_error(ErrorKind::broken_pool, "x"), BrokenPoolError);
    EXPECT_THROW(throw_error(ErrorKind::out_of_memory, "x"), OutOfMemoryError);
    EXPECT_THROW(throw_error(ErrorKind::invalid_argument, "x"), std::invalid_argument);
    // An unknown tag gives no kind and does not throw; the choice of a fallback is left to the
    // caller.
    EXPECT_EQ(error_kind_from_tag("no-such-kind"), std::nullopt);
}

TEST(ErrorKinds, OutOfMemoryAlwaysSaysSo) {
    ClassifiedError from_bad_alloc;
    try {
        throw std::bad_alloc();
    } catch (...) {
        from_bad_alloc = classify_current_exception();
    }
    EXPECT_EQ(from_bad_alloc.kind, ErrorKind::out_of_memory);
    EXPECT_NE(from_bad_alloc.message.find("out of memory"), std::string::npos);
    // The phrase is added to a text that lacks it. The next check shows that a text already
    // holding it stays unchanged, not doubled.
    EXPECT_NE(std::string(OutOfMemoryError("allocation failed").what()).find("out of memory"),
              std::string::npos);
    EXPECT_EQ(std::string(OutOfMemoryError("CUDA out of memory").what()), "CUDA out of memory");
    EXPECT_TRUE(is_out_of_memory_error(std::bad_alloc()));
    // Both the type and the wording count, so a plain runtime_error that speaks of being out of
    // memory is recognised as well.
    EXPECT_TRUE(is_out_of_memory_error(std::runtime_error("CUDA out of memory")));
    EXPECT_FALSE(is_out_of_memory_error(std::runtime_error("disk full")));
    EXPECT_STREQ(BrokenPoolError().what(), "broken pool");
}

TEST(WorkerProtocol, OnlyAGreetingOfThisProtocolFromTheStartedProcessCounts) {
    const Message right = make_hello_frame(4321, "diagnostic", "1.0");
    EXPECT_TRUE(is_greeting_from(right, 4321));
    // Copies the valid greeting and changes one field, so that a refusal can only come from that
    // field.
    auto with = [&](const char* field, Message value) {
        Message changed = right;
        changed[field] = std::move(value);
        return changed;
    };
    const struct {
        const char* what;
        Message frame;
        std::int64_t pid;
    } wrong[] = {
        {"another process", right, 4322},
        {"another protocol", with("protocol", PROTOCOL_VERSION + 1), 4321},
        {"a protocol that is text", with("protocol", "2"), 4321},
        {"no pid", Message{{"type", "hello"}, {"protocol", PROTOCOL_VERSION}}, 4321},
        {"a refusal", make_refused_frame("unknown worker kind: x"), 4321},
        {"not a map", Message::array({"hello"}), 4321},
    };
    // Missing fields, wrong types and even a non-map must answer false; an exception would fail
    // the test.
    for (const auto& c : wrong) EXPECT_FALSE(is_greeting_from(c.frame, c.pid)) << c.what;
}

TEST(WorkerProtocol, ErrorFramesRethrowTheirKindAndUnknownTagsAsRuntime) {
    Message frame = make_error_frame(4, {ErrorKind::broken_pool, "pool gone"});
    EXPECT_THROW(rethrow_error_frame(frame), BrokenPoolError);
    // A tag this side does not know keeps its message and arrives as a plain runtime error.
    frame["kind"] = "something-new";
    try {
        rethrow_error_frame(frame);
    } catch (const std::runtime_error& e) {
        // The catch above is by a base type, so the cast checks that the former kind is really
        // gone.
        EXPECT_EQ(dynamic_cast<const BrokenPoolError*>(&e), nullptr);
        EXPECT_STREQ(e.what(), "pool gone");
    }
    EXPECT_TRUE(is_valid_worker_kind("recognition"));
    EXPECT_TRUE(is_valid_worker_kind("media-import_2"));
    for (const char* bad : {"", "../x", "Upper", "a b", "a/b"})
        EXPECT_FALSE(is_valid_worker_kind(bad)) << bad;
}

}  // namespace
}  // namespace tindrel::core::worker
