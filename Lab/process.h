// Child processes and commands. Whatever goes wrong in the lab throws an exception that says what.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

namespace lab {

using namespace std::chrono_literals;

/// How long the lab waits for another process before it gives up.
inline constexpr std::chrono::milliseconds kPatience = 60s;

/// A child process. It is killed when this object goes, unless it has ended.
class Process {
public:
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    virtual ~Process();

    pid_t pid() const { return pid_; }
    bool running();
    bool killed() const { return killed_; }

    /// Ends it at once, as a power cut would.
    void kill();
    /// Freezes it, with its sockets open, until resume().
    void stop();
    void resume();

    /// Waits for its end: the exit code, or 128 plus the signal that ended it.
    virtual int join(std::chrono::milliseconds patience = kPatience);

protected:
    Process() = default;
    void adopt(pid_t pid);

private:
    void collect(int options);

    pid_t pid_ = 0;
    std::optional<int> status_;
    bool stopped_ = false;
    bool killed_ = false;
};

/// Runs a shell command in the calling thread's network, with this text as its input.
void shell(const std::string& command, const std::string& input = "");

/// The threads of this process, less a sanitizer's own. One that was just joined may still be counted.
int countThreads();

/// The open descriptors of this process.
int countDescriptors();

/// Passes on the result of a system call, or throws its error.
int checked(ssize_t result, const std::string& what);

}  // namespace lab
