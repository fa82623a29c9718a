/*
 * An open session: its channels, reading and writing datagrams, its state, and closing it.
 *
 * Any thread may make these calls, and none blocks unless it says so. Beside the results that it names,
 * every call that takes a SID answers the session's status (PELX_Check_Session_Status) unless that is 0.
 */
#ifndef PELX_CORE_SESSION_H
#define PELX_CORE_SESSION_H

#include "pelx/core/types.h"

/** The Mode of a session that cannot send. */
enum { PELX_MODE_NO_PATH = 255 };

/** The kind of relay that a session runs through. */
enum { PELX_RELAY_NONE = 0, PELX_RELAY_UDP = 1, PELX_RELAY_TCP = 2 };

/** What PELX_Session_Check_Ex tells. Ports are in host byte order. */
typedef struct st_SInfoEx {
    uint32_t size;           /**< Set by the caller: sizeof(st_SInfoEx), or 92 for the fields up to PID. */
    uint8_t Mode;            /**< A pelxConnectMode_e, or PELX_MODE_NO_PATH. */
    int8_t CorD;             /**< Our role: 0 client, 1 device. */
    char UID[21];            /**< The device's. */
    char RemoteIP[47];       /**< Where our packets go: the peer, or the relay. */
    uint16_t RemotePort;     /**< The port there. */
    uint32_t TX_Packetcount; /**< Datagrams written to the channels that are on. */
    uint32_t RX_Packetcount; /**< Datagrams received on them. */
    uint32_t PELXVersion;    /**< The peer's library version. */
    uint16_t VID;            /**< The device's vendor, or 0 while unknown. */
    uint16_t PID;            /**< Its product. */
    uint16_t GID;            /**< Its group. */
    uint8_t isSecure;        /**< Always 0: encryption belongs to single channels. */
    uint8_t LocalNatType;    /**< Our _NAT_TYPE_E. */
    uint8_t RemoteNatType;   /**< The peer's. */
    uint8_t RelayType;       /**< PELX_RELAY_NONE, PELX_RELAY_UDP or PELX_RELAY_TCP. */
    uint32_t NetState;       /**< Always 1. */
    char RemoteWANIP[47];    /**< The peer's public address, as the servers reported it. */
    uint16_t RemoteWANPort;  /**< The port there. */
    uint8_t isOrvila;        /**< Always 0. */
    uint8_t isUseAuthkey;    /**< 1 when the device has an authentication key. */
    PELXDataTransmitMode DataTransmitMode; /**< Always the compatibility mode. */
} st_SInfoEx;
/** Another name for st_SInfoEx. */
typedef st_SInfoEx st_SInfoEx_t;

/** What PELX_Session_Check tells. The fields mean what they do in st_SInfoEx. */
typedef struct st_SInfo {
    uint8_t Mode;
    int8_t CorD;
    char UID[21];
    char RemoteIP[47];
    uint16_t RemotePort;
    uint32_t TX_Packetcount;
    uint32_t RX_Packetcount;
    uint32_t PELXVersion;
    uint16_t VID;
    uint16_t PID;
    uint16_t GID;
    uint8_t NatType; /**< The peer's. */
    uint8_t isSecure;
} st_SInfo;

PELX_BEGIN_EXPORTS

/**
 * 0 for a connected session; else PELX_ER_NOT_INITIALIZED, PELX_ER_INVALID_SID (also while it connects),
 * PELX_ER_SESSION_CLOSE_BY_REMOTE or PELX_ER_REMOTE_TIMEOUT_DISCONNECT.
 */
int32_t PELX_Check_Session_Status(int32_t SID);

/**
 * Describes the session. PELX_ER_INVALID_ARG for no record or an unknown size. For a session that is not
 * connected the record is cleared, but for its size and a Mode of PELX_MODE_NO_PATH.
 */
int32_t PELX_Session_Check_Ex(int32_t SID, st_SInfoEx* info);

/** The same with the older record. */
int32_t PELX_Session_Check(int32_t SID, st_SInfo* info);

/** Sets the callback that tells when the peer closes the session or falls silent. NULL removes it. */
int32_t PELX_Session_CheckCb(int32_t SID, pelxSessionCheckFn callback);

/** Another name for PELX_Session_CheckCb. */
int32_t PELX_Session_Check_ByCallBackFn(int32_t SID, sessionStatusCB callback);

/** The protocol version that the peer speaks, 0 to 255. */
int32_t PELX_Get_Remote_ProtocolVersion(int32_t SID);

/**
 * With a flag other than 0, scrambles only the first 64 bytes of each packet sent, which saves work.
 * Scrambling protects nothing either way. PELX_ER_NO_PARTIAL_ENCRYPTION when the peer is too old.
 */
int32_t PELX_Set_Partial_Encryption(int32_t SID, uint8_t flag);

/**
 * Tells the peer, drops what is unread and gives the SID back; reads that wait on it end with
 * PELX_ER_INVALID_SID. Every session needs this, also one that the peer ended. A status callback may call it.
 * The SID that an online check borrows is left to the check.
 */
void PELX_Session_Close(int32_t SID);

/** Lets a channel send and receive. Channel 0 is always on. PELX_ER_CH_NOT_ON for no such channel. */
int32_t PELX_Session_Channel_ON(int32_t SID, uint8_t ChID);

/**
 * Drops the channel's datagrams from now on; those already queued can be read once it is on again.
 * Does nothing to channel 0. PELX_ER_CH_NOT_ON for no such channel.
 */
int32_t PELX_Session_Channel_OFF(int32_t SID, uint8_t ChID);

/** 1 when the channel is on, 0 when it is off. PELX_ER_INVALID_ARG for no such channel. */
int32_t PELX_Session_Channel_Check_ON_OFF(int32_t SID, uint8_t ChID);

/** Switches the lowest channel that is off on, and answers its number, or PELX_ER_NO_FREE_CHANNEL. */
int32_t PELX_Session_Get_Free_Channel(int32_t SID);

/**
 * Sends one datagram of at most PELX_MAX_PACKET_SIZE bytes, which may get lost or overtaken.
 * Answers Size, or 0 when the socket did not take it this time; PELX_ER_INVALID_ARG, PELX_ER_CH_NOT_ON,
 * PELX_ER_NO_PATH, or PELX_ER_NOT_SUPPORT when the session's path leads to an IPv6 address, which the
 * library's IPv4 sockets never reach.
 */
int32_t PELX_Session_Write(int32_t SID, const char* Buf, int32_t Size, uint8_t ChID);

/** The same, marking the datagram with a type that the reader can ask for. */
int32_t PELX_Session_Write_Data_And_Datatype(int32_t SID, const char* Buf, int32_t Size, uint8_t ChID,
                                             PELXDataType type);

/** The same with PELX_DTLS_DATA. It only marks the bytes; it does not encrypt them. */
int32_t PELX_Session_Write_DTLS(int32_t SID, const char* Buf, int32_t Size, uint8_t ChID);

/**
 * Takes the channel's oldest datagram, and blocks until there is one for at most Timeout_ms, rounded down
 * to a multiple of 10. What does not fit the buffer is lost. A channel holds at most 4096 unread datagrams:
 * past that the newest is dropped, and the next datagram read after the gap has its lost flag set. Nothing
 * is queued once the session has ended, and what was queued cannot be read then.
 *
 * Answers the bytes read; 0 when Timeout_ms is 0 and nothing is queued; PELX_ER_TIMEOUT, also when the core
 * stops meanwhile; PELX_ER_CH_NOT_ON or PELX_ER_INVALID_ARG.
 */
int32_t PELX_Session_Read(int32_t SID, char* Buf, int32_t Buf_Size, uint32_t Timeout_ms, uint8_t ChID);

/** The same, and tells the datagram's type unless `type` is NULL. */
int32_t PELX_Session_Read_Data_And_Datatype(int32_t SID, char* Buf, int32_t Buf_Size, uint32_t Timeout_ms,
                                            uint8_t ChID, PELXDataType* type);

/**
 * As PELX_Session_Read. PacketSN gets the datagram's number on its channel, and bFlagLost 1 when that does
 * not follow the number read before, else 0. Either may be NULL.
 */
int32_t PELX_Session_Read_Check_Lost(int32_t SID, char* Buf, int32_t Buf_Size, uint32_t Timeout_ms,
                                     uint16_t* PacketSN, int8_t* bFlagLost, uint8_t ChID);

/** As PELX_Session_Read, telling number, loss and type. */
int32_t PELX_Session_Read_Check_Lost_Data_And_Datatype(int32_t SID, char* Buf, int32_t Buf_Size,
                                                       uint32_t Timeout_ms, uint16_t* PacketSN,
                                                       int8_t* bFlagLost, uint8_t ChID, PELXDataType* type);

/**
 * Blocks until the channel has a datagram queued, and answers 1. Answers 0 after Timeout_ms, or as soon as
 * the SID is given back or the core stops. It never answers an error, whatever the session's status.
 */
int32_t PELX_Session_Has_Data(int32_t SID, uint8_t ChID, uint32_t Timeout_ms);

/**
 * Take and release the recursive lock over all sessions, which holds up all traffic. In between, make no
 * call that blocks.
 */
void PELX_Session_Lock(void);
void PELX_Session_unLock(void);

PELX_END_EXPORTS

#endif
