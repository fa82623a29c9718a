// Tests wait for what they expect, not for a fixed time.
#pragma once

#include <chrono>
#include <thread>

namespace test {

using namespace std::chrono_literals;

/// Long enough for a loaded machine under a sanitizer. Only a failing test waits it out.
inline constexpr std::chrono::milliseconds kPatience = 20s;

/// Whether the condition came to hold.
template <class Condition>
[[nodiscard]] bool eventually(Condition holds, std::chrono::milliseconds patience = kPatience) {
    const auto end = std::chrono::steady_clock::now() + patience;
    while (!holds()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

/// Whether the condition came to hold before what `progress` reads stood still for the patience: work that
/// moves on is waited for however long a loaded machine takes, and only work that stalls fails.
template <class Condition, class Progress>
[[nodiscard]] bool whileProgressing(Condition holds, Progress progress,
                                    std::chrono::milliseconds patience = kPatience) {
    auto last = progress();
    auto end = std::chrono::steady_clock::now() + patience;
    while (!holds()) {
        if (auto now = progress(); now != last) {
            last = now;
            end = std::chrono::steady_clock::now() + patience;
        } else if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

}  // namespace test
