// A stream's ways out, for tests of its algorithms: what it queued, wrote and sent, as it went.
#pragma once

#include <vector>

#include "protocol/packet_head.h"
#include "reliability/acknowledgements.h"
#include "reliability/send_list.h"

namespace test {

struct Written {
    RDTPacketHead_t head;
    pelx::rdt::SackRanges ranges;  ///< Of a DATA_SACK2.
    size_t bytes;
};

class RecordingAckWriter : public pelx::rdt::AckWriter {
public:
    bool queueAnswer(const RDTPacketHead_t& header) override {
        queued.push_back(header);
        return true;
    }

    int32_t writeDirect(pelx::Bytes datagram) override {
        const auto parsed = pelx::rdt::parseDatagram(datagram);
        EXPECT_TRUE(parsed);
        Written written{parsed->head, {}, datagram.size()};
        if (parsed->head.MsgType == RDT_MSG_DATA_SACK2) {
            const auto ranges = pelx::rdt::parseSackRanges(parsed->body);
            EXPECT_TRUE(ranges);
            written.ranges = *ranges;
        }
        written_.push_back(written);
        return static_cast<int32_t>(datagram.size());
    }

    /// What it wrote since the last call.
    std::vector<Written> take() { return std::exchange(written_, {}); }

    std::vector<RDTPacketHead_t> queued;

private:
    std::vector<Written> written_;
};

class RecordingSender : public pelx::rdt::PacketSender {
public:
    bool send(const pelx::rdt::RDTList_t& item) override {
        if (failing) return false;
        sent.push_back(item.Header.ID.low);
        return true;
    }

    std::vector<uint32_t> sent;  ///< Low words of the identifiers, in order.
    bool failing = false;
};

}  // namespace test
