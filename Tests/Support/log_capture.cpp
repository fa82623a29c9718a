#include "Support/log_capture.h"

#include <mutex>

#include "Support/waiting.h"
#include "qova_log.h"

namespace test {
namespace {

struct Captured {
    std::mutex mutex;
    std::vector<std::string> lines;
};

/// Never freed: a thread of the library may still be inside the callback when the capture ends.
Captured& captured() {
    static auto* const instance = new Captured;
    return *instance;
}

void keep(const char* /*domain*/, logLevel_t /*level*/, const char* line) {
    const std::lock_guard lock(captured().mutex);
    captured().lines.emplace_back(line);
}

}  // namespace

LogCapture::LogCapture() {
    {
        const std::lock_guard lock(captured().mutex);
        captured().lines.clear();
    }
    QOVA_LOG_SetCallback(keep);
}

LogCapture::~LogCapture() {
    QOVA_LOG_SetCallback(nullptr);
}

std::vector<std::string> LogCapture::lines() const {
    const std::lock_guard lock(captured().mutex);
    return captured().lines;
}

int LogCapture::count(std::string_view text) const {
    int found = 0;
    for (const std::string& line : lines()) found += line.find(text) != std::string::npos;
    return found;
}

bool LogCapture::waitFor(std::string_view text) const {
    return eventually([&] { return contains(text); });
}

}  // namespace test
