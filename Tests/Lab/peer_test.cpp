#include "Support/peer.h"

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>

#include <csignal>
#include <fstream>
#include <future>

#include "Support/resources.h"
#include "program.h"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::ThrowsMessage;

TEST(Peer, TalksWithItsParentFromAFolderOfItsOwn) {
    const std::string large(1 << 20, 'x');
    test::Peer peer([&](lab::Channel& parent) {
        parent.send(parent.receive<int>() + 1);
        parent.send(large);
        std::ofstream("note") << "written";
        parent.meet("written");
        parent.waitForEnd();
    });
    peer.send(41);
    EXPECT_EQ(peer.receive<int>(), 42);
    EXPECT_EQ(peer.receive<std::string>(), large);
    peer.meet("written");
    EXPECT_TRUE(std::filesystem::exists(peer.folder() / "note"));
    EXPECT_FALSE(std::filesystem::exists("note"));
}

TEST(Peer, ThatSendsAnotherTypeOrEndsEarlyIsReported) {
    lab::Peer peer([](lab::Channel& parent) {
        parent.send(1.0F);
        std::exit(7);
    });
    EXPECT_THAT([&] { peer.receive<int>(); }, ThrowsMessage<std::exception>(HasSubstr("another type")));
    EXPECT_THAT([&] { peer.receive<int>(); }, ThrowsMessage<std::exception>(HasSubstr("ended")));
    EXPECT_EQ(peer.join(), 7);
}

TEST(Peer, CanBeFrozenResumedAndKilled) {
    test::Peer peer([](lab::Channel& parent) {
        for (;;) parent.send(parent.receive<int>());
    });
    peer.stop();
    peer.send(1);
    EXPECT_FALSE(test::eventually([&] { return peer.ready(); }, 50ms));
    peer.resume();
    EXPECT_EQ(peer.receive<int>(), 1);
    peer.kill();
    EXPECT_EQ(peer.join(), 128 + SIGKILL);
}

/// The peer is forked first, or it would inherit the interception of failures.
void expectToFailTheTest(const lab::Peer::Body& body) {
    std::optional<test::Peer> peer(body);
    EXPECT_NONFATAL_FAILURE(peer.reset(), "ended with status");
}

TEST(Peer, FailsTheTestWhenItFailsOrCrashes) {
    expectToFailTheTest([](lab::Channel&) { FAIL() << "on purpose"; });
    expectToFailTheTest([](lab::Channel&) { std::abort(); });
}

#ifdef __has_feature
#if __has_feature(address_sanitizer)
TEST(Peer, FailsTheTestWhenItLeaks) {
    expectToFailTheTest([](lab::Channel&) { std::thread([] { return new int; }).join(); });
}
#elif __has_feature(thread_sanitizer)
TEST(Peer, FailsTheTestWhenItRaces) {
    // Many racing writes from two live threads at once: the sanitizer may miss one racing pair, when it can
    // no longer trace the earlier access, but not thousands.
    expectToFailTheTest([](lab::Channel&) {
        constexpr int kWrites = 20000;
        int shared = 0;
        std::atomic<bool> go = false;
        std::thread other([&] {
            while (!go.load(std::memory_order_relaxed)) std::this_thread::yield();
            for (int write = 0; write < kWrites; ++write) ++shared;
        });
        go.store(true, std::memory_order_relaxed);
        for (int write = 0; write < kWrites; ++write) ++shared;
        other.join();
    });
}
#endif
#endif

TEST(Peer, IsRefusedWhileTheParentHasThreads) {
    const auto before = test::Resources::now();
    EXPECT_EQ(before.threads, 1);
    std::promise<void> release;
    std::thread thread([released = release.get_future()] { released.wait(); });
    EXPECT_THAT([] { lab::Peer([](lab::Channel&) {}); }, ThrowsMessage<std::exception>(HasSubstr("threads")));
    release.set_value();
    thread.join();
    EXPECT_TRUE(before.restored());
    const test::Peer peer([](lab::Channel&) { EXPECT_EQ(lab::countThreads(), 1); });
}

TEST(Program, RunsOnItsHostAndIsReadLineByLine) {
    const lab::Host host = lab::Lan().addHost();
    lab::Program program(host, {"sh", "-c", "ip -brief address; read word; echo got $word >&2; exit 3"});
    EXPECT_THAT(program.waitForLine("eth0"), HasSubstr(host.address()));
    program.type("this\n");
    EXPECT_EQ(program.waitForLine("got"), "got this");
    EXPECT_THROW(program.waitForLine("eth0"), std::runtime_error);
    EXPECT_EQ(program.join(), 3);
}

}  // namespace
