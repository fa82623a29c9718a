// What this process holds, its threads and descriptors, so that a test can tell that a stop left nothing
// of its own behind.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

#include "Support/waiting.h"

namespace test {

/// The threads and descriptors of this process, each with what it is: a thread's name, and the device and
/// inode of what a descriptor holds, which tell it apart from anything else that took the same number later
/// and stay when a file that it holds is renamed.
struct Holdings {
    std::map<std::string, std::string> threads;
    std::map<std::string, std::string> descriptors;

    static Holdings now() { return {listed("/proc/self/task", "/comm"), listed("/proc/self/fd", "")}; }

    /// Waits until all that this process holds was already held here, whatever has ended meanwhile: the
    /// core's lookup of the masters, which a LAN session does not wait for, ends in its own time.
    testing::AssertionResult outlivedByNothing() const {
        if (eventually([&] { return newIn(now()).empty(); })) return testing::AssertionSuccess();
        const Holdings later = now();
        std::string report;
        for (const auto& [entry, what] : newIn(later)) report += " " + entry + " (" + what + ")";
        for (const auto& [entry, what] : goneFrom(later)) report += " ended " + entry + " (" + what + ")";
        return testing::AssertionFailure() << "left behind:" << report;
    }

private:
    static std::map<std::string, std::string> listed(const std::string& folder, const std::string& leaf) {
        std::map<std::string, std::string> entries;
        DIR* listing = opendir(folder.c_str());
        if (listing == nullptr) return entries;
        const std::string own = std::to_string(dirfd(listing));
        while (const dirent* entry = readdir(listing)) {
            const std::string name = entry->d_name;
            if (name == "." || name == ".." || (leaf.empty() && name == own)) continue;
            entries[name] =
                leaf.empty() ? targetOf(folder + "/" + name) : firstLineOf(folder + "/" + name + leaf);
        }
        closedir(listing);
        return entries;
    }

    static std::string targetOf(const std::string& link) {
        struct stat held {};
        if (stat(link.c_str(), &held) != 0) return {};
        char target[256] = {};
        const ssize_t size = readlink(link.c_str(), target, sizeof(target) - 1);
        return std::to_string(held.st_dev) + ":" + std::to_string(held.st_ino) + " " +
               std::string(target, static_cast<size_t>(std::max<ssize_t>(size, 0)));
    }

    static std::string firstLineOf(const std::string& path) {
        std::string line;
        if (FILE* file = std::fopen(path.c_str(), "r")) {
            char text[64] = {};
            if (std::fgets(text, sizeof(text), file) != nullptr) line = text;
            std::fclose(file);
        }
        if (!line.empty() && line.back() == '\n') line.pop_back();
        return line;
    }

    /// Prefixes the threads with "thread " and the descriptors with "fd ", for a report.
    std::map<std::string, std::string> all() const {
        std::map<std::string, std::string> entries;
        for (const auto& [tid, name] : threads) entries["thread " + tid] = name;
        for (const auto& [fd, target] : descriptors) entries["fd " + fd] = target;
        return entries;
    }

    std::map<std::string, std::string> newIn(const Holdings& later) const {
        const std::map<std::string, std::string> held = all();
        std::map<std::string, std::string> added;
        for (const auto& [entry, what] : later.all()) {
            // A thread may name itself after it was listed; a descriptor's number may be taken again.
            const auto found = held.find(entry);
            const auto identity = [](const std::string& text) { return text.substr(0, text.find(' ')); };
            const bool retaken =
                found != held.end() && entry.starts_with("fd ") && identity(found->second) != identity(what);
            if (found == held.end() || retaken) added[entry] = what;
        }
        return added;
    }

    std::map<std::string, std::string> goneFrom(const Holdings& later) const { return later.newIn(*this); }
};

}  // namespace test
