// Another program, run on a host. Unlike a peer it can be started while this process has threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host.h"
#include "process.h"
#include "scope.h"

namespace lab {

class Program : public Process {
public:
    /// Starts the command, which is looked up in PATH, in the caller's network and working directory.
    explicit Program(const std::vector<std::string>& command);
    Program(const Host& host, const std::vector<std::string>& command);

    /// Waits for the next line of output that holds the text, and gives it. Throws, with all the output,
    /// when the program ends first or kPatience runs out.
    std::string waitForLine(std::string_view text);

    /// Its standard output and standard error so far.
    std::string output() const;

    /// Writes to its standard input.
    void type(std::string_view text);

    /// Closes its standard input and waits for its exit.
    int join(std::chrono::milliseconds patience = kPatience) override;

private:
    void start(std::vector<std::string> command);

    Host host_;
    pelx::Descriptor input_;
    pelx::Descriptor output_;
    size_t consumed_ = 0;
};

}  // namespace lab
