/*
 * Builds small H.264 streams from hand-made NAL units and checks how the Annex B reader cuts them
 * into access units and which of those it marks as key. The streams reach the reader by path,
 * either as a temporary file or through a pipe that is filled while it reads. One helper opens the
 * reader, collects its units up to the end and closes it, so most checks compare whole lists.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include "annexb_reader.h"
}

namespace {

/// A NAL unit with a start code of `codeLength` bytes; `first` is the byte after the header, whose top
/// bit marks the first slice of a picture.
std::string nal(int type, char first, int codeLength = 4, size_t size = 20) {
    // A length of 4 gives the bytes 00 00 00 01 and a length of 3 gives 00 00 01. The filler holds
    // no zero, so it cannot form a start code by accident.
    std::string unit(codeLength - 1, '\0');
    unit += '\1';
    unit += static_cast<char>(0x60 | type);
    unit += first;
    unit.append(size, '\x55');
    return unit;
}

// 0x88 has its top bit set and 0x12 has not, which is all that tells a new picture from a further
// slice.
constexpr char kFirstSlice = '\x88';
constexpr char kLaterSlice = '\x12';
const std::string kSequenceSet = nal(7, '\x42');
const std::string kPictureSet = nal(8, '\x11');
const std::string kIdr = nal(5, kFirstSlice, 3, 3000);
const std::string kSlice = nal(1, kFirstSlice, 3, 900);
const std::string kSecondSlice = nal(1, kLaterSlice);
const std::string kDelimiter = nal(9, '\x10');
const std::string kSei = nal(6, '\x05');

struct Unit {
    std::string bytes;
    bool key;

    bool operator==(const Unit&) const = default;
};

std::vector<Unit> cut(const std::string& path) {
    AnnexBReader reader;
    EXPECT_EQ(annexb_open(&reader, path.c_str()), 0);
    std::vector<Unit> units;
    const char* frame = nullptr;
    int key = 0;
    // 0 ends the stream and a negative size is a failure. The break matters: a negative size cast
    // to size_t would become a huge length for the copy.
    for (int32_t size; (size = annexb_next(&reader, &frame, &key)) != 0;) {
        EXPECT_GT(size, 0);
        if (size < 0) break;
        units.push_back({{frame, static_cast<size_t>(size)}, key != 0});
    }
    annexb_close(&reader);
    return units;
}

/// A file of its own: the tests run side by side, each in a process namespace of its own, so neither
/// a fixed name nor the process id keeps two of them apart.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::string& bytes) {
        // mkstemp writes the chosen name over the X's, so the path is taken from the string only
        // after the call.
        std::string pattern = testing::TempDir() + "stream-XXXXXX";
        const int fd = mkstemp(pattern.data());
        path_ = pattern;
        std::FILE* file = fdopen(fd, "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::fclose(file);
    }
    ~TemporaryFile() { std::remove(path_.c_str()); }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

struct Case {
    const char* what;
    std::string stream;
    std::vector<Unit> units;
};

TEST(AnnexBReader, CutsTheStreamIntoItsAccessUnits) {
    // In the cut-off case, four bytes of kSlice are its 3-byte start code and the header. The byte
    // that would mark a new picture is missing, so they stay with the unit before.
    const std::vector<Case> cases = {
        {"parameter sets go with the key picture that follows",
         kSequenceSet + kPictureSet + kIdr + kSlice + kSlice,
         {{kSequenceSet + kPictureSet + kIdr, true}, {kSlice, false}, {kSlice, false}}},
        {"the later slices of a picture stay with it",
         kIdr + kSecondSlice + kSlice + kSecondSlice,
         {{kIdr + kSecondSlice, true}, {kSlice + kSecondSlice, false}}},
        {"a delimiter or SEI begins the next unit",
         kSlice + kDelimiter + kSlice + kSei + kSlice,
         {{kSlice, false}, {kDelimiter + kSlice, false}, {kSei + kSlice, false}}},
        {"bytes before the first start code are dropped",
         "garbage" + kIdr + kSlice,
         {{kIdr, true}, {kSlice, false}}},
        {"a stream cut off in a unit's head ends with the unit before",
         kIdr + kSlice.substr(0, 4),
         {{kIdr + kSlice.substr(0, 4), true}}},
        {"nothing", "", {}},
    };
    for (const Case& each : cases) {
        const TemporaryFile file(each.stream);
        EXPECT_EQ(cut(file.path()), each.units) << each.what;
    }
}

/// Standard input comes in pieces, and a start code may be split between two of them.
TEST(AnnexBReader, FindsTheSameUnitsInAStreamThatArrivesInPieces) {
    std::string stream;
    std::vector<Unit> expected;
    for (int picture = 0; picture < 50; ++picture) {
        const bool key = picture % 10 == 0;
        const std::string unit = key ? kSequenceSet + kPictureSet + kIdr : kSlice + kSecondSlice;
        stream += unit;
        expected.push_back({unit, key});
    }
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    std::thread writer([&] {
        // The pieces do not line up with the units: the first is 26 bytes long, so the second
        // start code covers bytes 26 to 29, and a write ends after byte 27.
        constexpr size_t kPiece = 7;
        for (size_t at = 0; at < stream.size(); at += kPiece) {
            ASSERT_GT(write(ends[1], stream.data() + at, std::min(kPiece, stream.size() - at)), 0);
        }
        // The reader sees the end of the stream only once the write end is closed; without this,
        // cut would keep waiting.
        close(ends[1]);
    });
    EXPECT_EQ(cut("/proc/self/fd/" + std::to_string(ends[0])), expected);
    writer.join();
    close(ends[0]);
}

TEST(AnnexBReader, RefusesAUnitLargerThanItHoldsAndInputWithoutStartCodes) {
    // The first stream holds a unit of more than ANNEXB_MAX_FRAME bytes, the second no start code
    // at all. Both must answer -1, unlike an empty stream, which simply ends with 0.
    for (const std::string& stream :
         {kIdr + std::string(ANNEXB_MAX_FRAME, '\x55') + kSlice, std::string(100, 'x')}) {
        const TemporaryFile file(stream);
        AnnexBReader reader;
        ASSERT_EQ(annexb_open(&reader, file.path().c_str()), 0);
        const char* frame = nullptr;
        int key = 0;
        EXPECT_EQ(annexb_next(&reader, &frame, &key), -1);
        annexb_close(&reader);
    }
}

}  // namespace
