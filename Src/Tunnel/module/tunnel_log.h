// Where the tunnel's log lines go. For source files only.
#pragma once

#include "qova_log.h"

constexpr pelx::LogSource kLog{MODULE_P2PTUNNEL, "Tunnel"};
