#include "core/locks.h"

pelx::Mutex gSessionLock;
pelx::Event pelx::gProgress;
