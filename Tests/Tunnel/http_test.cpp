#include <filesystem>
#include <fstream>
#include <iterator>

#include "Tunnel/tunnel_support.h"
#include "program.h"

namespace {

using namespace test;

constexpr uint16_t kHttpPort = 18086;
constexpr uint16_t kMappedPort = 28086;
constexpr uint64_t kFileBytes = 24u << 20;

std::string readFile(const std::string& name) {
    std::ifstream file(name, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

class TunnelHttp : public testing::TestWithParam<bool> {};  // inside DTLS

TEST_P(TunnelHttp, CurlFetchesALargeFileFromARealServerOverALossyLink) {
    const bool secure = GetParam();
    {
        std::ofstream file("large.bin", std::ios::binary);
        for (uint64_t at = 0; at < kFileBytes; ++at) file.put(static_cast<char>(tunnelByte(11, at)));
    }
    const std::string folder = std::filesystem::current_path().string();
    Pair pair({.link = lab::Impairment{.loss = 0.02}}, [folder, secure](int32_t sid, lab::Channel& parent) {
        lab::Program http({"python3", "-m", "http.server", std::to_string(kHttpPort), "--bind", "127.0.0.1",
                           "--directory", folder});
        http.waitForLine("Serving HTTP");
        serveTunnel(sid, parent, {}, secure);
    });
    const Agent agent(pair.sid());
    pair.peer().meet("listening");
    ASSERT_EQ(attachTunnel(pair.sid(), secure), pair.sid());
    ASSERT_GE(P2PTunnelAgent_PortMapping(pair.sid(), kMappedPort, kHttpPort), 0);
    lab::Program curl({"curl", "-sS", "--fail", "-o", "fetched.bin",
                       "http://127.0.0.1:" + std::to_string(kMappedPort) + "/large.bin"});
    EXPECT_EQ(curl.join(), 0) << curl.output();
    const std::string fetched = readFile("fetched.bin");
    EXPECT_EQ(fetched.size(), kFileBytes);
    EXPECT_TRUE(fetched == readFile("large.bin"));
    pair.peer().meet("done");
}

INSTANTIATE_TEST_SUITE_P(Tunnel, TunnelHttp, testing::Values(false, true), securityName);

}  // namespace
