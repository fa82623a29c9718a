/* One recursive lock for the whole process. It is the application's: the library never takes it. */
#ifndef PELX_GLOBAL_LOCK_H
#define PELX_GLOBAL_LOCK_H

#include <stdint.h>

#include "pelx/export.h"

PELX_BEGIN_EXPORTS

/**
 * Takes the lock, blocking while another thread holds it. Needs no initialisation. A thread may take
 * it again, and must then release it as often.
 *
 * @return 0, or the system's error number.
 */
int32_t PELX_GlobalLock_Lock(void);

/**
 * Releases the lock once. Does not block.
 *
 * @return 0; -1 when the lock has never been taken; EPERM when this thread does not hold it.
 */
int32_t PELX_GlobalLock_Unlock(void);

PELX_END_EXPORTS

#endif
