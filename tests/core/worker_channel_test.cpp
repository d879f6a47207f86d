#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <new>
#include <thread>

#include "core/errors.h"
#include "core/worker/channel.h"
#include "core/worker/protocol.h"

namespace tindrel::core::worker {
namespace {

struct ChannelPair {
    ChannelPair() {
        auto [a, b] = make_socket_pair();
        left = std::make_unique<Channel>(std::move(a), 1024 * 1024);
        right_fd = b.get();
        right = std::make_unique<Channel>(std::move(b), 1024 * 1024);
    }
    std::unique_ptr<Channel> left;
    std::unique_ptr<Channel> right;
    int right_fd = -1;
};

std::uint64_t bits(double value) {
    std::uint64_t out = 0;
    std::memcpy(&out, &value, sizeof out);
    return out;
}

void write_raw(int fd, const std::vector<std::uint8_t>& bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

TEST(WorkerChannel, DoublesAndBinaryPayloadsArriveBitForBit) {
    ChannelPair pair;
    const std::vector<double> doubles = {0.1,
                                         -0.0,
                                         5e-324,
                                         1.7976931348623157e308,
                                         1.0 / 3.0,
                                         2.5e-5,
                                         std::numeric_limits<double>::infinity(),
                                         std::nan("")};
    Bytes pcm;
    for (int i = 0; i < 70000; ++i) pcm.push_back(static_cast<std::uint8_t>(i * 31 % 256));
    Message message = Message::object();
    message["doubles"] = doubles;
    message["pcm"] = binary_value(pcm);
    message["text"] = "Привет, мир ●";
    message["big"] = std::numeric_limits<std::uint64_t>::max();

    pair.left->send(message);
    auto got = pair.right->receive();
    ASSERT_TRUE(got);
    ASSERT_EQ((*got)["doubles"].size(), doubles.size());
    for (std::size_t i = 0; i < doubles.size(); ++i) {
        EXPECT_EQ(bits((*got)["doubles"][i].get<double>()), bits(doubles[i])) << i;
    }
    EXPECT_EQ(binary_bytes((*got)["pcm"]), pcm);
    EXPECT_EQ((*got)["text"], "Привет, мир ●");
    EXPECT_EQ((*got)["big"].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_THROW(binary_bytes((*got)["text"]), std::invalid_argument);
}

TEST(WorkerChannel, CleanEndBetweenFramesIsNotAnError) {
    ChannelPair pair;
    EXPECT_FALSE(pair.right->wait_readable(std::chrono::milliseconds(0)));
    pair.left->send(Message{{"n", 1}});
    pair.left->close_write();
    // Data is waiting: even the longest time-out answers at once.
    EXPECT_TRUE(pair.right->wait_readable(std::chrono::milliseconds::max()));
    EXPECT_TRUE(pair.right->receive());
    EXPECT_FALSE(pair.right->receive());
}

TEST(WorkerChannel, BrokenFramesRaise) {
    const std::vector<std::vector<std::uint8_t>> cases = {
        {0x00, 0x00},                          // header cut short
        {0x00, 0x00, 0x00, 0x10, 0xa1, 0x61},  // body cut short
        {0x7f, 0xff, 0xff, 0xff},              // length beyond the limit
        {0x00, 0x00, 0x00, 0x02, 0xff, 0xff},  // not CBOR
    };
    for (const auto& bytes : cases) {
        ChannelPair pair;
        write_raw(pair.left->read_fd(), bytes);
        pair.left->close_write();
        EXPECT_THROW(pair.right->receive(), ChannelError) << bytes.size();
    }
}

TEST(WorkerChannel, AnAnnouncedLengthCostsNoMemoryBeforeItsBytesArrive) {
    // In a child whose address space has little room: a header that announces almost 1 GiB and
    // is followed by a few bytes must end as a torn frame, not as a failed 1 GiB allocation.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        long pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        const rlim_t room = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) +
                            (rlim_t{256} << 20);
        const struct rlimit limit {room, room};
        if (pages <= 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(4);
        try {
            auto [a, b] = make_socket_pair();
            Channel reader(std::move(b), std::size_t{1} << 30);
            const std::vector<std::uint8_t> bytes = {0x3f, 0xff, 0xff, 0xf0, 0xa1, 0x61, 0x78};
            if (::send(a.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
                ::_exit(5);
            a.reset();
            reader.receive();
            ::_exit(2);
        } catch (const ChannelError&) {
            ::_exit(0);
        } catch (const std::bad_alloc&) {
            ::_exit(1);
        } catch (...) {
            ::_exit(3);
        }
    }
    int raw = 0;
    ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 0) << "1: bad_alloc, 2: no error, 3: other error, 4/5: set-up";
}

TEST(WorkerChannel, LargeFramesArriveWholeAcrossManyReads) {
    // Larger than the read steps and than a socket's buffer: the writer runs in its own thread.
    auto [a, b] = make_socket_pair();
    Channel writer(std::move(a), std::size_t{64} << 20);
    Channel reader(std::move(b), std::size_t{64} << 20);
    Bytes pcm(std::size_t{5} << 20);
    for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::uint8_t>(i * 131 % 251);
    std::thread send([&] { writer.send(Message{{"pcm", binary_value(pcm)}}); });
    auto got = reader.receive();
    send.join();
    ASSERT_TRUE(got);
    EXPECT_TRUE(binary_bytes((*got)["pcm"]) == pcm);
}

TEST(WorkerChannel, OversizedMessagesAreRefusedBeforeSending) {
    ChannelPair pair;
    Message message = Message::object();
    message["pcm"] = binary_value(Bytes(2 * 1024 * 1024, 0));
    EXPECT_THROW(pair.left->send(message), ChannelError);
    // Nothing half-written: the channel still carries the next frame.
    pair.left->send(Message{{"ok", true}});
    EXPECT_EQ((*pair.right->receive())["ok"], true);
}

TEST(WorkerChannel, FramesFromManyThreadsNeverInterleave) {
    // Frames larger than a socket's buffer force partial writes; without one lock around the
    // header and body, the reader would see mixed bytes.
    auto [a, b] = make_socket_pair();
    Channel writer(std::move(a), std::size_t{16} << 20);
    Channel reader(std::move(b), std::size_t{16} << 20);
    constexpr int THREADS = 6;
    constexpr int FRAMES = 8;
    std::vector<std::thread> senders;
    for (int t = 0; t < THREADS; ++t) {
        senders.emplace_back([&writer, t] {
            for (int f = 0; f < FRAMES; ++f) {
                Message message = Message::object();
                message["thread"] = t;
                message["frame"] = f;
                message["pcm"] = binary_value(Bytes(300000 + 1000 * t, static_cast<std::uint8_t>(t * 16 + f)));
                writer.send(message);
            }
        });
    }
    std::vector<int> next(THREADS, 0);
    for (int i = 0; i < THREADS * FRAMES; ++i) {
        auto got = reader.receive();
        ASSERT_TRUE(got);
        const int t = (*got)["thread"].get<int>();
        const int f = (*got)["frame"].get<int>();
        EXPECT_EQ(f, next[t]++);  // each thread's frames in its own order
        const Bytes& pcm = binary_bytes((*got)["pcm"]);
        ASSERT_EQ(pcm.size(), 300000u + 1000u * static_cast<unsigned>(t));
        EXPECT_EQ(std::count(pcm.begin(), pcm.end(), static_cast<std::uint8_t>(t * 16 + f)),
                  static_cast<std::ptrdiff_t>(pcm.size()));
    }
    for (auto& sender : senders) sender.join();
}

TEST(WorkerChannel, ShutdownWakesABlockedReader) {
    ChannelPair pair;
    std::optional<Message> got = Message{{"unset", true}};
    std::thread reader([&] { got = pair.right->receive(); });
    usleep(50'000);
    pair.right->shutdown();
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
        try {
            throw_error(kind, "boom");
        } catch (...) {
            classified = classify_current_exception();
        }
        EXPECT_EQ(classified.kind, kind) << error_kind_tag(kind);
        EXPECT_EQ(error_kind_from_tag(error_kind_tag(kind)), kind);
        EXPECT_NE(classified.message.find("boom"), std::string::npos);
    }
    EXPECT_THROW(throw_error(ErrorKind::cancelled, "x"), CancelledError);
    EXPECT_THROW(throw_error(ErrorKind::broken_pool, "x"), BrokenPoolError);
    EXPECT_THROW(throw_error(ErrorKind::out_of_memory, "x"), OutOfMemoryError);
    EXPECT_THROW(throw_error(ErrorKind::invalid_argument, "x"), std::invalid_argument);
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
    EXPECT_NE(std::string(OutOfMemoryError("allocation failed").what()).find("out of memory"),
              std::string::npos);
    EXPECT_EQ(std::string(OutOfMemoryError("CUDA out of memory").what()), "CUDA out of memory");
    EXPECT_TRUE(is_out_of_memory_error(std::bad_alloc()));
    EXPECT_TRUE(is_out_of_memory_error(std::runtime_error("CUDA out of memory")));
    EXPECT_FALSE(is_out_of_memory_error(std::runtime_error("disk full")));
    EXPECT_STREQ(BrokenPoolError().what(), "broken pool");
}

TEST(WorkerProtocol, ErrorFramesRethrowTheirKindAndUnknownTagsAsRuntime) {
    Message frame = make_error_frame(4, {ErrorKind::broken_pool, "pool gone"});
    EXPECT_THROW(rethrow_error_frame(frame), BrokenPoolError);
    frame["kind"] = "something-new";
    try {
        rethrow_error_frame(frame);
    } catch (const std::runtime_error& e) {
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
