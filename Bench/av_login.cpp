// The benchmarks' AV login on either side; runs on the thread of the benchmark that starts AV.
#include "av_login.h"

#include <cstring>

#include "pelx/av.h"

namespace bench {
namespace {

constexpr char kAccount[] = "admin";
constexpr uint32_t kStartTimeoutSec = 30;

int32_t lookUpPassword(const char* account, char* password, uint32_t size) {
    if (std::strcmp(account, kAccount) != 0 || sizeof kBenchPassword > size) return -1;
    std::memcpy(password, kBenchPassword, sizeof kBenchPassword);
    return 0;
}

int32_t lookUpToken(const char* /*identity*/, char* /*token*/, uint32_t /*size*/) {
    return -1;
}

}  // namespace

int32_t acceptAvLogin(int32_t sid) {
    AVServStartInConfig in{.cb = sizeof in,
                           .pelx_session_id = static_cast<uint32_t>(sid),
                           .timeout_sec = kStartTimeoutSec,
                           .resend = 1,
                           .security_mode = AV_SECURITY_DTLS,
                           .password_auth = lookUpPassword,
                           .token_auth = lookUpToken};
    AVServStartOutConfig out{.cb = sizeof out};
    return avServStartEx(&in, &out);
}

int32_t logInToAv(int32_t sid) {
    AVClientStartInConfig in{.cb = sizeof in,
                             .pelx_session_id = static_cast<uint32_t>(sid),
                             .timeout_sec = kStartTimeoutSec,
                             .account_or_identity = kAccount,
                             .password_or_token = kBenchPassword,
                             .resend = 1,
                             .security_mode = AV_SECURITY_DTLS,
                             .auth_type = AV_AUTH_PASSWORD};
    AVClientStartOutConfig out{.cb = sizeof out};
    return avClientStartEx(&in, &out);
}

}  // namespace bench
