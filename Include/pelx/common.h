/* What all modules share: the general result codes and the log settings. */
#ifndef PELX_COMMON_H
#define PELX_COMMON_H

#include <stdint.h>

#include "pelx/export.h"

/** Results of the library-wide settings and the common services. */
enum {
    QOVA_ER_NoERROR = 0,             /**< Success. */
    QOVA_ER_INVALID_ARG = -1002,     /**< An argument is missing or out of range. */
    QOVA_ER_MEM_INSUFFICIENT = -1003 /**< Memory ran out. */
};

/** A module writes the lines at or above its level. */
typedef enum LogLevel PELX_ENUM_BASE {
    LEVEL_VERBOSE = 0, /**< Everything, with a line for each packet. */
    LEVEL_DEBUG = 1,   /**< The default. */
    LEVEL_INFO = 2,    /**< Events worth noting. */
    LEVEL_WARNING = 3, /**< What went wrong and was got over. */
    LEVEL_ERROR = 4,   /**< Failures alone. */
    LEVEL_SILENCE = 5  /**< Nothing. */
} logLevel_t;

/** Where and how much one module logs. Until set, it logs without limit to the working directory. */
typedef struct LogAttr {
    const char* path;       /**< The first file; later ones add ".1", ".2". NULL writes no file. Copied. */
    logLevel_t log_level;   /**< The lowest level written. */
    int32_t file_max_size;  /**< Bytes after which the next file is begun; 0 for no limit. */
    int32_t file_max_count; /**< Files kept, the oldest going first; 0 keeps all. */
} LogAttr;

/**
 * Takes one whole log line, with its newline. It runs on whichever thread logs, with that module's
 * log locked: it must not wait for another thread that uses the library.
 */
typedef void (*LogFunc)(const char* domain, logLevel_t level, const char* line);

#endif
