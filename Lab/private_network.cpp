#include "private_network.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace lab {
namespace {

bool inPrivateNetwork() {
    return std::getenv("PELX_PRIVATE_NETWORK") != nullptr;
}

}  // namespace

void enterPrivateNetwork(char** argv) {
    if (inPrivateNetwork()) return;

    std::string script = PELX_LAB_FOLDER "/private-network";
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    std::vector<char*> command{script.data(), self.data()};
    for (char** argument = argv + 1; *argument != nullptr; ++argument) command.push_back(*argument);
    command.push_back(nullptr);

    execv(command[0], command.data());
    std::perror(command[0]);
    std::exit(EXIT_FAILURE);
}

void requirePrivateNetwork() {
    if (!inPrivateNetwork()) throw std::logic_error("the lab needs enterPrivateNetwork() first");
}

}  // namespace lab
