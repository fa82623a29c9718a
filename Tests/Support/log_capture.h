// The library's log lines, for a test that expects one, or that a secret is in none.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace test {

/// While it exists, the lines of every module and thread come here instead of the files. One at a time.
class LogCapture {
public:
    LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    ~LogCapture();

    std::vector<std::string> lines() const;

    /// How many lines so far hold the text.
    int count(std::string_view text) const;
    bool contains(std::string_view text) const { return count(text) > 0; }

    /// Whether such a line came, now or within the tests' patience.
    [[nodiscard]] bool waitFor(std::string_view text) const;
};

}  // namespace test
