/*
 * Finding devices on the local networks without any server: a client broadcasts a search, and every device
 * that has a UID answers with it and its name. A device's own settings for these answers are here too.
 *
 * Any thread may make these calls. Answers are taken on the core's receive thread. One search runs at a
 * time, a blocking search or the background search: a call that would start another, of either kind, while
 * one runs returns PELX_ER_SEARCH_ALREADY_STARTED at once and changes nothing, and of two calls that come
 * together exactly one starts its search. A search keeps at most 1024 devices, whatever the length of the
 * array, and at most 64 of them that answered from one address, so that a peer that makes up UIDs leaves
 * room for the real devices beside it; the devices found first stay. What the background search holds for
 * them, its list of up to 1024 entries, stays below 512 KiB however many answers come; a blocking search
 * holds nothing beyond the caller's array. A connect by UID that runs beside a search keeps its own answers.
 */
#ifndef PELX_CORE_LAN_SEARCH_H
#define PELX_CORE_LAN_SEARCH_H

#include "pelx/core/types.h"

/** A device that a blocking search found. Ports are in host byte order. */
typedef struct st_LanSearchInfo {
    char UID[21];  /**< Terminated. */
    char IP[16];   /**< Dotted IPv4 text, terminated. */
    uint16_t port; /**< Where the device answered from. */
    char Reserved; /**< 0. */
} st_LanSearchInfo;

/** The same with the device's name. */
typedef struct st_LanSearchInfo2 {
    char UID[21];         /**< As in st_LanSearchInfo. */
    char IP[16];          /**< As in st_LanSearchInfo. */
    uint16_t port;        /**< As in st_LanSearchInfo. */
    char DeviceName[132]; /**< Terminated; " " from a device too old to send one. */
    char Reserved;        /**< 0. */
} st_LanSearchInfo2;

/** A device that the background search found. */
typedef struct st_SearchDeviceInfo {
    char UID[21];         /**< Terminated. */
    char IP[46];          /**< The address that the device answered from, as text, terminated. */
    uint16_t port;        /**< The port there, in host order. */
    char DeviceName[132]; /**< As in st_LanSearchInfo2. */
    char Reserved;        /**< 0. */
    int32_t nNew;         /**< 1 until a call of PELX_Search_Device_Result has walked over the entry. */
} st_SearchDeviceInfo;

PELX_BEGIN_EXPORTS

/**
 * Searches for nWaitTimeMs, blocking: it broadcasts a search every 50 ms, which devices answer in turns, to
 * every local IPv4 network but point-to-point links (a /31 or /32).
 * The array is zeroed first, and filled with each device once for each address and port it answers from.
 * Answers that arrive after the call has returned are not stored. The results of a background search
 * whose wait has passed are freed, as PELX_Search_Device_Result would.
 * @return How many devices were found, or PELX_ER_INVALID_ARG (no array, or a length or wait below 1),
 *         PELX_ER_NOT_INITIALIZED, PELX_ER_SEARCH_ALREADY_STARTED (at once, with the array untouched, while
 *         another blocking search or the background search runs), PELX_ER_SOCKET_FAILED.
 */
int32_t PELX_Lan_Search(st_LanSearchInfo* psLanSearchInfo, int32_t nArrayLen, int32_t nWaitTimeMs);

/** PELX_Lan_Search with the devices' names. */
int32_t PELX_Lan_Search2(st_LanSearchInfo2* psLanSearchInfo2, int32_t nArrayLen, int32_t nWaitTimeMs);

/**
 * PELX_Lan_Search2, sending every nSendIntervalMs to every device at once.
 * @return As PELX_Lan_Search2, and PELX_ER_INVALID_ARG for an interval below 1.
 */
int32_t PELX_Lan_Search2_Ex(st_LanSearchInfo2* psLanSearchInfo2, int32_t nArrayLen, int32_t nWaitTimeMs,
                            int32_t nSendIntervalMs);

/**
 * Starts the background search, which broadcasts from the core's task thread every nSendIntervalMs (0 for
 * 50, and at least 10), for nWaitTimeMs or, with 0, until PELX_Search_Device_Stop. It does not block.
 * @return 0, or PELX_ER_NOT_INITIALIZED, PELX_ER_INVALID_ARG for a negative argument,
 *         PELX_ER_SEARCH_ALREADY_STARTED (also while a blocking search runs), PELX_ER_SOCKET_FAILED,
 *         PELX_ER_MEM_INSUFFICIENT.
 */
int32_t PELX_Search_Device_Start(int32_t nWaitTimeMs, int32_t nSendIntervalMs);

/** PELX_Search_Device_Start for the devices that listen on a PELX port. */
int32_t PELX_Search_Device_Start_ByPort(int32_t nWaitTimeMs, int32_t nSendIntervalMs, uint16_t nPELXPort);

/**
 * Copies what the background search has found, in the order found: with nGetAll 1 every entry, with 0 only
 * those that no call has returned yet, until the array is full. It does not block. Once the search's wait
 * has passed, its results are freed by the next call, which answers PELX_ER_SERVICE_IS_NOT_STARTED; a search
 * that another thread starts meanwhile is left running.
 * @return How many entries were copied, or PELX_ER_INVALID_ARG, PELX_ER_SERVICE_IS_NOT_STARTED.
 */
int32_t PELX_Search_Device_Result(st_SearchDeviceInfo* psSearchDeviceInfo, int32_t nArrayLen,
                                  int32_t nGetAll);

/**
 * Ends the background search and frees its results. It blocks while the search sends. It ends only the
 * search that it found running: one that another thread starts meanwhile goes on.
 * @return 0, or PELX_ER_SERVICE_IS_NOT_STARTED when none runs.
 */
int32_t PELX_Search_Device_Stop(void);

/** The name that the device's answers carry, cut to 128 characters. NULL is ignored. */
void PELX_Set_Device_Name(const char* cszDeviceName);

/**
 * Whether the device answers searches, which PELX_Initialize2 turns on. A client that connects by UID
 * still gets its answers, and so does a search of the oldest form.
 */
void PELX_Set_Device_Lan_Detectable(uint8_t is_detectable);

/**
 * The UDP port of searches, 32761 unless set: where a client sends them, and where a device that logs in
 * from now on hears them. It needs no running core.
 * @return 0, or PELX_ER_INVALID_ARG above 65535.
 */
int32_t PELX_Set_LanSearchPort(uint32_t nPort);

PELX_END_EXPORTS

#endif
