// Objects and arrays in the platform allocator's memory. Every function here reports a lack of memory
// with a null result.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

#include "qova_platform.h"
#include "scope.h"

namespace pelx {

/// qova_platform_malloc for a size that may not fit its 32 bits.
inline void* allocate(size_t bytes) {
    return bytes <= INT32_MAX ? qova_platform_malloc(static_cast<int32_t>(bytes)) : nullptr;
}

template <class T, class... Arguments>
T* create(Arguments&&... arguments) {
    static_assert(alignof(T) <= alignof(std::max_align_t));
    void* memory = allocate(sizeof(T));
    return memory != nullptr ? new (memory) T(std::forward<Arguments>(arguments)...) : nullptr;
}

template <class T>
void destroy(T* object) {
    if (object == nullptr) return;
    object->~T();
    qova_platform_free(object);
}

struct Destroyer {
    template <class T>
    void operator()(T* object) const {
        destroy(object);
    }
};

template <class T>
using Owned = std::unique_ptr<T, Destroyer>;

template <class T, class... Arguments>
Owned<T> makeOwned(Arguments&&... arguments) {
    return Owned<T>(create<T>(std::forward<Arguments>(arguments)...));
}

/// A global whose destructor never runs, since threads may still use it while the process exits.
template <class T>
class Immortal {
public:
    Immortal() { new (storage_) T(); }
    Immortal(const Immortal&) = delete;
    Immortal& operator=(const Immortal&) = delete;

    T& operator*() { return *std::launder(reinterpret_cast<T*>(storage_)); }
    T* operator->() { return &**this; }

private:
    alignas(T) std::byte storage_[sizeof(T)];
};

/// An array of plain values, such as bytes or the characters of a text.
template <class T>
using Block = std::unique_ptr<T[], Releaser<qova_platform_free>>;

/// Its elements are zero.
template <class T>
Block<T> makeBlock(size_t count) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (count > INT32_MAX / sizeof(T)) return nullptr;
    return Block<T>(
        static_cast<T*>(qova_platform_calloc(count > 0 ? static_cast<int32_t>(count) : 1, sizeof(T))));
}

/// A table of objects that cannot move, such as those with a mutex. Ended by destroyTable.
template <class T>
T* createTable(size_t count) {
    T* table = count <= INT32_MAX / sizeof(T) ? static_cast<T*>(allocate(count * sizeof(T))) : nullptr;
    if (table != nullptr) std::uninitialized_value_construct_n(table, count);
    return table;
}

template <class T>
void destroyTable(T* table, size_t count) {
    if (table != nullptr) std::destroy_n(table, count);
    qova_platform_free(table);
}

}  // namespace pelx
