// Typed messages between a process and a peer that it forked. They do not travel over the network.
#pragma once

#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>

#include "process.h"
#include "scope.h"

namespace lab {

/// One end of the conversation, for one thread at a time. A receive throws when the other side has ended,
/// sent another type or, at the parent's end, stays silent for kPatience.
class Channel {
public:
    Channel() = default;

    /// Sends a number or a plain record.
    template <class T>
    requires(!std::is_convertible_v<T, std::string_view>) void send(const T& value) {
        static_assert(std::is_trivially_copyable_v<T> && !std::is_pointer_v<T>);
        write(typeid(T), {reinterpret_cast<const char*>(&value), sizeof value});
    }

    /// Sends a text, which is received as a std::string.
    void send(std::string_view text) { write(typeid(std::string), text); }

    template <class T>
    T receive() {
        if constexpr (std::is_same_v<T, std::string>) {
            return read(typeid(T));
        } else {
            T value;
            std::memcpy(&value, read(typeid(T)).data(), sizeof value);
            return value;
        }
    }

    /// Returns once both sides have come to the point of this name.
    void meet(std::string_view point);

    /// Waits until the other side joins this one, or ends.
    void waitForEnd();

    /// Whether a receive or waitForEnd() would return at once.
    bool ready() const;

    /// Readable when ready().
    int descriptor() const { return socket_.get(); }

private:
    friend class Peer;

    pelx::Descriptor socket_;
    int timeoutMs_ = -1;

    void write(const std::type_info& type, std::string_view bytes);
    std::string read(const std::type_info& type);
    void readAll(void* data, size_t size);
};

}  // namespace lab
