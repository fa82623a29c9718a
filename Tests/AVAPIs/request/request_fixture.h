// A client in the test's process and a device in a peer process on one real session, the device's
// application answering requests as the test sets it up: with every callback or none, at once or from a
// thread of its own later, or never. Every module logs at its most verbose level on both sides, and each
// side can say whether a line held a given secret.
#pragma once

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "AVAPIs/session/start_fixture.h"
#include "Support/log_capture.h"
#include "Support/waiting.h"
#include "pelx/core.h"
#include "pelx/global.h"

namespace test {

/// How the device's application answers the identity-list and ability requests.
enum class Answering : uint8_t { AtOnce, Later, Never };

struct DeviceSetup {
    bool callbacks = true;
    Answering answering = Answering::AtOnce;
    /// An answer that comes later waits first until the device has had so many identity-list requests.
    uint32_t listsBeforeAnswer = 0;
};

/// The texts that no log line may hold, on either side.
inline constexpr const char* kSecrets[] = {"right password",   "Key12345",          "new secret pw",
                                           "token-for-viewer", "json-secret-value", "description-secret"};

inline bool anySecretIn(const LogCapture& log) {
    for (const char* secret : kSecrets) {
        if (log.contains(secret)) {
            ADD_FAILURE() << "a log line holds \"" << secret << "\"";
            return true;
        }
    }
    return false;
}

inline void logEverything() {
    const LogAttr verbose{nullptr, LEVEL_VERBOSE, 0, 0};
    AV_Set_Log_Attr(verbose);
    PELX_Set_Log_Attr(verbose);
    QOVA_Set_Log_Attr(verbose);
}

/// The device application: what it was given and how it answers. Lives in the device's process only.
namespace device {

inline Answering gAnswering = Answering::AtOnce;
inline uint32_t gListsBeforeAnswer = 0;
/// Identity-list requests that reached the application.
inline std::atomic<uint32_t> gListsAsked{0};
/// The send functions of the latest requests, which an application may keep past its connection.
inline std::atomic<avServSendIdentityArray> gListSend{nullptr};
inline std::atomic<avServSendAbility> gAbilitySend{nullptr};
inline std::mutex gLaterLock;
inline std::vector<std::thread> gLater;  ///< under gLaterLock
inline std::mutex gKeyLock;
inline std::string gNewKey;  ///< under gKeyLock

inline const AvIdentity kIdentities[] = {{5, "alice"}, {3, "bob"}};
inline constexpr uint8_t kAbility[] = {1, 2, 3, 0, 255, 7};
inline constexpr int32_t kListStatus = 3;
inline constexpr int32_t kTokenStatus = 7;
inline constexpr int32_t kDeleteStatus = 11;

inline int32_t token(int32_t, const char* identity, const char* description, char* out, uint32_t size) {
    if (std::strcmp(description, "description-secret") != 0) return -1;
    if (std::strcmp(identity, "greedy") == 0) {
        std::memset(out, 'x', size);  // no room left for a terminator
        return 0;
    }
    std::snprintf(out, size, "token-for-%s", identity);
    return kTokenStatus;
}

inline int32_t deleteToken(int32_t, const char* identity) {
    return std::strcmp(identity, "viewer") == 0 ? kDeleteStatus : -1;
}

template <class Send, class... Arguments>
void answer(Send send, int32_t av, Arguments... arguments) {
    switch (gAnswering) {
        case Answering::AtOnce:
            EXPECT_EQ(send(av, arguments...), 0);
            break;
        case Answering::Later: {
            const std::lock_guard lock(gLaterLock);
            gLater.emplace_back([=] {
                // The requests that the answer is to find are waited for, not slept for.
                EXPECT_TRUE(eventually([] { return gListsAsked >= gListsBeforeAnswer; }));
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                EXPECT_EQ(send(av, arguments...), 0);
            });
            break;
        }
        case Answering::Never:
            break;
    }
}

inline void identities(int32_t av, avServSendIdentityArray send) {
    ++gListsAsked;
    gListSend = send;
    answer(send, av, kIdentities, uint32_t{2}, kListStatus);
}

inline void ability(int32_t av, avServSendAbility send) {
    gAbilitySend = send;
    answer(send, av, kAbility, uint32_t{sizeof kAbility});
}

inline int32_t changePassword(int32_t, const char* account, const char* oldPassword, const char* newPassword,
                              const char* key) {
    if (std::strcmp(account, "admin") != 0 || std::strcmp(oldPassword, "right password") != 0 ||
        std::strcmp(newPassword, "new secret pw") != 0)
        return -1;
    const std::lock_guard lock(gKeyLock);
    gNewKey = key;
    return 0;
}

/// What the module's end answered inside the "logout" callback; 1 until it ran.
inline std::atomic<int32_t> gEndInCallback{1};

/// "echo" gives its args back as the content; "plain" answers 201 with none; "logout" ends the connection
/// from the callback, after trying the module's end there; anything else is refused.
inline int32_t json(int32_t av, const char* func, const QOVAJsonObject* args, QOVAJsonObject** response) {
    if (std::strcmp(func, "logout") == 0) {
        gEndInCallback = avDeInitialize();
        avServStop(av);
        return 200;
    }
    if (std::strcmp(func, "echo") == 0 && args != nullptr) {
        EXPECT_EQ(QOVA_Json_Obj_Clone_Obj(args, response), 0);
        return 200;
    }
    if (std::strcmp(func, "plain") == 0) return 201;
    return 404;
}

inline void finish() {
    std::vector<std::thread> later;
    {
        const std::lock_guard lock(gLaterLock);
        later.swap(gLater);
    }
    for (std::thread& thread : later) thread.join();
}

}  // namespace device

/// Both ends of a started connection. The device runs its start with the callbacks that the setup asks
/// for, reports its index, then serves until the test says "done"; the test can also tell it to listen for
/// one more client.
class RequestPair {
public:
    explicit RequestPair(const DeviceSetup& setup)
        : pair_({.role = lab::Role::Client}, [setup](int32_t sid, lab::Channel& test) {
              logEverything();
              const LogCapture log;
              device::gAnswering = setup.answering;
              device::gListsBeforeAnswer = setup.listsBeforeAnswer;
              EXPECT_EQ(avInitialize(4), 4);
              AVServStartInConfig in = serverConfig(sid, AV_SECURITY_SIMPLE, 15, 1);
              if (setup.callbacks) {
                  in.token_request = device::token;
                  in.token_delete = device::deleteToken;
                  in.identity_array_request = device::identities;
                  in.ability_request = device::ability;
                  in.change_password_request = device::changePassword;
                  in.json_request = device::json;
              }
              AVServStartOutConfig out{};
              out.cb = sizeof(out);
              const int32_t av = avServStartEx(&in, &out);
              test.send(av);
              // A server's own connection asks nothing.
              char token[64];
              int32_t status = 0;
              test.send(avClientRequestTokenWithIdentity(av, "viewer", "description-secret", token,
                                                         sizeof token, &status, 1));
              for (;;) {
                  const std::string step = test.receive<std::string>();
                  if (step == "done") break;
                  if (step == "key") {
                      const std::lock_guard lock(device::gKeyLock);
                      test.send(device::gNewKey);
                  }
                  if (step == "listen") test.send(lab::acceptClient());
                  if (step == "lists") test.send(device::gListsAsked.load());
                  if (step == "logged out") {
                      const bool freed = eventually([av] {
                          uint32_t size = 0;
                          return avServGetResendSize(av, &size) == AV_ER_INVALID_ARG;
                      });
                      test.send(device::gEndInCallback.load());
                      test.send(freed);
                  }
                  if (step == "stale") {
                      // The connection goes; what the application kept of it reaches nothing.
                      EXPECT_TRUE(eventually([] { return device::gListSend && device::gAbilitySend; }));
                      device::finish();
                      avServStop(av);
                      test.send(device::gListSend.load()(av, device::kIdentities, 2, 0));
                      test.send(device::gAbilitySend.load()(av, device::kAbility, sizeof device::kAbility));
                  }
              }
              device::finish();
              if (av >= 0) avServStop(av);
              EXPECT_EQ(avDeInitialize(), 0);
              test.send(anySecretIn(log));
          }) {
        logEverything();
        EXPECT_EQ(avInitialize(4), 4);
        const AVClientStartInConfig in =
            clientConfig(sid(), AV_SECURITY_SIMPLE, "admin", "right password", 15);
        AVClientStartOutConfig out{};
        out.cb = sizeof(out);
        client_ = avClientStartEx(&in, &out);
        server_ = device().receive<int32_t>();
        serverAsked_ = device().receive<int32_t>();
    }
    RequestPair(const RequestPair&) = delete;
    RequestPair& operator=(const RequestPair&) = delete;
    ~RequestPair() {
        if (!done_) finish();
        if (client_ >= 0) avClientStop(client_);
        avDeInitialize();
    }

    /// Ends the device's part: true when no line of its log held a secret.
    bool finish() {
        done_ = true;
        device().send(std::string("done"));
        return !device().receive<bool>();
    }

    /// How many identity-list requests the device's application has had.
    uint32_t listsAsked() {
        device().send(std::string("lists"));
        return device().receive<uint32_t>();
    }

    int32_t sid() const { return pair_.sid(); }
    int32_t client() const { return client_; }
    int32_t server() const { return server_; }
    /// What a request on the server's own connection answered.
    int32_t serverAsked() const { return serverAsked_; }
    lab::Channel& device() { return pair_.peer(); }

private:
    Pair pair_;
    int32_t client_ = -1;
    int32_t server_ = -1;
    int32_t serverAsked_ = 0;
    bool done_ = false;
};

}  // namespace test
