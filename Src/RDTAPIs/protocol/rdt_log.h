// Where the stream's log lines go. For source files only.
#pragma once

#include "qova_log.h"

constexpr pelx::LogSource kLog{MODULE_RDT, "RDT"};
