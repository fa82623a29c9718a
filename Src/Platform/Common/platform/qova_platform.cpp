#include "qova_platform.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <resolv.h>
#include <sys/prctl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qova_log.h"
#include "sync.h"

namespace {

constexpr pelx::LogSource kLog{MODULE_GLOBAL, "TPlatform"};

pelx::Mutex gResolverLock;

int32_t startThread(qova_TaskID_t& task, QOVA_LPTHREAD_START_ROUTINE entry, void* arg, int32_t stackBytes) {
    if (stackBytes <= 0) return pthread_create(&task, nullptr, entry, arg);

    pthread_attr_t attributes;
    if (const int32_t error = pthread_attr_init(&attributes); error != 0) {
        LOG_W("pthread_attr_init ret=%d", error);
        return pthread_create(&task, nullptr, entry, arg);
    }
    pthread_attr_setstacksize(&attributes, static_cast<size_t>(stackBytes));
    const int32_t result = pthread_create(&task, &attributes, entry, arg);
    pthread_attr_destroy(&attributes);
    return result;
}

}  // namespace

void* qova_platform_malloc(int32_t size) {
    return size >= 0 ? std::malloc(static_cast<size_t>(size)) : nullptr;
}

void* qova_platform_calloc(int32_t count, int32_t size) {
    if (count < 0 || size < 0) return nullptr;
    return std::calloc(static_cast<size_t>(count), static_cast<size_t>(size));
}

void* qova_platform_realloc(void* block, int32_t size) {
    return size >= 0 ? std::realloc(block, static_cast<size_t>(size)) : nullptr;
}

void qova_platform_free(void* block) {
    std::free(block);
}

char* qova_platform_strdup(const char* text) {
    return text != nullptr ? strdup(text) : nullptr;
}

int32_t qova_platform_CreateMemPool(uint32_t /*size*/, uint32_t /*blockCount*/) {
    return -1;
}

int32_t qova_platform_mutex_init(qova_Mutex_t* mutex) {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    const int32_t result = pthread_mutex_init(mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
    return result;
}

int32_t qova_platform_mutex_destroy(qova_Mutex_t* mutex) {
    return pthread_mutex_destroy(mutex);
}

int32_t qova_platform_rwlock_init(qova_RWLock_t* lock) {
    return pthread_rwlock_init(lock, nullptr);
}

int32_t qova_platform_rwlock_destroy(qova_RWLock_t* lock) {
    return pthread_rwlock_destroy(lock);
}

qova_TaskID_t qova_platform_CreateTask(int32_t* pErr, QOVA_LPTHREAD_START_ROUTINE entry, void* arg,
                                       bool bDetach, int32_t nStackSize) {
    qova_TaskID_t task{};
    if (const int32_t error = startThread(task, entry, arg, nStackSize); error != 0) {
        LOG_E("pthread_create failed return error[%d] FILE[%s:%d]", error, __FILE__, __LINE__);
        *pErr = QOVA_TASK_NOT_STARTED;
        return (qova_TaskID_t)UINTPTR_MAX;  // a number in glibc, a pointer in musl
    }
    *pErr = bDetach && pthread_detach(task) != 0 ? QOVA_TASK_NOT_DETACHED : QOVA_TASK_STARTED;
    return task;
}

int32_t qova_platform_WaitForTaskExit(qova_TaskID_t task) {
    return pthread_join(task, nullptr);
}

void qova_platform_set_thread_name(const char* name) {
    LOG_I("[%s] %s", __func__, name);
    prctl(PR_SET_NAME, name, 0, 0, 0);
}

void qova_platform_srand() {
    std::srand(static_cast<unsigned>(qova_platform_GetTimeSec() + getpid()));
}

int32_t qova_platform_rand() {
    return std::rand();
}

int32_t qova_platform_rand_range(int32_t max, int32_t min) {
    if (max <= min) return min;
    const int64_t choices = int64_t{max} - min + 1;
    return static_cast<int32_t>(min + qova_platform_rand() % choices);
}

int32_t qova_platform_vsnprintf(char* buffer, uint32_t size, const char* format, va_list arguments) {
    return std::vsnprintf(buffer, size, format, arguments);
}

int32_t qova_platform_snprintf(char* buffer, uint32_t size, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int32_t length = qova_platform_vsnprintf(buffer, size, format, arguments);
    va_end(arguments);
    return length;
}

const char* qova_platform_inet_ntop(int32_t family, const void* address, char* buffer, socklen_t size) {
    return inet_ntop(family, address, buffer, size);
}

int32_t qova_platform_inet_pton(int32_t family, const char* text, void* address) {
    return inet_pton(family, text, address);
}

int32_t qova_platform_getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                                  addrinfo** result) {
    const int32_t status = getaddrinfo(node, service, hints, result);
    if (status == 0) return 0;

    const int lookupError = errno;
    const pelx::Lock lock(gResolverLock);
    res_init();
    errno = lookupError;
    return status;
}
