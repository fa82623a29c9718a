#include "QOVA3rdCompress.h"

int32_t QOVA3rd_Compress(const void*, uint32_t, void*, uint32_t*) {
    return QOVA3rd_ER_NOT_OFFERED;
}

int32_t QOVA3rd_Uncompress(const void*, uint32_t, void*, uint32_t*) {
    return QOVA3rd_ER_NOT_OFFERED;
}
