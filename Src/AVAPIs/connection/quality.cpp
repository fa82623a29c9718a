// A connection's statistic events and its KUVE step: the send calls, the read thread and the sender
// thread report here. The rings have their own locks; the KUVE record is the connection lock's.
#include <optional>

#include "connection/av_conn.h"
#include "qova_platform.h"

int32_t _avCalu(AVConn* conn, uint32_t event, uint32_t value) {
    AVInfo_t& info = conn->avInfo;
    const bool stepsKuve =
        event == STATISTICAL_DATA_TYPE_SERVER_VDATABYTE || event == STATISTICAL_DATA_TYPE_SERVER_ADATABYTE;
    std::optional<pelx::Lock> lock;
    if (stepsKuve) lock.emplace(conn->avConnLock);
    const bool packet = info.m_bNewAVAPIProtocol != 0;
    const pelx::CaluSituation situation{
        _get_data_bytes_in_buffer(packet, info.m_pSBlockFIFOAVFrame, info.m_pBlockFIFOResend),
        conn->avUserConfig.m_nResendQueueSize,
        packet,
        info.nEnableForceSendStatus != 0,
        info.bSupportReliableResend != 0,
    };
    return pelx::caluStatistics(info, conn->avKUVEConfig, situation, event, value,
                                qova_platform_GetTickCount());
}
