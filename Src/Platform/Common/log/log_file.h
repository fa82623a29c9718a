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

/// Number 0 is the path itself, number n the path and ".n".
struct LogFileName {
    char text[sizeof(LogInfo::path) + sizeof(".2147483647")];
};

PELX_BEGIN_EXPORTS

extern LogInfo gLogInfo[MODULE_COUNT];
extern std::atomic<LogFunc> gLogFunc;

/// The letter of a level in a line, and a blank for any other value.
char LogLevelToChar(logLevel_t level);

LogFileName GetLogFileName(const LogInfo& log, int32_t number);

/// Opens the file of number logfile_count, to append, and counts it. False when it cannot be opened.
bool OpenLogFile(LogInfo& log);

/// Makes room for one more file where the count limit asks for it. False when a file could not be moved.
bool RenameFilesFoward(LogInfo& log);

PELX_END_EXPORTS

namespace pelx {

/// Opens or rotates the file first where that is due. A line that finds no file is dropped.
void appendToLogFile(LogInfo& log, std::string_view line);

void closeLogFile(LogInfo& log);

}  // namespace pelx
