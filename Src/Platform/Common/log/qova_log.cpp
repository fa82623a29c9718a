#include "qova_log.h"

#include <algorithm>
#include <cerrno>

#include "bytes.h"
#include "log_file.h"
#include "scope.h"

LogInfo gLogInfo[MODULE_COUNT];
std::atomic<LogFunc> gLogFunc{nullptr};

namespace {

constexpr const char* kDefaultFiles[MODULE_COUNT] = {
    "log_pelx.txt",   "log_avapi.txt",  "log_p2ptunnel.txt", "log_rdt.txt",
    "log_orvila.txt", "log_global.txt", "log_qovartc.txt",
};

constexpr int32_t kFilesKeptByPath = 2;

// Each counts a terminator, whose place the blank and the newline take.
constexpr uint32_t kPrefixBytes = 70;
constexpr uint32_t kMessageBytes = 2048;

using LineBuffer = char[kPrefixBytes + kMessageBytes + 1];

/// How much a formatter left in its room, given the length that it reported.
size_t lengthKept(int32_t reported, size_t room) {
    return reported > 0 ? std::min(static_cast<size_t>(reported), room - 1) : 0;
}

size_t formatPrefix(char* prefix, const char* domain, logLevel_t level) {
    timeval now{};
    tm local{};
    qova_platform_gettimeofday(&now, nullptr);
    qova_platform_localtime(now.tv_sec, &local);

    const size_t dateLength = strftime(prefix, kPrefixBytes, "[%y-%m-%d %H:%M:%S", &local);
    const auto room = static_cast<uint32_t>(kPrefixBytes - dateLength);
    const int32_t rest =
        qova_platform_snprintf(prefix + dateLength, room, ".%06ld][%c][%lX][%s]", long{now.tv_usec},
                               LogLevelToChar(level), qova_platform_pthread_self(), domain);
    return dateLength + lengthKept(rest, room);
}

std::string_view formatLine(LineBuffer& line, const char* domain, logLevel_t level, const char* format,
                            va_list arguments) {
    size_t length = formatPrefix(line, domain, level);
    line[length++] = ' ';
    const int32_t message = qova_platform_vsnprintf(line + length, kMessageBytes, format, arguments);
    length += lengthKept(message, kMessageBytes);
    line[length++] = '\n';
    line[length] = '\0';
    return {line, length};
}

/// The caller holds the module's mutex. The default level and limits are those that a LogInfo is born with.
void setUp(LogModule module) {
    LogInfo& log = gLogInfo[module];
    if (std::exchange(log.initialized, true)) return;
    log.logfile_count = 0;
    if (!log.is_path_set) pelx::copyText(log.path, kDefaultFiles[module]);
}

}  // namespace

char LogLevelToChar(logLevel_t level) {
    return level < LEVEL_SILENCE ? "VDIWE"[level] : ' ';
}

bool pelx::logWanted(LogModule module, logLevel_t level) {
    return module < MODULE_COUNT && level >= gLogInfo[module].level.load(std::memory_order_relaxed);
}

void QOVA_LOG_MSG(LogModule module, const char* domName, logLevel_t nLevel, const char* format, ...) {
    if (!pelx::logWanted(module, nLevel)) return;
    const pelx::ScopeExit restoreErrno([saved = errno] { errno = saved; });

    // The clock is read under the mutex, so that a file's lines are in the order of their times.
    LogInfo& log = gLogInfo[module];
    const pelx::Lock lock(log.logfile_mutex);
    setUp(module);

    LineBuffer buffer;
    va_list arguments;
    va_start(arguments, format);
    const std::string_view line = formatLine(buffer, domName, nLevel, format, arguments);
    va_end(arguments);

    if (const LogFunc callback = gLogFunc.load()) {
        callback(domName, nLevel, buffer);
    } else {
        pelx::appendToLogFile(log, line);
    }
}

void QOVA_LOG_Init(LogModule module) {
    if (module >= MODULE_COUNT) return;
    const pelx::Lock lock(gLogInfo[module].logfile_mutex);
    setUp(module);
}

void QOVA_LOG_Deinit(LogModule module) {
    if (module >= MODULE_COUNT) return;
    LogInfo& log = gLogInfo[module];
    const pelx::Lock lock(log.logfile_mutex);
    pelx::closeLogFile(log);
    log.initialized = false;
}

int32_t QOVA_LOG_SetAttr(LogModule module, const LogAttr* attributes) {
    if (module >= MODULE_COUNT || attributes == nullptr || attributes->log_level > LEVEL_SILENCE ||
        attributes->file_max_size < 0 || attributes->file_max_count < 0) {
        return QOVA_ER_INVALID_ARG;
    }

    LogInfo& log = gLogInfo[module];
    const pelx::Lock lock(log.logfile_mutex);
    setUp(module);
    pelx::closeLogFile(log);
    log.level = attributes->log_level;
    log.is_path_set = true;
    if (attributes->path == nullptr) {
        log.path[0] = '\0';
        return QOVA_ER_NoERROR;
    }
    pelx::copyText(log.path, attributes->path);
    log.logfile_count = 0;
    log.logfile_max_size = attributes->file_max_size;
    log.logfile_max_count = attributes->file_max_count;
    return QOVA_ER_NoERROR;
}

int32_t QOVA_LOG_SetPath(LogModule module, const char* path, int32_t nMaxSize) {
    const LogAttr attributes{path, LEVEL_VERBOSE, std::max(nMaxSize, 0), kFilesKeptByPath};
    return QOVA_LOG_SetAttr(module, &attributes);
}

void QOVA_LOG_SetCallback(LogFunc callback) {
    gLogFunc = callback;
}
