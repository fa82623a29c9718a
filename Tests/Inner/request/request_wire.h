// One side of a request exchange against a hand-made peer: the test writes the peer's datagrams, of the
// packet version it chooses, into the receive engine, and reads back, byte for byte, the inner IO frames
// that this side queued for its sender.
#pragma once

#include <cstring>
#include <future>
#include <ostream>
#include <string>
#include <vector>

#include "Inner/receive/receive_fixture.h"
#include "request/request.h"
#include "send/send_packet.h"

namespace test::av {

/// What this side queued: one inner IO frame.
struct Queued {
    uint32_t ioType = 0;
    std::vector<uint8_t> bytes;
    bool operator==(const Queued&) const = default;
};

inline void PrintTo(const Queued& q, std::ostream* out) {
    *out << "type " << q.ioType << ":";
    for (const uint8_t b : q.bytes) *out << " " << static_cast<int>(b);
}

/// Little-endian 32-bit fields, then raw bytes: how a test writes a record as the wire carries it.
class Bytes32 {
public:
    Bytes32& i32(int32_t value) {
        const auto* at = reinterpret_cast<const uint8_t*>(&value);
        bytes_.insert(bytes_.end(), at, at + sizeof(value));
        return *this;
    }
    /// The text, its terminator, and zeros up to `width` when one is given.
    Bytes32& text(std::string_view value, size_t width = 0) {
        bytes_.insert(bytes_.end(), value.begin(), value.end());
        bytes_.push_back(0);
        for (size_t n = value.size() + 1; n < width; ++n) bytes_.push_back(0);
        return *this;
    }
    Bytes32& raw(const void* data, size_t size) {
        const auto* at = static_cast<const uint8_t*>(data);
        bytes_.insert(bytes_.end(), at, at + size);
        return *this;
    }
    operator std::vector<uint8_t>() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
};

class RequestWire : public ReceiveTest {
protected:
    static constexpr uint16_t kRecordPeer = 10;
    static constexpr uint16_t kJsonPeer = 11;

    /// This side as a device (server) or client, connected on the packet protocol with resend.
    void become(bool server, uint16_t peerVersion) {
        accept(false);
        info().m_SorC = server ? 1 : 0;
        info().m_bCli_avLogin = server ? 1 : 0;
        role_ = server ? 1 : 0;
        peerVersion_ = peerVersion;
        info().remote_version = peerVersion;
        info().m_isConnected = 1;
    }

    RequestWire() {
        EXPECT_EQ(avInitialize(1), 1);
        info().m_pSBlockFIFOIOFrame = qova_packet_FifoNew(PACKET_BINARY_TREE);
        info().m_pSBlockFIFORequestList = qova_packet_FifoNew(PACKET_LIST_TREE);
        info().m_bInfoReady = true;
        info().m_sendWaiters = &conn->sendWaiters;
        channel.base.ops.GetRole = roleOf;
        current = this;
    }
    ~RequestWire() override {
        info().m_bInfoReady = false;
        qova_packet_FifoRelease(info().m_pSBlockFIFOIOFrame);
        qova_packet_FifoRelease(info().m_pSBlockFIFORequestList);
        current = nullptr;
        avDeInitialize();
    }

    /// The peer sends one inner IO frame of that type, in its packet version.
    void peerSends(uint32_t ioType, const std::vector<uint8_t>& data) {
        for (Datagram d : writer.io(OPCODE_AV_IOCTRL_INNER, ioType, data)) {
            std::memcpy(d.data() + 2, &peerVersion_, sizeof(peerVersion_));
            feed(d);
        }
    }

    /// The inner IO frames queued since the last call, in order.
    std::vector<Queued> queued() {
        const pelx::Lock lock(conn->avConnLock);
        std::vector<Queued> frames;
        for (; taken_ != info().m_sendIOFrmNo + 1; ++taken_) {
            packet_t* chain = qova_packet_FifoGetByFrmNo(info().m_pSBlockFIFOIOFrame, taken_);
            Queued frame;
            for (packet_t* entry = chain; entry != nullptr;) {
                if (entry->i_pos == 0) pelx::av::storedIoType(*entry, frame.ioType);
                frame.bytes.insert(frame.bytes.end(), entry->p_buffer, entry->p_buffer + entry->i_buffer);
                packet_t* next = entry->p_next;
                qova_packet_Release(entry);
                entry = next;
            }
            frames.push_back(std::move(frame));
        }
        return frames;
    }

    /// Runs a client's request on a thread of its own, and returns once it is queued.
    template <class Record>
    std::future<int32_t> ask(uint32_t op, Record& record, uint32_t timeoutSec = 10) {
        const uint32_t before = info().m_sendIOFrmNo;
        auto call = std::async(std::launch::async, [this, op, &record, timeoutSec] {
            return avSendRequest(conn.get(), op, reinterpret_cast<uint8_t*>(&record), sizeof(record),
                                 timeoutSec);
        });
        for (int i = 0; i < 5000 && sent(before) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return call;
    }

    int role_ = 0;
    uint16_t peerVersion_ = kRecordPeer;
    uint32_t taken_ = 0;
    static inline RequestWire* current = nullptr;

private:
    uint32_t sent(uint32_t before) {
        const pelx::Lock lock(conn->avConnLock);
        return info().m_sendIOFrmNo - before;
    }
    static int32_t roleOf(IVemroChannel*) { return current->role_; }
};

}  // namespace test::av
