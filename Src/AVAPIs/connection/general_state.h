// The part of a connection's protocol state that every feature reads: session, role, login and the
// session's fate. Guarded by the connection lock but where a field says otherwise.
#pragma once

#include <atomic>
#include <cstdint>

#include "message/ability.h"
#include "pelx/core/types.h"

namespace pelx::av {

inline constexpr uint32_t kLoginFieldWidth = 257;

struct AvGeneralState {
    int32_t m_nSID = -1;  ///< -1 while neither starting nor connected
    uint32_t m_nServType = 0;
    uint32_t m_nMaxSize_ViewAcc = kLoginFieldWidth;
    uint32_t m_nMaxSize_ViewPwd = kLoginFieldWidth;
    int8_t m_SorC = 0;  ///< 1 server, 0 client
    uint8_t m_bCli_avLogin = 0;
    // Set by the read thread, read by every call that waits.
    std::atomic<int8_t> m_bInvalidSID{0};
    std::atomic<int8_t> m_bExit{0};
    std::atomic<int8_t> m_bAbortedSess{0};
    std::atomic<int8_t> m_bUnexpectedDtlsData{0};
    uint16_t remote_version = 0;
    std::atomic<int32_t> m_retResult{-1};
    uint8_t bResend = 0;
    uint8_t ChID = 0;
    // Raised by stop, exit and de-initialisation; the sender thread reads them without the lock.
    std::atomic<uint8_t> bForceExitServer{0};
    std::atomic<uint8_t> bForceExitClient{0};
    std::atomic<uint8_t> force_stop_server{0};
    std::atomic<uint8_t> force_stop_client{0};
    std::atomic<uint32_t> m_isConnected{0};
    uint32_t m_bNewAVAPIServer = 0;
    uint32_t m_bNewAVAPIProtocol = 0;
    st_AVAbility m_opMyAbility{};
    st_AVAbility m_opRemoteAbility{};
    uint32_t nCurrentLoginSerialNo = 0;
    /// A login with a serial was checked; nCurrentLoginSerialNo is that serial, which a peer may send as 0.
    bool bLoginSerialChecked = false;
    /// Written by the core's close callback without any AV lock.
    std::atomic<PELXChannelStatus_e> ePELXChannelStatus{};
    uint8_t bSupportReliableResend = 0;
    uint8_t bSendAudioReliable = 0;
    uint8_t bSendAudioWithVideo = 0;
    int32_t enable_sync_recv_data = 0;
    uint32_t m_baseMs = 0;
    char* m_pViewAcc = nullptr;  ///< The login's account and password, owned.
    char* m_pViewPwd = nullptr;
    /// The queues, BBR and the packet store of a start exist; their release clears it.
    bool m_bInfoReady = false;
};

}  // namespace pelx::av
