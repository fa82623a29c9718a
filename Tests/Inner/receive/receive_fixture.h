// A connection whose channel is the test's: datagrams go straight into the receive engine, and what the
// engine writes back is recorded. The session under it is a real one of the core, so that the receiving
// calls find it connected; the stream is written by a small sender of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <vector>

#include "Support/wired_session.h"
#include "packet/datagram.h"
#include "receive/receive_engine.h"

namespace test::av {

using Datagram = std::vector<uint8_t>;

/// Records what the engine writes; it reads nothing.
struct RecordingChannel {
    IVemroChannel base{};
    int32_t sid = 0;
    std::vector<Datagram> written;
};

/// The frame's bytes as the sender made them, so that the receiver can tell them byte for byte.
std::vector<uint8_t> frameBytes(uint32_t frmNo, uint8_t kind, size_t size);

/// Cuts frames into datagrams as a sender does: data first, frame information at the end of the last
/// packet; packet numbers run on across the 16-bit wrap.
class StreamWriter {
public:
    uint16_t nextPacketNo = 0;
    uint32_t nextFrmNo = 0;  ///< audio and video together
    uint32_t nextAudioNo = 0;
    uint32_t nextVideoNo = 0;
    uint32_t nextIoFrmNo = 0;
    uint16_t nextIoPacketNo = 0;

    /// One frame of type PACKET_AUDIO, PACKET_VIDEO_I or PACKET_VIDEO_P.
    std::vector<Datagram> frame(uint8_t type, std::span<const uint8_t> data, std::span<const uint8_t> info);
    /// The frame heads and payloads of the same, for FEC grouping.
    std::vector<std::pair<AVFrameHead, std::vector<uint8_t>>> framePackets(uint8_t type,
                                                                           std::span<const uint8_t> data,
                                                                           std::span<const uint8_t> info);
    /// One IO message: op 112 (user) or 16 (inner), the IO type first.
    std::vector<Datagram> io(uint8_t op, uint32_t ioType, std::span<const uint8_t> message);

    static Datagram packet(uint8_t type, const AVFrameHead& frame, std::span<const uint8_t> payload,
                           uint8_t flags = 0);

private:
    uint16_t serial_ = 0;
};

/// The same datagram as the sender sends it again: its packet type becomes the resend type.
Datagram asResend(Datagram datagram);

/// What a frame receive gave.
struct Received {
    int32_t result = 0;
    std::vector<uint8_t> data;
    std::vector<uint8_t> info;
    uint32_t index = 0;
    int32_t kind = -1;      ///< 0 video, 1 audio
    int32_t frameSize = 0;  ///< what the call reported as the frame's size
};

class ReceiveTest : public testing::Test {
protected:
    ReceiveTest();
    ~ReceiveTest() override;

    /// A client whose login was accepted, with or without resend.
    void accept(bool resend);

    int32_t feed(const Datagram& datagram);
    void feedAll(const std::vector<Datagram>& datagrams);

    Received receive(int32_t type, int32_t dataRoom = 64 * 1024, int32_t infoRoom = 64);

    /// The acknowledgements the engine wrote, read back.
    std::vector<pelx::av::Datagram> acknowledgements() const;

    AVInfo_t& info() { return conn->avInfo; }

    StartedCore core;
    WiredSession session{core};
    KeptAlive alive{session};  ///< The peer feeds the engine, not the session.
    RecordingChannel channel;
    std::unique_ptr<AVConn> conn = std::make_unique<AVConn>();
    StreamWriter writer;
};

}  // namespace test::av
