/*
 * Settings that hold for the whole library: the region, the names of the servers, the log and the
 * NAT64 record. They last as long as the process and belong to no module's initialisation.
 * Any thread may call these functions at any time; none waits for the network.
 */
#ifndef PELX_GLOBAL_H
#define PELX_GLOBAL_H

#include <stdbool.h>
#include <stdint.h>

#include "pelx/common.h"

/** Limits, in characters without the terminator where they are those of a text. */
enum {
    QOVA_MAX_REGION_LENGTH = 127,
    QOVA_MAX_HOST_CONFIG_LENGTH = 128, /**< The realm, and each text of a standalone master. */
    QOVA_MAX_STANDALONE_MASTERS = 10,
    QOVA_MAX_NAT64_ADDRESS_LENGTH = 45
};

/** The regions that have a number. Any other is set by its text. */
typedef enum QOVARegion PELX_ENUM_BASE {
    REGION_RESERVED = 0, /**< Not a region. */
    REGION_CN = 1,       /**< "cn" */
    REGION_EU = 2,       /**< "eu" */
    REGION_US = 3,       /**< "us" */
    REGION_ASIA = 4,     /**< "asia" */
    REGION_COUNT = 5
} QOVARegion;

/** The services that have a host name, with the label that stands for each in it. */
typedef enum QOVAServiceType PELX_ENUM_BASE {
    SERVICE_CLIENT_MASTER = 0,  /**< "c-master" */
    SERVICE_DEVICE_MASTER = 1,  /**< "d-master" */
    SERVICE_RENTAL_MASTER = 2,  /**< "r-master" */
    SERVICE_ORVILA_GATEWAY = 3, /**< "gateway" */
    SERVICE_RENTAL = 4,         /**< "rental" */
    SERVICE_DM = 5,             /**< "dm" */
    SERVICE_DIZ = 6             /**< "diz" */
} QOVAServiceType;

/** Who asks GetMasterDomainName for a master, and its answer to anyone else. */
enum { QOVA_ROLE_CLIENT = 0, QOVA_ROLE_DEVICE = 1, QOVA_ER_UNKNOWN_ROLE = -1 };

/** A master server whose name is given outright instead of being composed. */
typedef struct StandaloneMasterInfo {
    char region[QOVA_MAX_HOST_CONFIG_LENGTH + 1];     /**< Matched exactly. Empty ends the table. */
    char master_url[QOVA_MAX_HOST_CONFIG_LENGTH + 1]; /**< A host name or an address. */
} StandaloneMasterInfo;

PELX_BEGIN_EXPORTS

/** The library's version, as a text that is never freed. */
const char* QOVA_Get_Version_String(void);

/**
 * Sets the log of the platform layer and the common services ("log_global.txt" until set).
 * @return 0, or QOVA_ER_INVALID_ARG for a level above LEVEL_SILENCE or a negative limit.
 */
int32_t QOVA_Set_Log_Attr(LogAttr log_attr);

/**
 * Sends the lines of every module to the callback instead of the files; NULL goes back to the files.
 * @return 0.
 */
int32_t QOVA_Set_Log_Callback(LogFunc callback);

/**
 * Sets the region, which is "all" until then. It counts from the next lookup of the masters.
 * @return 0, or QOVA_ER_INVALID_ARG for a number that is no region.
 */
int32_t QOVA_SDK_Set_Region(QOVARegion region);

/**
 * Sets the region to any text, which is cut to QOVA_MAX_REGION_LENGTH.
 * @return 0, or QOVA_ER_INVALID_ARG for NULL.
 */
int32_t QOVA_SDK_Set_Region_Code(const char* region);

/** The same as QOVA_SDK_Set_Region_Code. */
int32_t SetMasterRegion(const char* region);

/**
 * Says where the servers are, in place of the defaults that the library was built with. All is copied.
 * @param realm The deployment's name, or, when it has a point, its whole domain. NULL is empty.
 * @param masters Masters that serve a region under a name of their own; may be NULL when count is 0.
 * @param gateway_from_config Not 0 to name the gateway by these settings too.
 * @return 0, or QOVA_ER_INVALID_ARG, with nothing changed, for a count outside 0 to
 *         QOVA_MAX_STANDALONE_MASTERS, missing masters or a text that does not fit.
 */
int32_t QOVA_SDK_Set_Host_Config(const char* realm, const StandaloneMasterInfo* masters, int32_t count,
                                 int32_t gateway_from_config);

/**
 * Fills the buffer with the realm and then zeros. A realm that fills it has no terminator.
 * @return 0, or QOVA_ER_INVALID_ARG for no buffer or a size below 1.
 */
int32_t GetRealm(char* buffer, int32_t size);

/*
 * Host names. Each function below answers 0 and leaves in *name a new text, which the caller frees with
 * qova_platform_free; or it answers QOVA_ER_INVALID_ARG or QOVA_ER_MEM_INSUFFICIENT and leaves *name alone.
 */

/** Frees a host name. NULL is ignored. */
void qova_platform_free(void* block); /* NOLINT(readability-redundant-declaration) */

/**
 * Composes "region-label-realm", cut to 511 characters. Unless the realm has a point, a suffix follows:
 * one for the region "cn", else one for the client's and the device's masters, else a third.
 */
int32_t CreateDomainName(QOVAServiceType service, char** name, const char* realm, const char* region);

/** The region's standalone master; QOVA_ER_INVALID_ARG when it has none. */
int32_t SearchStandaloneDomainName(const char* region, char** name);

/** The region's standalone master, or else the name composed with the configured realm. */
int32_t CreateDomainNameFromConfig(QOVAServiceType service, const char* region, char** name);

/**
 * The master that a client or a device asks. A NULL or empty region means the configured one.
 * Answers QOVA_ER_UNKNOWN_ROLE for a role other than QOVA_ROLE_CLIENT and QOVA_ROLE_DEVICE.
 */
int32_t GetMasterDomainName(int32_t is_rental, int32_t role, const char* region, char** name);

/** The configured region's gateway, in the given realm unless gateway_from_config was set. */
int32_t GetOrvilaGatewayDomainName(char** name, const char* realm);

/** The configured region's SERVICE_RENTAL, in the realm "qova". */
int32_t GetRentalDomainName(char** name);

/** The configured region's SERVICE_DIZ, in the realm "qova". */
int32_t GetDizDomainName(char** name);

/* The NAT64 record is kept for the application. The library itself does not read it. */

/**
 * Stores the master's address from which the NAT64 prefix is taken, and notes that NAT64 is in use.
 * @return 0, or QOVA_ER_INVALID_ARG for NULL or a text beyond QOVA_MAX_NAT64_ADDRESS_LENGTH.
 */
int32_t SetProcEnvVarNat64Prefix(const char* server_ip);

/**
 * Copies the stored address into a buffer of at least QOVA_MAX_NAT64_ADDRESS_LENGTH + 1 bytes.
 * @return 0, or QOVA_ER_INVALID_ARG for NULL.
 */
int32_t GetProcEnvVarNat64Prefix(char* server_ip);

/**
 * Notes whether NAT64 is in use.
 * @return 0, or QOVA_ER_INVALID_ARG for a value other than 0 and 1.
 */
int32_t SetProcEnvVarUsingNat64(int8_t using_nat64);

/** 1 when NAT64 is noted as in use, else 0. */
int8_t GetProcEnvVarUsingNat64(void);

/** Clears the record, and answers 0. */
int32_t ReInitProcEnvVarInNat64(void);

/** Whether the address text contains ":". False for NULL. */
bool DetermineIpv6Address(const char* address);

/** Whether the address text contains "::ffff:". False for NULL. */
bool DetermineIpv4MappedIpv6Address(const char* address);

PELX_END_EXPORTS

#endif
