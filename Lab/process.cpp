#include "process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

namespace lab {
namespace {

constexpr int kSignalStatusBase = 128;

int countEntries(const char* folder) {
    return static_cast<int>(std::distance(std::filesystem::directory_iterator(folder), {}));
}

/// ThreadSanitizer starts a helper along with a program's first thread. Provoking that keeps counts steady.
int startSanitizerThreads() {
    std::filesystem::path entry;
    std::thread([&] { entry = "/proc" / std::filesystem::read_symlink("/proc/thread-self"); }).join();
    while (std::filesystem::exists(entry)) std::this_thread::yield();
    return countEntries("/proc/self/task") - 1;
}

const int kSanitizerThreads = startSanitizerThreads();

}  // namespace

Process::~Process() {
    if (pid_ != 0) kill();
}

void Process::adopt(pid_t pid) {
    pid_ = pid;
}

void Process::collect(int options) {
    int status = 0;
    pid_t changed = 0;
    do {
        changed = waitpid(pid_, &status, options);
    } while (changed < 0 && errno == EINTR);

    // A forked peer holds copies of its parent's objects, whose processes are not its own to end.
    if (changed < 0) status_ = EXIT_FAILURE;
    if (changed <= 0 || WIFSTOPPED(status)) return;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : kSignalStatusBase + WTERMSIG(status);
}

bool Process::running() {
    if (!status_) collect(WNOHANG);
    return !status_;
}

void Process::kill() {
    if (!running()) return;
    ::kill(pid_, SIGKILL);
    collect(0);
    killed_ = status_ == kSignalStatusBase + SIGKILL;
}

void Process::stop() {
    if (!running()) return;
    ::kill(pid_, SIGSTOP);
    collect(WUNTRACED);
    stopped_ = true;
}

void Process::resume() {
    // A stray SIGCONT would cancel the stop that LeakSanitizer waits for in an exiting child, and hang it.
    if (std::exchange(stopped_, false) && running()) ::kill(pid_, SIGCONT);
}

int Process::join(std::chrono::milliseconds patience) {
    const auto end = std::chrono::steady_clock::now() + patience;
    while (running()) {
        if (std::chrono::steady_clock::now() > end) throw std::runtime_error("a child process does not end");
        std::this_thread::sleep_for(1ms);
    }
    return status_.value_or(EXIT_FAILURE);
}

void shell(const std::string& command, const std::string& input) {
    const std::string script = "{ " + command + "\n} <<'END_OF_INPUT'\n" + input + "\nEND_OF_INPUT\n";
    if (std::system(script.c_str()) != 0) throw std::runtime_error("failed: " + command + "\n" + input);
}

int countThreads() {
    return countEntries("/proc/self/task") - kSanitizerThreads;
}

int countDescriptors() {
    return countEntries("/proc/self/fd") - 1;  // the listing itself holds one
}

int checked(ssize_t result, const std::string& what) {
    if (result < 0) throw std::system_error(errno, std::generic_category(), what);
    return static_cast<int>(result);
}

}  // namespace lab
