// The secure channel against OpenSSL's own programs, through a bridge between the session and plain UDP.
#include "Support/secure_pair.h"
#include "program.h"

namespace {

using namespace test;

// Passed to both OpenSSL programs through -psk, which takes hex digits; the handshake completes
// only if the session holds the same key bytes.
constexpr char kKeyInHex[] = "7369787465656e2062797465206b6579";

class Bridge {
public:
    /// Without an address for the program, it learns that from the program's first datagram.
    explicit Bridge(SecureEnd& end, uint16_t programPort = 0)
        : programPort_(programPort),
          out_(end,
               [this](const lab::Packet& packet) {
                   // With no port given this is 0 until the program has sent something, so the
                   // session must not speak first. A DTLS server doesn't: the client opens with
                   // its ClientHello.
                   socket_.send({"127.0.0.1", programPort_}, packet.payload());
               }),
          in_([this, &end] {
              // The 10 ms limit on each receive lets the loop notice stop_ even when no traffic
              // arrives.
              while (!stop_) {
                  const auto datagram = socket_.receive(10ms);
                  if (!datagram) continue;
                  // Stored before inject(), so that a reply set off by this datagram already goes
                  // to the right port.
                  programPort_ = datagram->from.port;
                  end.inject(datagram->bytes);
              }
          }) {}
    ~Bridge() {
        stop_ = true;
        // The thread uses end and the members below, and destroying a std::thread that is still
        // joinable would terminate the process.
        in_.join();
    }

    std::string address() const { return "127.0.0.1:" + std::to_string(socket_.port()); }

private:
    // Declared ahead of out_ and in_, whose callbacks use these members as soon as they are
    // constructed.
    lab::UdpSocket socket_;
    std::atomic<uint16_t> programPort_;
    std::atomic<bool> stop_{false};
    Tap out_;
    std::thread in_;
};

void talk(const SecureEnd& end, lab::Program& program) {
    EXPECT_STREQ(PELX_sCHL_show_current_cipher(end.channel), "ECDHE-PSK-AES128-CBC-SHA256");
    program.type("from openssl\n");
    EXPECT_EQ(end.read(), "from openssl\n");
    end.write("from the library\n");
    program.waitForLine("from the library");
}

TEST(SecureChannelAndOpenSsl, TalksToItsServer) {
    lab::Program server({"openssl", "s_server", "-dtls", "-nocert", "-accept", "127.0.0.1:4433", "-psk",
                         kKeyInHex, "-psk_identity", "viewer"});
    // Datagrams sent before the server listens could be lost, so the handshake waits for this
    // line.
    server.waitForLine("ACCEPT");
    const StartedCore core;
    SecureEnd client(core, 1);
    const Bridge bridge(client, 4433);

    ASSERT_EQ(PELX_sCHL_connect(client.open()), 0) << server.output();
    talk(client, server);
}

TEST(SecureChannelAndOpenSsl, TalksToItsClientWithAndWithoutEncryptThenMac) {
    // Encrypt-then-MAC changes only CBC records, such as those of the suite talk() expects, so
    // both record layouts get exercised.
    for (const bool encryptThenMac : {true, false}) {
        const StartedCore core;
        SecureEnd server(core, 1);
        const Bridge bridge(server);
        std::vector<std::string> command{"openssl", "s_client", "-dtls",         "-connect", bridge.address(),
                                         "-psk",    kKeyInHex,  "-psk_identity", "viewer"};
        if (!encryptThenMac) command.emplace_back("-no_etm");
        lab::Program client(command);

        ASSERT_EQ(PELX_sCHL_accept(server.open()), 0) << client.output();
        talk(server, client);
        client.join();
        EXPECT_EQ(server.read(), "error -52006");  // it said goodbye
    }
}

}  // namespace
