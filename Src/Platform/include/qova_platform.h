// The thin layer through which every module reaches the operating system: memory, locks, threads,
// random numbers and text. Any thread may call any of it.
#pragma once

#include <pthread.h>
#include <sys/socket.h>

#include <cstdarg>
#include <cstdint>

#include "pelx/export.h"

struct addrinfo;

using qova_Mutex_t = pthread_mutex_t;
using qova_RWLock_t = pthread_rwlock_t;
using qova_TaskID_t = pthread_t;
using QOVA_LPTHREAD_START_ROUTINE = void* (*)(void*);

/// What qova_platform_CreateTask leaves in its error argument.
enum : int32_t { QOVA_TASK_STARTED = 0, QOVA_TASK_NOT_STARTED = -1, QOVA_TASK_NOT_DETACHED = -2 };

PELX_BEGIN_EXPORTS

void* qova_platform_malloc(int32_t size);
void* qova_platform_calloc(int32_t count, int32_t size);
void* qova_platform_realloc(void* block, int32_t size);
void qova_platform_free(void* block);
char* qova_platform_strdup(const char* text);

/// Memory pools are not offered: always -1.
int32_t qova_platform_CreateMemPool(uint32_t size, uint32_t blockCount);

/// Makes a recursive mutex, the only kind that the library uses.
int32_t qova_platform_mutex_init(qova_Mutex_t* mutex);
int32_t qova_platform_mutex_destroy(qova_Mutex_t* mutex);
int32_t qova_platform_rwlock_init(qova_RWLock_t* lock);
int32_t qova_platform_rwlock_destroy(qova_RWLock_t* lock);

/// Starts a thread, with the system's default stack unless nStackSize is positive.
qova_TaskID_t qova_platform_CreateTask(int32_t* pErr, QOVA_LPTHREAD_START_ROUTINE entry, void* arg,
                                       bool bDetach, int32_t nStackSize);
int32_t qova_platform_WaitForTaskExit(qova_TaskID_t task);
void qova_platform_set_thread_name(const char* name);

/// These numbers are predictable: never use them for a key.
void qova_platform_srand();
int32_t qova_platform_rand();
/// A number from min to max. The upper bound comes first.
int32_t qova_platform_rand_range(int32_t max, int32_t min);

int32_t qova_platform_vsnprintf(char* buffer, uint32_t size, const char* format, va_list arguments);
[[gnu::format(printf, 3, 4)]] int32_t qova_platform_snprintf(char* buffer, uint32_t size, const char* format,
                                                             ...);

const char* qova_platform_inet_ntop(int32_t family, const void* address, char* buffer, socklen_t size);
int32_t qova_platform_inet_pton(int32_t family, const char* text, void* address);

/// getaddrinfo, which after a failure reads the resolver's configuration again: the network may have changed.
int32_t qova_platform_getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                                  addrinfo** result);

PELX_END_EXPORTS
