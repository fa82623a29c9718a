// The estimators of the link.
//
// A statistic asks the receiver how many datagrams the sender wrote since the previous one (the serial
// difference) against how many arrived; the answer carries the statistic's own time stamp back, so the
// sender measures the round trip on its own clock without caring about the peer's. The round trip is
// smoothed with most weight on the new sample and a floor of 20 ms added, so it never settles at a figure
// that the 10 ms send rounds could not meet; the timeout follows it slowly, within fixed bounds.
#include "congestion/link_estimates.h"

#include <algorithm>
#include <array>

#include "packet/datagram.h"
#include "qova_log.h"

namespace pelx::av {

namespace {

constexpr pelx::LogSource kLog{MODULE_AV, "AV"};
constexpr uint32_t kPercent = 100;
constexpr uint32_t kRespondFloorMs = 20;
constexpr double kNewSampleWeight = 8.5;  ///< of 10
constexpr double kOldRespondWeight = 1.5;
constexpr uint32_t kRtoKeep = 9;  ///< of 10
constexpr int32_t kLossNewWeight = 6;
constexpr int32_t kLossOldWeight = 4;

uint16_t percentOf(uint32_t part, uint32_t whole) {
    return whole == 0 ? 0 : static_cast<uint16_t>(part * kPercent / whole);
}

}  // namespace

AVStatisticACK answerStatistic(StatisticCounts& counts, uint16_t serialNo, const AVStatistic& statistic) {
    const auto sent = static_cast<uint16_t>(serialNo - counts.m_cLastSerialNo);
    const uint32_t received = counts.m_cRecvCount;
    // More arrived than were sent when duplicates came: that is no loss.
    const uint16_t lost =
        sent == 0 || sent < received ? 0 : static_cast<uint16_t>(kPercent - received * kPercent / sent);
    const AVStatisticACK answer{.nTimestamp = statistic.nTimestamp,
                                .nSerialDiff = sent,
                                .nRecvCount = static_cast<uint16_t>(received),
                                .nLostRate = lost,
                                .nRepeatRate = percentOf(counts.m_cRecvRepeat, sent),
                                .nDropRate = percentOf(counts.m_cRecvDrop, sent)};
    counts.m_cLastSerialNo = serialNo;
    counts.m_cCurRecvLostRate = lost;
    counts.m_cRecvCount = 0;
    counts.m_cRecvRepeat = 0;
    counts.m_cRecvDrop = 0;
    return answer;
}

bool queueAnswer(packet_fifo_t* answers, Bytes datagram) {
    // Only the read thread queues answers, so the count cannot grow between the look and the put.
    if (const uint32_t waiting = qova_packet_FifoCount(answers); waiting >= kMostQueuedAnswers) {
        LOG_V("answer dropped: %u answers wait for the sender", waiting);
        return false;
    }
    packet_t* entry =
        qova_packet_Alloc(datagram.data(), static_cast<uint32_t>(datagram.size()), nullptr, 0, 0);
    if (entry != nullptr && qova_packet_FifoPut(answers, entry) != 0) return true;
    qova_packet_Release(entry);
    LOG_E("answer not queued");
    return false;
}

bool queueStatisticAnswer(packet_fifo_t* answers, StatisticCounts& counts, uint16_t serialNo,
                          const AVStatistic& statistic) {
    std::array<uint8_t, sizeof(AVNewPacketHead) + sizeof(AVStatisticACK)> datagram{};
    const size_t size = writeStatisticAnswer(datagram, answerStatistic(counts, serialNo, statistic));
    return queueAnswer(answers, Bytes(datagram.data(), size));
}

void takeStatisticAnswer(LinkEstimates& estimates, const AVStatisticACK& answer, uint32_t now) {
    const auto sample = static_cast<uint16_t>(static_cast<uint16_t>(now) - answer.nTimestamp);
    uint16_t respond = sample;
    if (estimates.m_sRecvStatisticAckTime != 0) {
        const double smoothed =
            (sample * kNewSampleWeight + estimates.respondTimeMs.load() * kOldRespondWeight) / 10 +
            kRespondFloorMs;
        respond = static_cast<uint16_t>(std::min(smoothed, double{UINT16_MAX}));
    }
    respond = std::max<uint16_t>(respond, kRespondFloorMs);
    estimates.respondTimeMs = respond;
    estimates.m_ack_delayed = 0;

    const uint32_t newest = std::max(sample, respond);
    const uint32_t rto =
        ((uint32_t{estimates.m_sRTO.load()} - kRespondFloorMs) * kRtoKeep + newest) / 10 + kRespondFloorMs;
    estimates.m_sRTO = static_cast<uint16_t>(std::clamp<uint32_t>(rto, kLeastRtoMs, kMostRtoMs));

    // The peer's figure is a percentage; beyond 100 it would overflow the estimate, and means all lost.
    const auto reported = static_cast<int32_t>(std::min<uint32_t>(answer.nLostRate, kPercent));
    estimates.m_sPacketLostRate =
        reported == 0
            ? int16_t{0}
            : static_cast<int16_t>(
                  (reported * kLossNewWeight + estimates.m_sPacketLostRate.load() * kLossOldWeight + 5) / 10);
    estimates.m_sRecvStatisticAckTime = now;
}

}  // namespace pelx::av
