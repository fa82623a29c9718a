// The bounded reader and writer through which every module parses and builds messages.
// Once a step fails all later ones fail, so a parser reads everything and asks ok() once.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>

namespace pelx {

static_assert(std::endian::native == std::endian::little, "records are copied to the wire as they are");

using Bytes = std::span<const uint8_t>;
using MutableBytes = std::span<uint8_t>;

inline Bytes bytesAt(const void* data, size_t size) {
    return {static_cast<const uint8_t*>(data), size};
}

inline MutableBytes mutableBytesAt(void* data, size_t size) {
    return {static_cast<uint8_t*>(data), size};
}

template <class Record>
Bytes bytesOf(const Record& record) {
    static_assert(std::is_trivially_copyable_v<Record> && !std::is_pointer_v<Record>);
    return bytesAt(&record, sizeof(Record));
}

/// Copies as much as fits, and says how much that was.
inline size_t copyBytes(MutableBytes to, Bytes from) {
    const size_t count = std::min(to.size(), from.size());
    if (count > 0) std::memcpy(to.data(), from.data(), count);
    return count;
}

/// The text in a fixed field, which need not be terminated.
template <size_t N>
std::string_view textOf(const char (&field)[N]) {
    return {field, strnlen(field, N)};
}

/// Fills a fixed field with the text and then zeros. A text as long as the field has no terminator.
template <size_t N>
void fillField(char (&field)[N], std::string_view text) {
    const size_t count = text.copy(field, N);
    std::memset(field + count, 0, N - count);
}

/// The same, but the text is cut so that a terminator always follows it.
template <size_t N>
void copyText(char (&field)[N], std::string_view text) {
    fillField(field, text.substr(0, N - 1));
}

class ByteReader {
public:
    explicit ByteReader(Bytes bytes) : rest_(bytes) {}

    /// The next bytes; empty when there are too few.
    Bytes take(size_t count) {
        if (!ok_ || count > rest_.size()) {
            ok_ = false;
            rest_ = {};
            return {};
        }
        const Bytes taken = rest_.first(count);
        rest_ = rest_.subspan(count);
        return taken;
    }

    /// The next record or number; zero when there are too few bytes.
    template <class Record>
    Record read() {
        return padded<Record>(take(sizeof(Record)));
    }

    /// For a record that older peers send shorter: what is missing reads as zero, and is no failure.
    template <class Record>
    Record readPadded() {
        return padded<Record>(take(std::min(sizeof(Record), rest_.size())));
    }

    void skip(size_t count) { take(count); }
    Bytes rest() const { return rest_; }
    size_t remaining() const { return rest_.size(); }
    bool ok() const { return ok_; }

private:
    template <class Record>
    static Record padded(Bytes bytes) {
        static_assert(std::is_trivially_copyable_v<Record>);
        Record record{};
        copyBytes(mutableBytesAt(&record, sizeof(Record)), bytes);
        return record;
    }

    Bytes rest_;
    bool ok_ = true;
};

class ByteWriter {
public:
    explicit ByteWriter(MutableBytes buffer) : buffer_(buffer) {}

    /// The next bytes, for the caller to fill; empty when there is no room.
    MutableBytes claim(size_t count) {
        ok_ = ok_ && count <= remaining();
        if (!ok_) return {};
        size_ += count;
        return buffer_.subspan(size_ - count, count);
    }

    void append(Bytes bytes) { copyBytes(claim(bytes.size()), bytes); }

    template <class Record>
    void write(const Record& record) {
        append(bytesOf(record));
    }

    void zeros(size_t count) {
        const MutableBytes room = claim(count);
        std::fill(room.begin(), room.end(), 0);
    }

    MutableBytes written() const { return buffer_.first(size_); }
    size_t size() const { return size_; }
    size_t remaining() const { return buffer_.size() - size_; }
    bool ok() const { return ok_; }

private:
    MutableBytes buffer_;
    size_t size_ = 0;
    bool ok_ = true;
};

}  // namespace pelx
