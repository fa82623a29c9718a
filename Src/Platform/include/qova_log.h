// Logging, from any thread. A source file says once where its lines go,
//
//     constexpr pelx::LogSource kLog{MODULE_GLOBAL, "TSock"};
//
// and then logs with LOG_V, LOG_D, LOG_I, LOG_W and LOG_E. A line below the module's level costs one
// comparison: its arguments are not evaluated. Logging leaves errno as it was.
#pragma once

#include "pelx/common.h"
#include "terror.h"

enum LogModule : uint32_t {
    MODULE_PELX,
    MODULE_AV,
    MODULE_P2PTUNNEL,
    MODULE_RDT,
    MODULE_ORVILA,
    MODULE_GLOBAL,
    MODULE_QOVARTC,
    MODULE_COUNT,
};

PELX_BEGIN_EXPORTS

[[gnu::format(printf, 4, 5)]] void QOVA_LOG_MSG(LogModule module, const char* domName, logLevel_t nLevel,
                                                const char* format, ...);

/// Sets the module up unless it is; the first line or attribute does so by itself.
void QOVA_LOG_Init(LogModule module);

/// Closes the module's file. Its attributes stay, and its next line sets it up again.
void QOVA_LOG_Deinit(LogModule module);

/// QOVA_ER_INVALID_ARG for a level above LEVEL_SILENCE or a negative limit.
int32_t QOVA_LOG_SetAttr(LogModule module, const LogAttr* attributes);

/// Logs everything, into two files of nMaxSize bytes (no limit unless positive).
int32_t QOVA_LOG_SetPath(LogModule module, const char* path, int32_t nMaxSize);

/// Sends every module's lines to the callback instead of the files; null goes back to the files.
void QOVA_LOG_SetCallback(LogFunc callback);

PELX_END_EXPORTS

namespace pelx {

struct LogSource {
    LogModule module;
    const char* domain;
};

bool logWanted(LogModule module, logLevel_t level);

}  // namespace pelx

#define LOG_AT(level, ...)                                                                            \
    (pelx::logWanted(kLog.module, level) ? QOVA_LOG_MSG(kLog.module, kLog.domain, level, __VA_ARGS__) \
                                         : void())

#define LOG_V(...) LOG_AT(LEVEL_VERBOSE, __VA_ARGS__)
#define LOG_D(...) LOG_AT(LEVEL_DEBUG, __VA_ARGS__)
#define LOG_I(...) LOG_AT(LEVEL_INFO, __VA_ARGS__)
#define LOG_W(...) LOG_AT(LEVEL_WARNING, __VA_ARGS__)

/// An error line: "[function] text @line".
#define LOG_E(format, ...) \
    LOG_AT(LEVEL_ERROR, "[%s] " format " @%d", __func__ __VA_OPT__(, ) __VA_ARGS__, __LINE__)

/// The trace that a function leaves when a call below it failed with this code.
#define LOG_FAILED_CALL(code) \
    LOG_E("(%s)code received at line %d, in  %s : %s", terror_to_string(code), __LINE__, __func__, __FILE__)
