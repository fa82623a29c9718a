#include "Support/log_capture.h"

#include <algorithm>
#include <mutex>

#include "Support/waiting.h"
#include "qova_log.h"

namespace test {
namespace {

struct Captured {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<std::string> kept;  ///< The texts of the lines to keep; every line when empty.
};

/// Never freed: a thread of the library may still be inside the callback when the capture ends.
Captured& captured() {
    static auto* const instance = new Captured;
    return *instance;
}

void keep(const char* /*domain*/, logLevel_t /*level*/, const char* line) {
    const std::lock_guard lock(captured().mutex);
    const std::vector<std::string>& kept = captured().kept;
    const std::string_view text(line);
    if (kept.empty() || std::any_of(kept.begin(), kept.end(), [&](const std::string& wanted) {
            return text.find(wanted) != std::string_view::npos;
        }))
        captured().lines.emplace_back(line);
}

}  // namespace

LogCapture::LogCapture() {
    {
        const std::lock_guard lock(captured().mutex);
        captured().lines.clear();
        captured().kept.clear();
    }
    QOVA_LOG_SetCallback(keep);
}

LogCapture::~LogCapture() {
    QOVA_LOG_SetCallback(nullptr);
}

void LogCapture::keepOnly(std::vector<std::string> texts) {
    const std::lock_guard lock(captured().mutex);
    captured().kept = std::move(texts);
    std::vector<std::string>().swap(captured().lines);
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
