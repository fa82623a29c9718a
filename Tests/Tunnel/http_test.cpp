#include <filesystem>
#include <fstream>
#include <iterator>

#include "Tunnel/tunnel_support.h"
#include "program.h"
#include "world.h"

namespace {

using namespace test;

constexpr uint16_t kHttpPort = 18086;
constexpr uint16_t kMappedPort = 28086;
constexpr uint64_t kFileBytes = 24u << 20;

std::string readFile(const std::string& name) {
    std::ifstream file(name, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void writeLargeFile() {
    std::ofstream file("large.bin", std::ios::binary);
    for (uint64_t at = 0; at < kFileBytes; ++at) file.put(static_cast<char>(tunnelByte(11, at)));
}

/// Fetches the large file through the mapping and compares it byte for byte.
void fetchThroughMapping() {
    lab::Program curl({"curl", "-sS", "--fail", "-o", "fetched.bin",
                       "http://127.0.0.1:" + std::to_string(kMappedPort) + "/large.bin"});
    EXPECT_EQ(curl.join(), 0) << curl.output();
    const std::string fetched = readFile("fetched.bin");
    EXPECT_EQ(fetched.size(), kFileBytes);
    EXPECT_TRUE(fetched == readFile("large.bin"));
}

// Unbuffered (-u), or a pipe would hold back the line that says it serves.
std::vector<std::string> httpServer(const std::string& folder) {
    return {"python3", "-u",        "-m",          "http.server", std::to_string(kHttpPort),
            "--bind",  "127.0.0.1", "--directory", folder};
}

class TunnelHttp : public testing::TestWithParam<bool> {};  // inside DTLS

TEST_P(TunnelHttp, CurlFetchesALargeFileFromARealServerOverALossyLink) {
    const bool secure = GetParam();
    writeLargeFile();
    const std::string folder = std::filesystem::current_path().string();
    Pair pair({.link = lab::Impairment{.loss = 0.02}}, [folder, secure](int32_t sid, lab::Channel& parent) {
        lab::Program http(httpServer(folder));
        http.waitForLine("Serving HTTP");
        serveTunnel(sid, parent, {}, secure);
    });
    const Agent agent(pair.sid());
    pair.peer().meet("listening");
    ASSERT_EQ(attachTunnel(pair.sid(), secure), pair.sid());
    ASSERT_GE(P2PTunnelAgent_PortMapping(pair.sid(), kMappedPort, kHttpPort), 0);
    fetchThroughMapping();
    pair.peer().meet("done");
}

INSTANTIATE_TEST_SUITE_P(Tunnel, TunnelHttp, testing::Values(false, true), securityName);

// In the automatic option each side drives its own core, and the agent finds the device by its UID.
class TunnelHttpAuto : public testing::TestWithParam<bool> {};  // inside DTLS

TEST_P(TunnelHttpAuto, CurlFetchesALargeFileFromARealServerOverALossyLink) {
    const bool secure = GetParam();
    writeLargeFile();
    const std::string folder = std::filesystem::current_path().string();
    lab::World world({.deviceLink = lab::Impairment{.loss = 0.02}});
    Peer device(world.device, [folder, secure](lab::Channel& parent) {
        lab::Program http(httpServer(folder));
        http.waitForLine("Serving HTTP");
        ASSERT_EQ(P2PTunnelSetConnectionOption(TUNNEL_CONNECT_AUTO), 0);
        ASSERT_EQ(P2PTunnelServerInitialize(4), 0);
        ASSERT_EQ(secure ? P2PTunnelServer_Start_Ex(lab::kUid, serverPassword, nullptr, nullptr)
                         : P2PTunnelServer_Start(lab::kUid),
                  0);
        parent.meet("online");
        parent.meet("done");
        P2PTunnelServer_Stop();
        EXPECT_EQ(P2PTunnelServerDeInitialize(), 0);
    });
    world.client.enter();
    ASSERT_EQ(P2PTunnelSetConnectionOption(TUNNEL_CONNECT_AUTO), 0);
    ASSERT_EQ(P2PTunnelAgentInitialize(4), 0);
    device.meet("online");
    const int32_t sid = secure ? P2PTunnelAgent_Connect_Ex(lab::kUid, agentCredentials, nullptr)
                               : P2PTunnelAgent_Connect(lab::kUid, nullptr, 0, nullptr);
    ASSERT_GE(sid, 0);
    ASSERT_GE(P2PTunnelAgent_PortMapping(sid, kMappedPort, kHttpPort), 0);
    fetchThroughMapping();
    EXPECT_EQ(P2PTunnelAgent_Disconnect(sid), 0);
    EXPECT_EQ(P2PTunnelAgentDeInitialize(), 0);
    device.meet("done");
}

INSTANTIATE_TEST_SUITE_P(Tunnel, TunnelHttpAuto, testing::Values(false, true), securityName);

}  // namespace
