#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "qova_log.h"

namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::EndsWith;
using testing::IsEmpty;
using testing::MatchesRegex;
using Texts = std::vector<std::string>;

// Nothing in the library writes to this module.
constexpr LogModule kModule = MODULE_ORVILA;

/// One numbered line stays below this limit, and two pass it.
constexpr int32_t kTwoLines = 200;

Texts gHeard;

void hear(const char* domain, logLevel_t level, const char* line) {
    gHeard.push_back(std::string(domain) + std::to_string(level) + line);
}

Texts linesOf(const char* path) {
    std::ifstream file(path);
    Texts lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
}

void say(logLevel_t level, const char* text) {
    QOVA_LOG_MSG(kModule, "Test", level, "%s", text);
}

void logNumbers(int first, int last) {
    for (int number = first; number <= last; ++number)
        QOVA_LOG_MSG(kModule, "Test", LEVEL_INFO, "%100d", number);
}

std::vector<int> numbersIn(const char* path) {
    std::vector<int> numbers;
    for (const std::string& line : linesOf(path)) numbers.push_back(std::stoi(line.substr(line.rfind(' '))));
    return numbers;
}

std::set<std::string> files() {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(".")) names.insert(entry.path().filename());
    return names;
}

int32_t configure(const char* path, logLevel_t level, int32_t size = 0, int32_t count = 0) {
    const LogAttr attributes{path, level, size, count};
    return QOVA_LOG_SetAttr(kModule, &attributes);
}

class Log : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directory("logs");
        fs::current_path("logs");
        gHeard.clear();
    }

    void TearDown() override {
        QOVA_LOG_SetCallback(nullptr);
        fs::current_path("..");
        fs::remove_all("logs");
    }
};

TEST_F(Log, AModuleWithoutAttributesWritesDebugLinesToItsOwnFile) {
    QOVA_LOG_MSG(MODULE_QOVARTC, "Test", LEVEL_VERBOSE, "dropped");
    EXPECT_THAT(files(), IsEmpty());
    QOVA_LOG_MSG(MODULE_QOVARTC, "Test", LEVEL_DEBUG, "kept %d", 1);
    EXPECT_THAT(
        linesOf("log_qovartc.txt"),
        ElementsAre(MatchesRegex(R"(\[..-..-.. ..:..:..\.[0-9]{6}\]\[D\]\[[0-9A-F]+\]\[Test\] kept 1)")));
}

TEST_F(Log, RefusedAttributesChangeNothing) {
    ASSERT_EQ(configure("log", LEVEL_WARNING), 0);
    EXPECT_EQ(configure("other", logLevel_t{6}), -1002);
    EXPECT_EQ(configure("other", LEVEL_VERBOSE, -1, 0), -1002);
    EXPECT_EQ(configure("other", LEVEL_VERBOSE, 0, -1), -1002);
    EXPECT_EQ(QOVA_LOG_SetAttr(kModule, nullptr), -1002);

    say(LEVEL_INFO, "dropped");
    say(LEVEL_ERROR, "failed");
    EXPECT_THAT(linesOf("log"), ElementsAre(MatchesRegex(R"(.*\[E\].* failed)")));
}

TEST_F(Log, ACallbackTakesThePlaceOfTheFileAndMayLogItself) {
    configure("log", LEVEL_INFO);
    QOVA_LOG_SetCallback([](const char* domain, logLevel_t level, const char* line) {
        if (level == LEVEL_WARNING) say(LEVEL_INFO, "inner");
        hear(domain, level, line);
    });
    say(LEVEL_WARNING, "outer");
    EXPECT_THAT(gHeard, ElementsAre(MatchesRegex("Test2.* inner\n"), MatchesRegex("Test3.* outer\n")));
    EXPECT_THAT(files(), IsEmpty());

    QOVA_LOG_SetCallback(nullptr);
    say(LEVEL_INFO, "back");
    EXPECT_THAT(linesOf("log"), ElementsAre(EndsWith(" back")));
}

TEST_F(Log, ANullPathStopsTheFileButNotTheCallback) {
    configure(nullptr, LEVEL_INFO);
    QOVA_LOG_Deinit(kModule);
    say(LEVEL_INFO, "nowhere");
    EXPECT_THAT(files(), IsEmpty());

    QOVA_LOG_SetCallback(hear);
    say(LEVEL_DEBUG, "dropped");
    say(LEVEL_INFO, "heard");
    EXPECT_THAT(gHeard, ElementsAre(EndsWith(" heard\n")));
}

TEST_F(Log, ALongMessageIsCutAndStillEndsItsLine) {
    configure("log", LEVEL_INFO);
    QOVA_LOG_MSG(kModule, std::string(100, 'd').c_str(), LEVEL_INFO, "%s", std::string(3000, 'x').c_str());
    say(LEVEL_INFO, "next");
    EXPECT_THAT(linesOf("log"), ElementsAre(EndsWith("d " + std::string(2047, 'x')), EndsWith(" next")));
}

TEST_F(Log, ALineWithoutAFileIsDroppedLeavesErrnoAndTheNextTriesAgain) {
    configure("later/log", LEVEL_INFO);
    errno = EPIPE;
    logNumbers(1, 1);
    EXPECT_EQ(errno, EPIPE);

    fs::create_directory("later");
    logNumbers(2, 2);
    EXPECT_THAT(numbersIn("later/log"), ElementsAre(2));
}

TEST_F(Log, TheFileIsClosedOnExecAndByDeinit) {
    configure("log", LEVEL_INFO);
    const int nextDescriptor = open("/dev/null", O_RDONLY);
    close(nextDescriptor);
    say(LEVEL_INFO, "opens the file");
    EXPECT_EQ(fcntl(nextDescriptor, F_GETFD), FD_CLOEXEC);
    QOVA_LOG_Deinit(kModule);
    EXPECT_EQ(fcntl(nextDescriptor, F_GETFD), -1);
}

TEST_F(Log, RotationKeepsTheNewestFilesWithTheOldestFirst) {
    const struct {
        int32_t count;
        std::vector<std::vector<int>> contents;
    } cases[] = {
        {0, {{1, 2}, {3, 4}, {5, 6}, {7}}},
        {1, {{7}}},
        {2, {{5, 6}, {7}}},
        {3, {{3, 4}, {5, 6}, {7}}},
    };
    for (const auto& [count, expected] : cases) {
        configure("log", LEVEL_INFO, kTwoLines, count);
        logNumbers(1, 7);
        std::vector<std::vector<int>> contents;
        for (const std::string& name : files()) {
            contents.push_back(numbersIn(name.c_str()));
            fs::remove(name);
        }
        EXPECT_EQ(contents, expected) << "with a count of " << count;
    }
}

TEST_F(Log, AFileExactlyAtItsLimitTakesOneMoreLine) {
    std::ofstream("log") << std::string(kTwoLines - 2, ' ') << "0\n";
    configure("log", LEVEL_INFO, kTwoLines);
    logNumbers(1, 2);
    EXPECT_THAT(numbersIn("log"), ElementsAre(0, 1));
    EXPECT_THAT(numbersIn("log.1"), ElementsAre(2));
}

TEST_F(Log, ANewRunRotatesPastFullFilesAndAppendsToTheNext) {
    configure("log", LEVEL_INFO, kTwoLines);
    logNumbers(1, 5);
    QOVA_LOG_Deinit(kModule);
    logNumbers(6, 6);
    EXPECT_THAT(files(), ElementsAre("log", "log.1", "log.2"));
    EXPECT_THAT(numbersIn("log.2"), ElementsAre(5, 6));
}

TEST_F(Log, SettingAPathLogsEverythingIntoTwoFiles) {
    ASSERT_EQ(QOVA_LOG_SetPath(kModule, "unlimited", -5), 0);
    logNumbers(1, 7);
    ASSERT_EQ(QOVA_LOG_SetPath(kModule, "log", kTwoLines), 0);
    logNumbers(1, 7);
    say(LEVEL_VERBOSE, "8");
    EXPECT_THAT(files(), ElementsAre("log", "log.1", "unlimited"));
    EXPECT_THAT(numbersIn("log.1"), ElementsAre(7, 8));
}

TEST_F(Log, RotationWaitsWhileTheOldestFileCannotBeRemoved) {
    configure("log", LEVEL_INFO, kTwoLines, 2);
    logNumbers(1, 4);
    fs::remove("log");
    fs::create_directories("log/obstacle");
    logNumbers(5, 6);
    EXPECT_THAT(numbersIn("log.1"), ElementsAre(3, 4, 5, 6));

    fs::remove_all("log");
    logNumbers(7, 7);
    EXPECT_THAT(numbersIn("log"), ElementsAre(3, 4, 5, 6));
    EXPECT_THAT(numbersIn("log.1"), ElementsAre(7));
}

TEST_F(Log, ARotationThatIsStuckHalfWayCostsNoFurtherFile) {
    configure("log", LEVEL_INFO, kTwoLines, 3);
    logNumbers(1, 6);
    // A mount point cannot be renamed, not even by root.
    ASSERT_EQ(mount("log.2", "log.2", nullptr, MS_BIND, nullptr), 0);
    logNumbers(7, 8);
    ASSERT_EQ(umount("log.2"), 0);

    logNumbers(9, 9);
    EXPECT_THAT(numbersIn("log"), ElementsAre(3, 4));
    EXPECT_THAT(numbersIn("log.1"), ElementsAre(5, 6, 7, 8));
    EXPECT_THAT(numbersIn("log.2"), ElementsAre(9));
}

TEST_F(Log, NoLineIsLostOrTornWhileAnotherThreadEndsTheLog) {
    constexpr int kWriters = 4;
    constexpr int kLinesEach = 500;
    configure("log", LEVEL_INFO);

    std::atomic<int> running{kWriters};
    std::vector<std::thread> writers;
    for (int writer = 0; writer < kWriters; ++writer) {
        writers.emplace_back([&running, writer] {
            logNumbers(writer * kLinesEach, (writer + 1) * kLinesEach - 1);
            --running;
        });
    }
    for (; running > 0; std::this_thread::yield()) QOVA_LOG_Deinit(kModule);
    for (std::thread& writer : writers) writer.join();

    const std::vector<int> numbers = numbersIn("log");
    EXPECT_EQ(numbers.size(), kWriters * kLinesEach);
    EXPECT_EQ(std::set(numbers.begin(), numbers.end()).size(), numbers.size());
}

}  // namespace
