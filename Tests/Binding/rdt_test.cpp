// An RDT client written in script, run by Node, against a native device that serves a DTLS stream.
#include <gtest/gtest.h>
#include <pelx/rdt.h>
#include <stdlib.h>

#include <cctype>
#include <string>

#include "node.h"
#include "peer_process.h"
#include "program.h"
#include "script_credentials.h"
#include "world.h"

namespace {

constexpr uint8_t kChannel = 1;
constexpr int32_t kTimeoutMs = 20000;

using test::Credentials;

/// Answers one greeting in capitals.
void serveOneGreeting(lab::Channel& parent, const Credentials& credentials) {
    const lab::Core core;
    lab::goOnline();
    RDT_Initialize();
    parent.meet("online");
    const int32_t sid = lab::succeeded(lab::acceptClient(), "accept");
    const int32_t id = lab::succeeded(
        RDT_Server_Create(sid, kChannel, test::knownPassword, &credentials, kTimeoutMs), "create");
    char greeting[5] = {};
    lab::succeeded(RDT_Read(id, greeting, sizeof greeting, kTimeoutMs), "read");
    for (char& letter : greeting)
        letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
    lab::succeeded(RDT_Write(id, greeting, sizeof greeting), "write");
    parent.waitForEnd();
    RDT_Destroy(id);
    RDT_DeInitialize();
}

class ScriptRdtClient : public testing::TestWithParam<Credentials> {};

TEST_P(ScriptRdtClient, GivesItsDtlsCredentialsFromAScriptFunctionAndReadsIntoAViewWithAnOffset) {
    const Credentials& credentials = GetParam();
    lab::World world;
    lab::Peer device(world.device, [&](lab::Channel& parent) { serveOneGreeting(parent, credentials); });
    device.meet("online");
    setenv("PELX_LIBRARY", PELX_LIBRARY_FILE, 1);
    lab::Program client(world.client, {PELX_NODE, PELX_SCRIPTS "/rdt_client.js", lab::kUid, lab::kKey,
                                       credentials.identity, credentials.password});
    ASSERT_EQ(client.join(), 0) << client.output();
    EXPECT_NE(client.output().find("credentials asked 1 times"), std::string::npos) << client.output();
    // The bytes before the view and the one after the answer are untouched.
    EXPECT_NE(client.output().find("read 5: ................HELLO."), std::string::npos) << client.output();
    EXPECT_EQ(device.join(), 0);
}

INSTANTIATE_TEST_SUITE_P(Binding, ScriptRdtClient, test::kCredentialRows, test::credentialsName);

}  // namespace
