// A server or client AV connection on a real session towards a hand-made peer, whose channel is the
// test's: it hands the connection the datagrams that the test queues and keeps what the connection
// writes.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "Support/log_capture.h"
#include "Support/waiting.h"
#include "Support/wired_session.h"
#include "channel/channel.h"
#include "connection/av_conn.h"
#include "message/login.h"

namespace test {

/// A channel of the test's. Read answers what was queued, in order: bytes or a result code.
class TestChannel {
public:
    using Item = std::variant<std::string, int32_t>;

    TestChannel(int32_t sid, uint8_t channel, int32_t role) : sid_(sid), channel_(channel), role_(role) {
        channel_ops_.base.ops = {read,    write,   connect, nothing, getSid,    getChannel,
                                 getRole, nothing, noText,  noText,  setTimeout};
        channel_ops_.self = this;
    }

    IVemroChannel* get() { return &channel_ops_.base; }

    void queue(Item item) {
        const std::lock_guard lock(mutex_);
        reads_.push_back(std::move(item));
    }

    std::vector<std::string> written() const {
        const std::lock_guard lock(mutex_);
        return writes_;
    }

    /// The writes so far, and forgets them.
    std::vector<std::string> takeWritten() {
        const std::lock_guard lock(mutex_);
        return std::exchange(writes_, {});
    }

    bool drained() const {
        const std::lock_guard lock(mutex_);
        return reads_.empty();
    }

private:
    struct Ops {
        IVemroChannel base;  // first, so that the connection's pointer leads back here
        TestChannel* self;
    };
    static TestChannel& of(IVemroChannel* channel) { return *reinterpret_cast<Ops*>(channel)->self; }

    static int32_t read(IVemroChannel* channel, char* buffer, int32_t size) {
        TestChannel& self = of(channel);
        std::unique_lock lock(self.mutex_);
        if (self.reads_.empty()) {
            lock.unlock();
            std::this_thread::sleep_for(1ms);
            return PELX_ER_TIMEOUT;
        }
        const Item item = std::move(self.reads_.front());
        self.reads_.pop_front();
        if (const auto* code = std::get_if<int32_t>(&item)) return *code;
        const auto& bytes = std::get<std::string>(item);
        const size_t count = std::min(bytes.size(), static_cast<size_t>(size));
        std::memcpy(buffer, bytes.data(), count);
        return static_cast<int32_t>(count);
    }
    static int32_t write(IVemroChannel* channel, const char* data, int32_t size) {
        TestChannel& self = of(channel);
        const std::lock_guard lock(self.mutex_);
        self.writes_.emplace_back(data, static_cast<size_t>(size));
        return size;
    }
    static int32_t connect(IVemroChannel*) { return 0; }
    static int32_t nothing(IVemroChannel*) { return 0; }
    static int32_t getSid(IVemroChannel* channel) { return of(channel).sid_; }
    static uint8_t getChannel(IVemroChannel* channel) { return of(channel).channel_; }
    static int32_t getRole(IVemroChannel* channel) { return of(channel).role_; }
    static const char* noText(IVemroChannel*) { return nullptr; }
    static int32_t setTimeout(IVemroChannel*, uint32_t) { return 0; }

    int32_t sid_;
    uint8_t channel_;
    int32_t role_;
    Ops channel_ops_{};
    mutable std::mutex mutex_;
    std::deque<Item> reads_;
    std::vector<std::string> writes_;
};

/// One connection of the given role, started as far as its protocol state goes, on a wired session.
struct AvConnectionOnSession {
    static constexpr uint8_t kChannel = 2;

    explicit AvConnectionOnSession(int32_t role)
        : session(core), channel(session.sid, kChannel, role), conn(std::make_unique<AVConn>()) {
        conn->channelInterface = channel.get();
        AVInfo_t& info = conn->avInfo;
        info.m_nSID = session.sid;
        info.ChID = kChannel;
        info.m_SorC = static_cast<int8_t>(role);
        GetOpCodeSupportCurrent(&info.m_opMyAbility);
        GetOpCodeSupportVer1(&info.m_opRemoteAbility);
        EXPECT_EQ(PELX_Session_Channel_ON(session.sid, kChannel), 0);
    }

    StartedCore core;
    WiredSession session;
    TestChannel channel;
    std::unique_ptr<AVConn> conn;
};

}  // namespace test
