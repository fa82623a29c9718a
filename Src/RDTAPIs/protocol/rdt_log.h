// Where the stream's log lines go. For source files only.
#pragma once

#include "qova_log.h"

constexpr pelx::LogSource kLog{MODULE_RDT, "RDT"};

/// Every error that a public call answers leaves a line.
#define RETURN_ERROR(code)              \
    do {                                \
        const int32_t result_ = (code); \
        LOG_E("return %d", result_);    \
        return result_;                 \
    } while (false)
