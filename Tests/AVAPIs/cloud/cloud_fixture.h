// What the tests of cloud recording and push share: JSON values from texts, and the module over a started
// core for the tests that end it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "owned_json.h"
#include "pelx/av.h"

namespace test {

/// A JSON value parsed from a text that the test knows to be good.
inline pelx::OwnedJson json(const std::string& text) {
    pelx::OwnedJson value;
    EXPECT_EQ(pelx::parseJson(text.c_str(), value), 0) << text;
    return value;
}

/// Everything that the library logged to files in the working directory.
inline std::string allLogFiles() {
    std::stringstream all;
    for (const auto& entry : std::filesystem::directory_iterator(".")) {
        if (entry.path().filename().string().starts_with("log_")) all << std::ifstream(entry.path()).rdbuf();
    }
    return all.str();
}

}  // namespace test
