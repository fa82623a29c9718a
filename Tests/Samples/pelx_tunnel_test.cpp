/*
 * Runs the tunnel program as a user would, with a server beside a real web server on the device
 * and an agent on the client, and judges it by its exit codes and output. One test fetches a file
 * through the mapped port over a lossy link; the others start agents that must be turned away. The
 * secret reaches the programs through the environment, so it has to be set before each one starts.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "node.h"
#include "program.h"
#include "world.h"

namespace {

constexpr char kServicePort[] = "18090";
constexpr char kOtherPort[] = "18091";
constexpr char kMappedPort[] = "28090";
constexpr char kSecret[] = "open sesame";
constexpr size_t kFileBytes = 3u << 20;

std::string readFile(const std::string& name) {
    std::ifstream file(name, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

/// Ends it as a user would, and answers its exit code.
int interrupt(lab::Program& program) {
    ::kill(program.pid(), SIGTERM);
    return program.join();
}

/// The device's side: a real web server on its loopback, and the tunnel's server that lets agents with the
/// secret reach that one port.
struct Device {
    // Returns only when both programs have said that they serve, so an agent started afterwards
    // finds the service and the tunnel ready.
    explicit Device(lab::World& world)
        // Unbuffered (-u), or a pipe would hold back the line that says it serves.
        : web(world.device, {"python3", "-u", "-m", "http.server", kServicePort, "--bind", "127.0.0.1",
                             "--directory", std::filesystem::current_path().string()}),
          tunnel(world.device, {PELX_TUNNEL_PROGRAM, "server", lab::kUid, kServicePort}) {
        web.waitForLine("Serving HTTP");
        tunnel.waitForLine("serving");
    }

    // Members are built in the order of declaration, so the web server is started before the
    // tunnel that leads to it.
    lab::Program web;
    lab::Program tunnel;
};

class PelxTunnel : public testing::Test {
protected:
    void SetUp() override { setenv("PELX_TUNNEL_SECRET", kSecret, 1); }
    void TearDown() override { unsetenv("PELX_TUNNEL_SECRET"); }
};

TEST_F(PelxTunnel, ForwardsAPortToARealServiceOverALossyLinkAndEndsOnASignal) {
    {
        std::ofstream file("page.bin", std::ios::binary);
        // The shifted term adds one every 512 bytes, so neighbouring blocks differ: byte 0 is 0
        // and byte 512 is 1. A lost or swapped block would therefore show.
        for (size_t at = 0; at < kFileBytes; ++at) file.put(static_cast<char>(at * 131 + (at >> 9)));
    }
    lab::World world({.deviceLink = lab::Impairment{.loss = 0.02}});
    Device device(world);
    lab::Program agent(world.client, {PELX_TUNNEL_PROGRAM, "agent", lab::kUid, kMappedPort, kServicePort});
    agent.waitForLine("forwarding local port");
    lab::Program curl(world.client, {"curl", "-sS", "--fail", "-o", "fetched.bin",
                                     std::string("http://127.0.0.1:") + kMappedPort + "/page.bin"});
    EXPECT_EQ(curl.join(), 0) << curl.output();
    // Compared inside EXPECT_TRUE, so that a mismatch does not print two files of 3 MiB.
    EXPECT_TRUE(readFile("fetched.bin") == readFile("page.bin"));
    EXPECT_EQ(interrupt(agent), 0) << agent.output();
    EXPECT_EQ(interrupt(device.tunnel), 0) << device.tunnel.output();
    EXPECT_NE(device.tunnel.output().find("admitted"), std::string::npos) << device.tunnel.output();
}

struct Refusal {
    const char* name;
    const char* secret;  ///< The agent's.
    const char* remotePort;
    const char* says;  ///< What the agent writes when it gives up.
};

class PelxTunnelRefuses : public PelxTunnel, public testing::WithParamInterface<Refusal> {};

TEST_P(PelxTunnelRefuses, AnAgentThatTheServerDoesNotLetThroughEndsWithItsReason) {
    const Refusal c = GetParam();
    lab::World world;
    Device device(world);
    // The device's programs have already started with kSecret, so this change reaches only the
    // agent.
    setenv("PELX_TUNNEL_SECRET", c.secret, 1);
    lab::Program agent(world.client, {PELX_TUNNEL_PROGRAM, "agent", lab::kUid, kMappedPort, c.remotePort});
    // The agent gets no signal here: it has to give up by itself with 1. The server must outlive
    // the refusal and still end with 0 when interrupted.
    EXPECT_EQ(agent.join(), 1) << agent.output();
    EXPECT_NE(agent.output().find(c.says), std::string::npos) << agent.output();
    EXPECT_EQ(interrupt(device.tunnel), 0) << device.tunnel.output();
}

INSTANTIATE_TEST_SUITE_P(
    Samples, PelxTunnelRefuses,
    testing::Values(Refusal{"WrongSecret", "open barley", kServicePort,
                            "connect failed: -30008 (device says -1)"},
                    // An empty secret is no login data, which the device refuses.
                    Refusal{"EmptySecret", "", kServicePort, "connect failed: -30008 (device says -1)"},
                    Refusal{"PortNotServed", kSecret, kOtherPort, "mapping failed: -30033"}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
