// How the sources of this folder report a failure.
#pragma once

#include <openssl/err.h>

#include "qova_log.h"

inline constexpr pelx::LogSource kLog{MODULE_GLOBAL, "Encrypt"};

namespace pelx {

/// The text of OpenSSL's failure on this thread. It empties the thread's error queue, where the next
/// user of OpenSSL would take what is left for a failure of its own. So make it outside the arguments
/// of a log line, which are not always evaluated.
struct OpenSslError {
    OpenSslError() {
        ERR_error_string_n(ERR_get_error(), text, sizeof(text));
        ERR_clear_error();
    }

    char text[256];
};

}  // namespace pelx
