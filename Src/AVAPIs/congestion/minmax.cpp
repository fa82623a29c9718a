// The windowed maximum and minimum filters. Their owner's lock covers every call.
//
// A filter that kept every sample of its window would need memory in proportion to the window. Three
// samples are enough to follow the best value closely: the best of the whole window, and the best of its
// later three quarters and its last half, each newer than the one before. A new sample that beats or ties
// a sample replaces it and every older one that it beats, since those can never be the best again. When
// the best sample ages out of the window, the next one moves up; when the three have become one sample
// (the same time), a new sample takes the younger slots once a quarter or half of the window has passed,
// so that the filter always has a recent candidate to fall back on.
#include "congestion/minmax.h"

namespace {

/// True when the first value is at least as good as the second.
using Better = bool (*)(uint32_t value, uint32_t than);

bool atLeast(uint32_t value, uint32_t than) {
    return value >= than;
}

bool atMost(uint32_t value, uint32_t than) {
    return value <= than;
}

/// Moves the samples up as they age out of the window, or refreshes the younger slots.
uint32_t updateSubwindows(minmax* m, uint32_t win, const minmax_sample& sample) {
    const uint32_t age = sample.t - m->s[0].t;
    if (age > win) {
        m->s[0] = m->s[1];
        m->s[1] = m->s[2];
        m->s[2] = sample;
        if (sample.t - m->s[0].t > win) {  // the next one had aged out as well
            m->s[0] = m->s[1];
            m->s[1] = m->s[2];
            m->s[2] = sample;
        }
    } else if (m->s[1].t == m->s[0].t && age > win / 4) {
        m->s[1] = sample;
        m->s[2] = sample;
    } else if (m->s[2].t == m->s[1].t && age > win / 2) {
        m->s[2] = sample;
    }
    return m->s[0].v;
}

uint32_t runningBest(minmax* m, uint32_t win, uint32_t t, uint32_t meas, Better better) {
    const minmax_sample sample{t, meas};
    if (better(meas, m->s[0].v) || t - m->s[2].t > win) return minmax_reset(m, t, meas);
    if (better(meas, m->s[1].v)) {
        m->s[1] = sample;
        m->s[2] = sample;
    } else if (better(meas, m->s[2].v)) {
        m->s[2] = sample;
    }
    return updateSubwindows(m, win, sample);
}

}  // namespace

uint32_t minmax_reset(minmax* m, uint32_t t, uint32_t meas) {
    const minmax_sample sample{t, meas};
    m->s[0] = sample;
    m->s[1] = sample;
    m->s[2] = sample;
    return meas;
}

uint32_t minmax_get(const minmax* m) {
    return m->s[0].v;
}

uint32_t minmax_running_max(minmax* m, uint32_t win, uint32_t t, uint32_t meas) {
    return runningBest(m, win, t, meas, atLeast);
}

uint32_t minmax_running_min(minmax* m, uint32_t win, uint32_t t, uint32_t meas) {
    return runningBest(m, win, t, meas, atMost);
}
