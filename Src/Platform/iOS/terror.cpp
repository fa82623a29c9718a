#include "terror.h"

#include <cerrno>

namespace {

struct Range {
    int32_t first;
    int32_t last;
};

constexpr Range kConverted[] = {
    {EPERM, ELOOP},       {ENOMSG, EIDRM},  {ENOSTR, ENOSR},  {EREMOTE, ENOLINK}, {EPROTO, EMULTIHOP},
    {EBADMSG, EOVERFLOW}, {EILSEQ, EILSEQ}, {EUSERS, ESTALE}, {EDQUOT, EDQUOT},
};

// Linux leaves these two numbers unused, and terror_e has no gaps.
constexpr int32_t kUnusedNumbers[] = {41, 58};

}  // namespace

terror_t tos_convert_error(int32_t nErrCode) {
    for (const Range& range : kConverted) {
        if (nErrCode < range.first || nErrCode > range.last) continue;
        int32_t value = TERROR_EPERM + (nErrCode - EPERM);
        for (const int32_t unused : kUnusedNumbers) value -= nErrCode > unused ? 1 : 0;
        return -value;
    }
    return -TERROR_UNKNOW;
}

const char* terror_to_string(terror_t errCode) {
    return errCode == TERROR_OK ? "TERROR_OK" : "QOVA ERROR";
}
