#include "program.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <stdexcept>
#include <system_error>
#include <thread>

namespace lab {

Program::Program(const std::vector<std::string>& command) {
    start(command);
}

Program::Program(const Host& host, const std::vector<std::string>& command) : host_(host) {
    const Visit visit(host);
    start(command);
}

void Program::start(std::vector<std::string> command) {
    // A file, since a pipe that nobody reads would stall the program.
    output_.reset(checked(memfd_create("output", MFD_CLOEXEC), "memfd_create"));
    checked(fcntl(output_.get(), F_SETFL, O_APPEND), "fcntl");
    int ends[2];
    checked(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), "socketpair");
    const pelx::Descriptor theirInput(ends[0]);
    input_.reset(ends[1]);

    std::vector<char*> arguments;
    arguments.reserve(command.size() + 1);
    for (std::string& word : command) arguments.push_back(word.data());
    arguments.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, theirInput.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output_.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output_.get(), STDERR_FILENO);
    pid_t child = 0;
    const int error = posix_spawnp(&child, arguments[0], &actions, nullptr, arguments.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::system_error(error, std::generic_category(), command[0]);
    adopt(child);
}

std::string Program::waitForLine(std::string_view text) {
    const auto end = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
        const bool lastLook = !running() || std::chrono::steady_clock::now() > end;
        const std::string all = output();
        for (size_t stop = 0; (stop = all.find('\n', consumed_)) != std::string::npos;) {
            std::string line = all.substr(consumed_, stop - consumed_);
            consumed_ = stop + 1;
            if (line.find(text) != std::string::npos) return line;
        }
        if (lastLook) throw std::runtime_error("no line with '" + std::string(text) + "' in:\n" + all);
        std::this_thread::sleep_for(2ms);
    }
}

std::string Program::output() const {
    struct stat status {};
    checked(fstat(output_.get(), &status), "fstat");
    std::string text(status.st_size, '\0');
    text.resize(checked(pread(output_.get(), text.data(), text.size(), 0), "pread"));
    return text;
}

void Program::type(std::string_view text) {
    checked(send(input_.get(), text.data(), text.size(), MSG_NOSIGNAL), "writing to a program");
}

int Program::join(std::chrono::milliseconds patience) {
    shutdown(input_.get(), SHUT_WR);
    resume();
    return Process::join(patience);
}

}  // namespace lab
