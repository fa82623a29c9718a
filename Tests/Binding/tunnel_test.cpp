// A tunnel agent written in script, run by Node, against a native tunnel server that speaks DTLS.
#include <gtest/gtest.h>
#include <pelx/tunnel_server.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "node.h"
#include "peer_process.h"
#include "program.h"
#include "world.h"

namespace {

constexpr char kServicePort[] = "18090";
constexpr char kMappedPort[] = "28090";
constexpr char kPassword[] = "tunnel horse";

/// The server knows one identity; any other gets an empty password, which fails the handshake.
void serverPassword(const char* identity, char* password, uint32_t room, const void*) {
    if (std::strcmp(identity, "script") == 0) std::strncpy(password, kPassword, room);
}

void serveTunnel(lab::Channel& parent) {
    lab::succeeded(P2PTunnelServerInitialize(4), "initialise");
    lab::succeeded(P2PTunnelServer_Start_Ex(lab::kUid, serverPassword, nullptr, nullptr), "start");
    parent.meet("serving");
    parent.waitForEnd();
    P2PTunnelServer_Stop();
    P2PTunnelServerDeInitialize();
}

TEST(ScriptTunnelAgent, FetchesAPageThroughAMappingAndHearsOfTheDevicesEnd) {
    std::ofstream("page.txt") << "through the tunnel\n";
    setenv("PELX_LIBRARY", PELX_LIBRARY_FILE, 1);
    lab::World world;
    // Unbuffered (-u), or a pipe would hold back the line that says it serves.
    lab::Program web(world.device, {"python3", "-u", "-m", "http.server", kServicePort, "--bind", "127.0.0.1",
                                    "--directory", std::filesystem::current_path().string()});
    web.waitForLine("Serving HTTP");
    lab::Peer server(world.device, serveTunnel);
    server.meet("serving");
    lab::Program agent(world.client, {PELX_NODE, PELX_SCRIPTS "/tunnel_agent.js", lab::kUid, kMappedPort,
                                      kServicePort, kPassword});
    agent.waitForLine("fetched");
    EXPECT_EQ(server.join(), 0);
    ASSERT_EQ(agent.join(), 0) << agent.output();
    EXPECT_NE(agent.output().find("fetched 200 \"through the tunnel\" credentials asked 1"),
              std::string::npos)
        << agent.output();
    EXPECT_NE(agent.output().find("status -"), std::string::npos) << agent.output();
}

}  // namespace
