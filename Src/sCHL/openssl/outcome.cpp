/*
 * Turns the failure of an OpenSSL call into one of the library's codes, putting the core's own
 * write error before OpenSSL's reason. It must run while the call's SslCall lives, since that
 * empties the error queue when it ends.
 */
#include "outcome.h"

#include "schl_log.h"

int32_t translate_Error(int category, const st_sCHLInfo& channel) {
    if (category == SSL_ERROR_NONE) return 0;

    const pelx::SessionChannel& link = channel.link;
    if (category == SSL_ERROR_SYSCALL && channel.last_error < 0) {
        LOG_E("SID[%d] ChID[%d] last_error[%d]", link.sid(), link.channel(), channel.last_error);
        return channel.last_error;
    }

    int number = category;
    if (category == SSL_ERROR_SSL) {
        const unsigned long error = ERR_get_error();
        char text[128];
        ERR_error_string_n(error, text, sizeof text);
        LOG_E("error[%d] str[%s]", static_cast<int>(error), text);
        number = ERR_GET_REASON(error);
    }
    switch (number) {
        case SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC:
        case SSL_R_SSLV3_ALERT_BAD_RECORD_MAC:
            LOG_E("PELX_sCHL_ERROR_WRONG_PWD");
            return PELX_sCHL_ERROR_WRONG_PWD;
        case SSL_R_PSK_IDENTITY_NOT_FOUND:
        // An alert from the peer arrives as 1000 plus its number, so unknown_psk_identity, 115, is
        // 1115 here.
        case SSL_AD_REASON_OFFSET + TLS1_AD_UNKNOWN_PSK_IDENTITY:
            LOG_E("PELX_sCHL_ERROR_AUTH_FAIL");
            return PELX_sCHL_ERROR_AUTH_FAIL;
        default:
            LOG_E("nError[%d]", number);
            return pelx::dtlsError(number);
    }
}
