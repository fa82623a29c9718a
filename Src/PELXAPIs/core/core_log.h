// Where the core's log lines go, and the lines that many of its functions share. For source files only.
#pragma once

#include "qova_log.h"

constexpr pelx::LogSource kLog{MODULE_PELX, "PELX"};

#define LOG_NOT_INITIALIZED(call) LOG_E("[" call "] Error: Not Initialized!")
#define LOG_NOT_ENOUGH_CONTENT() LOG_E("Not enough content")
#define LOG_ERROR_CODE(code) LOG_E("@ErrCode %d", code)
