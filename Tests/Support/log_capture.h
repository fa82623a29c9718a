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

    /// From now on only lines that hold one of the texts are kept, and those kept so far are dropped: for a
    /// test that makes the library log a line of every packet it floods, and measures what the process holds.
    void keepOnly(std::vector<std::string> texts);

    std::vector<std::string> lines() const;

    /// How many lines so far hold the text.
    int count(std::string_view text) const;
    bool contains(std::string_view text) const { return count(text) > 0; }

    /// Whether such a line came, now or within the tests' patience.
    [[nodiscard]] bool waitFor(std::string_view text) const;
};

}  // namespace test
