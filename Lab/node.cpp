#include "node.h"

#include <stdexcept>
#include <string>

#include "process.h"

namespace lab {
namespace {

/// Short enough for a peer's failure to be reported before its parent gives up on it.
constexpr std::chrono::milliseconds kCallPatience = kPatience / 2;

void expectResult(int32_t expected, int32_t result, const char* step) {
    if (result != expected) throw std::runtime_error(step + (" answered " + std::to_string(result)));
}

}  // namespace

Core::Core(uint16_t port) {
    succeeded(PELX_Initialize2(port), "starting the core");
}

int32_t logIn(const Identity& device) {
    if (device.key == nullptr) return PELX_Device_Login(device.uid, nullptr, nullptr);

    DeviceLoginInput input{.cb = sizeof input, .authentication_type = AUTHENTICATE_BY_KEY};
    std::string_view(device.key).copy(input.auth_key, sizeof input.auth_key);
    return PELX_Device_LoginEx(device.uid, &input);
}

void startListening() {
    expectResult(PELX_ER_TIMEOUT, PELX_Listen(1), "the first listen");
}

void goOnline(const Identity& device) {
    succeeded(logIn(device), "the login");
    startListening();
}

void goOnLan(const Identity& device) {
    expectResult(PELX_ER_MASTER_NOT_RESOLVED, logIn(device), "the login without servers");
    startListening();
}

int32_t acceptClient() {
    return PELX_Listen(kCallPatience.count());
}

PELXConnectInput connectInput(const char* key) {
    PELXConnectInput input{.cb = sizeof input, .timeout = kCallPatience / 1s};
    std::string_view(key).copy(input.auth_key, sizeof input.auth_key);
    return input;
}

int32_t connectTo(const Identity& device) {
    const int32_t sid = PELX_Get_SessionID();
    if (sid < 0) return sid;
    if (device.key == nullptr) return PELX_Connect_ByUID_Parallel(device.uid, sid);

    PELXConnectInput input = connectInput(device.key);
    return PELX_Connect_ByUIDEx(device.uid, sid, &input);
}

st_SInfoEx sessionInfo(int32_t sid) {
    st_SInfoEx info{.size = sizeof info};
    succeeded(PELX_Session_Check_Ex(sid, &info), "checking the session");
    return info;
}

int32_t succeeded(int32_t result, const char* step) {
    if (result < 0) expectResult(PELX_ER_NoERROR, result, step);
    return result;
}

}  // namespace lab
