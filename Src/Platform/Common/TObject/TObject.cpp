#include "TObject.h"

namespace {

static_assert(alignof(TObjectAbstract_t) <= sizeof(TObject), "no padding may follow the table pointer");

TObjectAbstract_t& baseOf(void* object) {
    void* afterTable = static_cast<TObject*>(object) + 1;
    return *static_cast<TObjectAbstract_t*>(afterTable);
}

}  // namespace

int32_t TObject_incRef(void* object) {
    return ++baseOf(object).refcount;
}

int32_t TObject_decRef(void* object) {
    TObjectAbstract_t& base = baseOf(object);
    const int32_t count = --base.refcount;
    if (count == 0 && base.destructor != nullptr) base.destructor(object);
    return count;
}
