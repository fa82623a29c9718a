// The typed-array readers under each way that a runtime may describe a view, with a runtime of our own that
// has only the three calls they use: Node counts elements and points at the first one, other runtimes
// count bytes or point at the buffer's start.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <ostream>
#include <string>

#include "convert.h"

namespace {

struct Rule {
    const char* name;
    bool lengthInBytes;
    bool dataAtBufferStart;
};

void PrintTo(const Rule& rule, std::ostream* out) {
    *out << rule.name;
}

Rule gRule{};

/// A value of the runtime: an array buffer (no type) or a view of one.
struct FakeValue {
    bool isView = false;
    napi_typedarray_type type = napi_int8_array;
    size_t elements = 0;
    napi_value buffer = nullptr;
    uint8_t* start = nullptr;
    size_t offset = 0;
};

std::deque<FakeValue> gValues;
std::deque<std::unique_ptr<uint8_t[]>> gStorage;

size_t elementBytes(napi_typedarray_type type) {
    switch (type) {
        case napi_int16_array:
        case napi_uint16_array:
            return 2;
        case napi_int32_array:
        case napi_uint32_array:
        case napi_float32_array:
            return 4;
        case napi_float64_array:
        case napi_bigint64_array:
        case napi_biguint64_array:
            return 8;
        default:
            return 1;
    }
}

FakeValue& valueOf(napi_value value) {
    return *reinterpret_cast<FakeValue*>(value);
}

napi_value make(const FakeValue& value) {
    gValues.push_back(value);
    return reinterpret_cast<napi_value>(&gValues.back());
}

napi_env fakeEnv() {
    return reinterpret_cast<napi_env>(&gRule);
}

}  // namespace

extern "C" {

napi_status napi_create_arraybuffer(napi_env, size_t byte_length, void** data, napi_value* result) {
    gStorage.push_back(std::make_unique<uint8_t[]>(byte_length));
    FakeValue buffer;
    buffer.start = gStorage.back().get();
    *data = buffer.start;
    *result = make(buffer);
    return napi_ok;
}

napi_status napi_create_typedarray(napi_env, napi_typedarray_type type, size_t length, napi_value arraybuffer,
                                   size_t byte_offset, napi_value* result) {
    *result = make({true, type, length, arraybuffer, valueOf(arraybuffer).start, byte_offset});
    return napi_ok;
}

napi_status napi_get_typedarray_info(napi_env, napi_value typedarray, napi_typedarray_type* type,
                                     size_t* length, void** data, napi_value* arraybuffer,
                                     size_t* byte_offset) {
    const FakeValue& view = valueOf(typedarray);
    if (!view.isView) return 1;
    *type = view.type;
    *length = gRule.lengthInBytes ? view.elements * elementBytes(view.type) : view.elements;
    *data = gRule.dataAtBufferStart ? view.start : view.start + view.offset;
    *arraybuffer = view.buffer;
    *byte_offset = view.offset;
    return napi_ok;
}
}

namespace {

using namespace pelx::napi;

class TypedArrayRule : public testing::TestWithParam<Rule> {
protected:
    void SetUp() override {
        gRule = GetParam();
        LearnTypedArrayRule(fakeEnv());
    }

    /// A view of `elements` of `type` that starts `offset` bytes into a buffer of its own.
    napi_value view(napi_typedarray_type type, size_t elements, size_t offset, uint8_t*& start) {
        void* data = nullptr;
        napi_value buffer = nullptr;
        napi_create_arraybuffer(fakeEnv(), offset + elements * elementBytes(type) + 16, &data, &buffer);
        start = static_cast<uint8_t*>(data);
        napi_value result = nullptr;
        napi_create_typedarray(fakeEnv(), type, elements, buffer, offset, &result);
        return result;
    }
};

TEST_P(TypedArrayRule, EachReaderHandsTheLibraryTheViewsFirstElementAndItsElementCount) {
    Scope scope(fakeEnv());
    uint8_t* start = nullptr;
    const View<uint32_t> indices = GetUint32Data(scope, view(napi_uint32_array, 4, 16, start));
    EXPECT_EQ(indices.count, 4u);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(indices.data), start + 16);
    const View<int32_t> flags = GetInt32Data(scope, view(napi_int32_array, 3, 8, start));
    EXPECT_EQ(flags.count, 3u);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(flags.data), start + 8);
    const View<uint8_t> bytes = GetData(scope, view(napi_uint8_array, 8, 16, start));
    EXPECT_EQ(bytes.count, 8u);
    EXPECT_EQ(bytes.data, start + 16);
}

INSTANTIATE_TEST_SUITE_P(Runtimes, TypedArrayRule,
                         testing::Values(Rule{"ElementsFromTheFirstElement", false, false},
                                         Rule{"BytesFromTheFirstElement", true, false},
                                         Rule{"ElementsFromTheBuffersStart", false, true},
                                         Rule{"BytesFromTheBuffersStart", true, true}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
