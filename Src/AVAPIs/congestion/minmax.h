// The windowed maximum (or minimum) of a measurement, kept in three samples. It takes no lock: its owner
// serialises every call.
#pragma once

#include <cstdint>

#include "pelx/export.h"

struct minmax_sample {
    uint32_t t;  ///< when it was measured, in the owner's unit (BBR counts round trips)
    uint32_t v;
};

/// The best sample first, then the best of the rest of the window in two steps of its age.
struct minmax {
    minmax_sample s[3];
};

PELX_BEGIN_EXPORTS

/// Forgets every sample but this one; returns its value.
uint32_t minmax_reset(minmax* m, uint32_t t, uint32_t meas);

uint32_t minmax_get(const minmax* m);

/// Adds a measurement taken at t and returns the largest value of the last `win` units of time.
uint32_t minmax_running_max(minmax* m, uint32_t win, uint32_t t, uint32_t meas);

/// The same for the smallest value.
uint32_t minmax_running_min(minmax* m, uint32_t win, uint32_t t, uint32_t meas);

PELX_END_EXPORTS
