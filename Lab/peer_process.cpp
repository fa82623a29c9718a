#include "peer_process.h"

#include <sys/prctl.h>
#include <sys/socket.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace lab {
namespace {

/// A thread that was joined stays in the kernel's list for a moment.
constexpr auto kThreadExitTime = 2s;

void requireOneThread() {
    const auto end = std::chrono::steady_clock::now() + kThreadExitTime;
    while (countThreads() > 1) {
        if (std::chrono::steady_clock::now() > end) {
            throw std::logic_error(
                "cannot fork a process that has threads: make peers and impaired links before the library "
                "is initialised and before any thread starts");
        }
        std::this_thread::sleep_for(1ms);
    }
}

std::filesystem::path makeFolder() {
    std::string pattern = std::filesystem::absolute("peer-XXXXXX");
    checked(mkdtemp(pattern.data()) != nullptr ? 0 : -1, pattern);
    return pattern;
}

/// Leaves through exit(), where the sanitizers look for leaks, and never returns into the parent's code.
[[noreturn]] void runChild(const Peer::Body& body, Channel& parent, const std::filesystem::path& folder) {
    try {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        std::filesystem::current_path(folder);
        body(parent);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "peer %d: %s\n", getpid(), error.what());
        std::exit(EXIT_FAILURE);
    }
    std::exit(EXIT_SUCCESS);
}

}  // namespace

Peer::Peer(const Body& body) : folder_(makeFolder()) {
    requireOneThread();
    int ends[2];
    checked(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), "socketpair");
    Channel parent;
    parent.socket_.reset(ends[0]);
    socket_.reset(ends[1]);
    timeoutMs_ = static_cast<int>(kPatience.count());

    std::fflush(nullptr);  // or both processes would write what is buffered
    const pid_t child = checked(fork(), "fork");
    if (child == 0) {
        socket_.reset();
        runChild(body, parent, folder_);
    }
    adopt(child);
}

Peer::Peer(const Host& host, const Body& body)
    : Peer([&](Channel& parent) {
          host.enter();
          body(parent);
      }) {
    host_ = host;
}

int Peer::join(std::chrono::milliseconds patience) {
    shutdown(descriptor(), SHUT_WR);
    resume();
    return Process::join(patience);
}

}  // namespace lab
