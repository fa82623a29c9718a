// A callback of the application and its argument, which any thread may set while the tunnel's threads call
// it: a reader gets one setting's pair whole, never one's function with another's argument.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace pelx::tunnel {

template <class Fn, class Arg = const void*>
class Registration {
public:
    struct Value {
        Fn fn;
        Arg arg;
    };

    void set(Fn callback, Arg argument) {
        // An odd version marks a setting under way: one setter at a time, and readers try again after it.
        uint32_t version = version_.load();
        for (;;) {
            version &= ~1u;
            if (version_.compare_exchange_weak(version, version + 1)) break;
            std::this_thread::yield();
        }
        fn_.store(callback);
        arg_.store(argument);
        version_.store(version + 2);
    }

    Value get() const {
        for (;;) {
            const uint32_t before = version_.load();
            if ((before & 1u) == 0) {
                const Value value{fn_.load(), arg_.load()};
                if (version_.load() == before) return value;
            }
            std::this_thread::yield();
        }
    }

    Fn function() const { return fn_.load(); }

private:
    std::atomic<uint32_t> version_{0};
    std::atomic<Fn> fn_{nullptr};
    std::atomic<Arg> arg_{nullptr};
};

}  // namespace pelx::tunnel
