// One module's log state, and the numbered files behind it. Any thread that logs runs this, with the
// module's mutex held.
#pragma once

#include <atomic>
#include <string_view>

#include "qova_log.h"
#include "sync.h"

struct LogInfo {
    char path[256] = "";       ///< Empty while file output is off.
    bool is_path_set = false;  ///< The application gave attributes, so the defaults must not come back.
    bool initialized = false;
    int fd = -1;
    int32_t logfile_max_size = 0;
    int32_t logfile_max_count = 0;
    int32_t logfile_count = 0;  ///< The files of this run. The one in use has the highest number.
    pelx::Mutex logfile_mutex;  ///< Guards all but the level. It outlives QOVA_LOG_Deinit.
    std::atomic<logLevel_t> level{LEVEL_DEBUG};
};

PELX_BEGIN_EXPORTS

extern LogInfo gLogInfo[MODULE_COUNT];
extern std::atomic<LogFunc> gLogFunc;

PELX_END_EXPORTS

namespace pelx {

/// Opens or rotates the file first where that is due. A line that finds no file is dropped.
void appendToLogFile(LogInfo& log, std::string_view line);

void closeLogFile(LogInfo& log);

}  // namespace pelx
