// The local message pipe: framing limits, the private listener and its end.
#include <sys/stat.h>

#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "platform/message_pipe.hpp"
#include "fixtures/waits.hpp"

namespace platform {
namespace {

constexpr std::size_t LIMIT = 16'777'216;

TEST(MessagePipe, MessageOfExactlyTheLimitPassesAndOneByteMoreBreaksThePipe) {
    auto [a, b] = pipe_pair();
    const std::string exact(LIMIT, 'x');
    auto sent = std::async(std::launch::async, [&, a = a.get()] {
        a->send(exact);
        a->send(exact + "y");
    });
    EXPECT_EQ(b->receive(LIMIT)->size(), LIMIT);
    EXPECT_THROW(b->receive(LIMIT), PipeError);
    b->shutdown();
    try {
        sent.get();
    } catch (const PipeError&) {
        // the writer may see the reader go away mid-message
    }
}

TEST(MessagePipe, MessageSentInPartsArrivesAsOneAndTheLimitCountsEveryPart) {
    auto [a, b] = pipe_pair();
    const std::string big(LIMIT / 2, 'b');
    auto sent = std::async(std::launch::async, [&, a = a.get()] {
        const std::string_view parts[] = {"{\"id\":1,\"result\":", "", big, "}"};
        a->send(parts);
        const std::string_view over[] = {big, big, "y"};
        a->send(over);
    });
    EXPECT_EQ(*b->receive(LIMIT), "{\"id\":1,\"result\":" + big + "}");
    EXPECT_THROW(b->receive(LIMIT), PipeError);
    b->shutdown();
    try {
        sent.get();
    } catch (const PipeError&) {
        // the writer may see the reader go away mid-message
    }
}

TEST(MessagePipe, CleanEndBetweenMessagesIsNotAnError) {
    auto [a, b] = pipe_pair();
    a->send("");
    a->send("one");
    a->shutdown();
    EXPECT_EQ(b->receive(10), "");
    EXPECT_EQ(b->receive(10), "one");
    EXPECT_EQ(b->receive(10), std::nullopt);
}

TEST(MessagePipe, ReceiveTimesOutAndShutdownWakesABlockedReader) {
    auto [a, b] = pipe_pair();
    EXPECT_THROW(b->receive(10, std::chrono::milliseconds(20)), PipeError);
    EXPECT_FALSE(b->wait_readable(std::chrono::milliseconds(10)));
    auto reader = std::async(std::launch::async, [b = b.get()] { return b->receive(10); });
    b->shutdown();
    EXPECT_EQ(reader.get(), std::nullopt);
}

TEST(MessagePipe, ListenerIsPrivateAcceptsOnceAndRemovesItsName) {
    PipeListener listener("torvek-engine-");
    const std::string name = listener.name();
    const auto folder = std::filesystem::path(name).parent_path();
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_LT(name.size(), 100u);
    EXPECT_EQ(name[0], '/');  // a path, never the abstract namespace
    EXPECT_EQ(std::filesystem::path(name).filename().string().size(), std::string("torvek-engine-").size() + 36);

    EXPECT_EQ(listener.accept(std::chrono::milliseconds(10)), nullptr);
    auto client = connect_pipe(name);
    auto server = listener.accept(fixtures::EVENT_WAIT);
    ASSERT_TRUE(server);
    EXPECT_TRUE(server->peer_is_same_user());
    EXPECT_TRUE(client->peer_is_same_user());
    listener.close();
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_THROW(connect_pipe(name), PipeError);
    client->send("after");
    EXPECT_EQ(server->receive(10), "after");
}

TEST(MessagePipe, StoppedAcceptStillTakesAPeerThatIsWaiting) {
    PipeListener listener("t-");
    auto client = connect_pipe(listener.name());
    std::stop_source stop;
    stop.request_stop();
    EXPECT_TRUE(listener.accept(fixtures::EVENT_WAIT, stop.get_token()));
}

}  // namespace
}  // namespace platform
