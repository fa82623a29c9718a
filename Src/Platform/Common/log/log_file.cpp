#include "log_file.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>

LogFileName GetLogFileName(const LogInfo& log, int32_t number) {
    LogFileName name;
    if (number == 0) {
        qova_platform_snprintf(name.text, sizeof name.text, "%s", log.path);
    } else {
        qova_platform_snprintf(name.text, sizeof name.text, "%s.%d", log.path, number);
    }
    return name;
}

bool OpenLogFile(LogInfo& log) {
    constexpr mode_t kLeftToUmask = 0666;
    const LogFileName name = GetLogFileName(log, log.logfile_count);
    log.fd = open(name.text, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, kLeftToUmask);
    if (log.fd < 0) return false;
    ++log.logfile_count;
    return true;
}

namespace {

/// A file that somebody else has deleted is just as much out of the way.
bool movedAway(int result) {
    return result == 0 || errno == ENOENT;
}

/// The lowest number that has no file, or 0 when all have one.
int32_t numberToGiveUp(const LogInfo& log) {
    for (int32_t number = 0; number < log.logfile_count; ++number) {
        if (access(GetLogFileName(log, number).text, F_OK) != 0 && errno == ENOENT) return number;
    }
    return 0;
}

}  // namespace

/// Frees the highest number once the count limit is reached, at the cost of the oldest file. A step that
/// got stuck left a gap, and goes on from there: else every line that tries again would cost another file.
bool RenameFilesFoward(LogInfo& log) {
    if (log.logfile_max_count == 0 || log.logfile_count < log.logfile_max_count) return true;

    const int32_t gap = numberToGiveUp(log);
    if (gap == 0 && !movedAway(unlink(log.path))) return false;
    for (int32_t number = gap + 1; number < log.logfile_count; ++number) {
        const LogFileName from = GetLogFileName(log, number);
        const LogFileName to = GetLogFileName(log, number - 1);
        if (!movedAway(std::rename(from.text, to.text))) return false;
    }
    --log.logfile_count;
    return true;
}

namespace {

bool isFull(const LogInfo& log) {
    return log.logfile_max_size != 0 && lseek(log.fd, 0, SEEK_END) > log.logfile_max_size;
}

void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        text.remove_prefix(static_cast<size_t>(written));
    }
}

}  // namespace

void pelx::appendToLogFile(LogInfo& log, std::string_view line) {
    if (log.path[0] == '\0') return;
    if (log.fd < 0 && !OpenLogFile(log)) return;

    // The next file may be a full one that an earlier run left. When the files cannot be renumbered,
    // the line goes into the full file and the next line tries again.
    while (isFull(log) && RenameFilesFoward(log)) {
        closeLogFile(log);
        if (!OpenLogFile(log)) return;
    }
    writeAll(log.fd, line);
}

void pelx::closeLogFile(LogInfo& log) {
    if (log.fd >= 0) close(log.fd);
    log.fd = -1;
}
