// Standard containers in the platform allocator's memory.
//
// Without exceptions a container cannot report that memory ran out. So grow one only through the
// try functions below: they get the block first, and hand it to the container when it asks.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <list>
#include <map>
#include <vector>

#include "allocation.h"

namespace pelx {

/// A block set aside for the next allocation that a container makes on this thread.
class Reservation {
public:
    explicit Reservation(size_t bytes) : block_(allocate(bytes)), bytes_(bytes), outer_(current_) {
        current_ = this;
    }
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation() {
        current_ = outer_;
        qova_platform_free(block_);
    }

    explicit operator bool() const { return block_ != nullptr; }

    static void* take(size_t bytes) {
        if (current_ == nullptr || current_->bytes_ < bytes) return nullptr;
        return std::exchange(current_->block_, nullptr);
    }

private:
    static inline thread_local Reservation* current_ = nullptr;

    void* block_;
    size_t bytes_;
    Reservation* outer_;
};

template <class T>
struct Allocator {
    using value_type = T;

    Allocator() = default;
    template <class Other>
    Allocator(const Allocator<Other>&) {}

    T* allocate(size_t count) {
        // NOLINTNEXTLINE(bugprone-sizeof-expression): T may well be a pointer
        void* block = Reservation::take(count * sizeof(T));
        if (block == nullptr) std::abort();  // grown or copied without a try function
        return static_cast<T*>(block);
    }
    void deallocate(T* block, size_t) { qova_platform_free(block); }
    bool operator==(const Allocator&) const { return true; }
};

template <class T>
using Vector = std::vector<T, Allocator<T>>;

template <class T>
using List = std::list<T, Allocator<T>>;

template <class Key, class Value, class Less = std::less<Key>>
using Map = std::map<Key, Value, Less, Allocator<std::pair<const Key, Value>>>;

/// The most that a list or tree node adds to its value.
inline constexpr size_t kNodeLinkBytes = 4 * sizeof(void*);

/// Makes room for `count` elements; within it, the vector's own functions are safe to use.
template <class T>
[[nodiscard]] bool tryReserve(Vector<T>& vector, size_t count) {
    if (count <= vector.capacity()) return true;
    constexpr size_t kElementBytes = sizeof(T);  // NOLINT(bugprone-sizeof-expression)
    if (count > INT32_MAX / kElementBytes) return false;
    const size_t capacity = std::max(count, 2 * vector.capacity());
    const Reservation block(capacity * kElementBytes);
    if (block) vector.reserve(capacity);
    return count <= vector.capacity();
}

template <class T>
[[nodiscard]] bool tryResize(Vector<T>& vector, size_t count) {
    if (!tryReserve(vector, count)) return false;
    vector.resize(count);
    return true;
}

/// The new last element, or null.
template <class T, class... Arguments>
[[nodiscard]] T* tryAppend(Vector<T>& vector, Arguments&&... arguments) {
    if (vector.size() < vector.capacity()) return &vector.emplace_back(std::forward<Arguments>(arguments)...);
    // The vector doubles by itself, as only it can keep an argument alive that is one of its elements.
    const size_t capacity = std::max<size_t>(2 * vector.size(), 1);
    const Reservation block(capacity * sizeof(T));  // NOLINT(bugprone-sizeof-expression)
    return block ? &vector.emplace_back(std::forward<Arguments>(arguments)...) : nullptr;
}

template <class T, class... Arguments>
[[nodiscard]] T* tryAppend(List<T>& list, Arguments&&... arguments) {
    const Reservation node(sizeof(T) + kNodeLinkBytes);  // NOLINT(bugprone-sizeof-expression)
    return node ? &list.emplace_back(std::forward<Arguments>(arguments)...) : nullptr;
}

/// The key's value, made from the arguments unless the key was there already; or null.
template <class Key, class Value, class Less, class... Arguments>
[[nodiscard]] Value* tryEmplace(Map<Key, Value, Less>& map, const std::type_identity_t<Key>& key,
                                Arguments&&... arguments) {
    const auto place = map.lower_bound(key);
    if (place != map.end() && !map.key_comp()(key, place->first)) return &place->second;
    const Reservation node(sizeof(std::pair<const Key, Value>) + kNodeLinkBytes);
    return node ? &map.try_emplace(place, key, std::forward<Arguments>(arguments)...)->second : nullptr;
}

}  // namespace pelx
