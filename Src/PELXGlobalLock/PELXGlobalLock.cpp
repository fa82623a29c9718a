#include <atomic>

#include "pelx/global_lock.h"
#include "qova_platform_inline.h"

namespace {

qova_Mutex_t gMutex;
pthread_once_t gCreation = PTHREAD_ONCE_INIT;
std::atomic<bool> gCreated{false};

void createMutex() {
    qova_platform_mutex_init(&gMutex);
    gCreated = true;
}

}  // namespace

int32_t PELX_GlobalLock_Lock() {
    pthread_once(&gCreation, createMutex);
    return qova_platform_mutex_lock(&gMutex);
}

int32_t PELX_GlobalLock_Unlock() {
    return gCreated ? qova_platform_mutex_unlock(&gMutex) : -1;
}
