/* Sleep and wake-up: a battery device hands its servers' addresses and prepared packets to a low-power
 * module before it sleeps, and a client asks the servers to wake it. */
#ifndef PELX_CORE_WAKEUP_H
#define PELX_CORE_WAKEUP_H

#include <stddef.h>

#include "pelx/core/types.h"

/** What the low-power module needs for one server that confirmed the sleep. The packets are scrambled. */
typedef struct _PELX_WakeUpDataEx {
    uint32_t ulAliveAddr;        /**< The server's IPv4 address, network byte order. */
    uint16_t usAlivePort;        /**< The server's UDP port, network byte order. */
    size_t nAlivePacketLength;   /**< 40. */
    char* pszAlivePacket;        /**< To send to the server every nAliveInterval seconds. */
    uint32_t nAliveInterval;     /**< 25 seconds. */
    size_t nWakeupPatternLength; /**< 32. */
    char* pszWakeupPattern;      /**< What the server sends when a client wants the device awake. */
    size_t nLoginPacketLength;   /**< 0 when no register packet was made. */
    char* pszLoginPacket;        /**< The device's register, to send once it is awake. */
} PELX_WakeUpDataEx;

/** The older form, without the register packet. */
typedef struct _PELX_WakeUpData {
    uint32_t ulLoginAddr;        /**< The server's IPv4 address, network byte order. */
    uint16_t usLoginPort;        /**< The server's UDP port, network byte order. */
    size_t nLoginPacketLength;   /**< Of the alive packet, 40. */
    char* pszLoginPacket;        /**< The alive packet. */
    uint32_t nLoginInterval;     /**< 25 seconds. */
    size_t nWakeupPatternLength; /**< 32. */
    char* pszWakeupPattern;      /**< What the server sends when a client wants the device awake. */
} PELX_WakeUpData;

/**
 * The end of a sleep registration, on the task thread with the task lock held: one record per server that
 * confirmed the sleep, and error 0; or null, 0 and PELX_ER_TIMEOUT when none did. The records belong to the
 * application, which frees them with PELX_WakeUp_DeInit or PELX_WakeUp_DeInitEx. It must not wait.
 */
typedef void (*PELX_WakeUp_SleepPacketCB)(PELX_WakeUpData* data, uint32_t count, int32_t error);
/** The same with the records that hold the register packet. */
typedef void (*PELX_WakeUp_SleepPacketExCB)(PELX_WakeUpDataEx* data, uint32_t count, int32_t error);

PELX_BEGIN_EXPORTS

/** Forgets the servers of an earlier sleep registration. */
void PELX_WakeUp_Init(void);

/**
 * Ends the device's login, tells each of its P2P servers that it goes to sleep, and calls the callback once
 * all of them have confirmed, or after nTimeoutMs (6000 when 0). It does not block. The login is not
 * restarted afterwards.
 * @return 0; PELX_ER_INVALID_ARG for a null callback or a negative time-out; PELX_ER_TASK_CREATE_FAILED.
 */
int32_t PELX_WakeUp_Get_SleepPacketEx(PELX_WakeUp_SleepPacketExCB callback, int32_t nTimeoutMs);

/** The same with the older records. */
int32_t PELX_WakeUp_Get_SleepPacket2(PELX_WakeUp_SleepPacketCB callback, int32_t nTimeoutMs);

/** The same, refusing a null callback or a negative time-out with PELX_ER_INVALID_ARG. */
int32_t PELX_WakeUp_Get_SleepPacket(PELX_WakeUp_SleepPacketCB callback, int32_t nTimeoutMs);

/** The servers that have confirmed the sleep in the running or the last registration. */
int32_t PELX_WakeUp_ResponsedServerNum(void);

/** Frees the records of the last registration, and stops listening for confirmations. */
void PELX_WakeUp_DeInit(PELX_WakeUpData* data);
void PELX_WakeUp_DeInitEx(PELX_WakeUpDataEx* data);

/**
 * A client asks each P2P server that it knows for the device to wake it. It does not block.
 * @return the bytes of the last request sent (0 when that send failed), PELX_ER_NOT_SUPPORT when the last
 *         server has an IPv6 address, which no socket of the library reaches, PELX_ER_INVALID_ARG for a
 *         null UID, or PELX_ER_FAIL when no server of the device is known yet: connect to it, or query it,
 *         first.
 */
int32_t PELX_WakeUp_WakeDevice(const char* UID);

/** Not 0: a connect to a sleeping device asks its servers to wake it, rather than fail with
 *  PELX_ER_DEVICE_IS_SLEEP. PELX_DeInitialize turns it off. */
void PELX_WakeUp_Setup_Auto_WakeUp(int32_t flag);

PELX_END_EXPORTS

#endif
