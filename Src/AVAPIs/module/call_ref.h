// The reference that a public call holds on its AV index for as long as it runs. The calling thread.
#pragma once

#include "module/av_module.h"

namespace pelx::av {

/// Takes the reference and counts the call in; gives both back at the end of its scope. `name` logs the
/// call's entry and exit, for the calls that run rarely.
class [[nodiscard]] CallRef {
public:
    CallRef(int32_t index, const char* name) : index_(index), name_(name) {
        result_ = _VemroAvInterfaceReference(index, &av_, name);
    }
    CallRef(const CallRef&) = delete;
    CallRef& operator=(const CallRef&) = delete;
    ~CallRef() {
        if (result_ == 0) _VemroAvInterfaceDereference(index_, name_);
    }

    /// 0 when the connection is held, else why not.
    int32_t result() const { return result_; }
    IVemroAV* operator->() const { return av_; }
    IVemroAV* get() const { return av_; }

private:
    int32_t index_;
    const char* name_;
    IVemroAV* av_ = nullptr;
    int32_t result_;
};

}  // namespace pelx::av
