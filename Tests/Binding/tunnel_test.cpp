// A tunnel agent written in script, run by Node, against a native tunnel server that speaks DTLS.
#include <gtest/gtest.h>
#include <pelx/tunnel_server.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "node.h"
#include "peer_process.h"
#include "program.h"
#include "script_credentials.h"
#include "world.h"

namespace {

constexpr char kServicePort[] = "18090";
constexpr char kMappedPort[] = "28090";
using test::Credentials;

void serveTunnel(lab::Channel& parent, const Credentials& credentials) {
    lab::succeeded(P2PTunnelServerInitialize(4), "initialise");
    lab::succeeded(P2PTunnelServer_Start_Ex(lab::kUid, test::knownPassword, nullptr, &credentials), "start");
    parent.meet("serving");
    parent.waitForEnd();
    P2PTunnelServer_Stop();
    P2PTunnelServerDeInitialize();
}

class ScriptTunnelAgent : public testing::TestWithParam<Credentials> {};

TEST_P(ScriptTunnelAgent, FetchesAPageThroughAMappingAndHearsOfTheDevicesEnd) {
    const Credentials& credentials = GetParam();
    std::ofstream("page.txt") << "through the tunnel\n";
    setenv("PELX_LIBRARY", PELX_LIBRARY_FILE, 1);
    lab::World world;
    // Unbuffered (-u), or a pipe would hold back the line that says it serves.
    lab::Program web(world.device, {"python3", "-u", "-m", "http.server", kServicePort, "--bind", "127.0.0.1",
                                    "--directory", std::filesystem::current_path().string()});
    web.waitForLine("Serving HTTP");
    lab::Peer server(world.device, [&](lab::Channel& parent) { serveTunnel(parent, credentials); });
    server.meet("serving");
    lab::Program agent(world.client, {PELX_NODE, PELX_SCRIPTS "/tunnel_agent.js", lab::kUid, kMappedPort,
                                      kServicePort, credentials.identity, credentials.password});
    agent.waitForLine("fetched");
    EXPECT_EQ(server.join(), 0);
    ASSERT_EQ(agent.join(), 0) << agent.output();
    EXPECT_NE(agent.output().find("fetched 200 \"through the tunnel\" credentials asked 1"),
              std::string::npos)
        << agent.output();
    EXPECT_NE(agent.output().find("status -"), std::string::npos) << agent.output();
}

INSTANTIATE_TEST_SUITE_P(Binding, ScriptTunnelAgent, test::kCredentialRows, test::credentialsName);

}  // namespace
