// The typed-array readers under each way that a runtime may describe a view, with a runtime of our own that
// has only the calls they and the module's loading use: Node counts elements and points at the first one,
// other runtimes count bytes or point at the buffer's start.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <ostream>
#include <string>

#include "convert.h"
#include "method.h"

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

/// How the runtime meets the request for a view: it makes it, refuses it, or throws.
enum class Views { Made, Refused, Thrown };
Views gViews = Views::Made;

const char* nameOf(Views views) {
    return views == Views::Made ? "Made" : views == Views::Refused ? "Refused" : "Thrown";
}

void PrintTo(Views views, std::ostream* out) {
    *out << nameOf(views);
}
bool gExceptionPending = false;
napi_module* gModule = nullptr;
/// The methods that the module's loading defined.
size_t gMethods = 0;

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
    if (gViews != Views::Made) {
        gExceptionPending = gViews == Views::Thrown;
        return 1;
    }
    *result = make({true, type, length, arraybuffer, valueOf(arraybuffer).start, byte_offset});
    return napi_ok;
}

napi_status napi_is_exception_pending(napi_env, bool* result) {
    *result = gExceptionPending;
    return napi_ok;
}

napi_status napi_get_and_clear_last_exception(napi_env, napi_value* result) {
    gExceptionPending = false;
    *result = nullptr;
    return napi_ok;
}

void napi_module_register(napi_module* mod) {
    gModule = mod;
}

/// As the runtimes do, no property is defined while an exception is pending.
napi_status napi_define_properties(napi_env, napi_value, size_t property_count,
                                   const napi_property_descriptor*) {
    if (gExceptionPending) return 1;
    gMethods = property_count;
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

    /// Leaves the readers as a process that has learnt nothing has them, which the probe tests begin from.
    void TearDown() override {
        gRule = {"Platform", true, false};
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

/// The platform's runtime, which counts bytes and points at the first element, loads the module with `views`;
/// then a view of four elements is read under the platform's rule and under Node's. Answers what went wrong.
std::string loadAndRead(Views views) {
    // The registration lives with the method table, which nothing else here draws from the archive.
    [[maybe_unused]] volatile auto withTheMethodTable = &pelx::napi::FetchArguments;
    std::string wrong;
    gRule = {"Platform", true, false};
    gViews = views;
    if (gModule == nullptr) return "the module did not register";
    napi_value exports = make({});
    gModule->nm_register_func(fakeEnv(), exports);
    if (gExceptionPending) wrong += "the load left an exception pending; ";
    if (gMethods != 107) wrong += "the load defined " + std::to_string(gMethods) + " methods; ";
    gViews = Views::Made;
    void* start = nullptr;
    napi_value buffer = nullptr;
    napi_create_arraybuffer(fakeEnv(), 64, &start, &buffer);
    napi_value fourAt16 = nullptr;
    napi_create_typedarray(fakeEnv(), napi_uint32_array, 4, buffer, 16, &fourAt16);
    Scope scope(fakeEnv());
    const View<uint32_t> platform = GetUint32Data(scope, fourAt16);
    if (platform.count != 4) wrong += "the platform's view counted " + std::to_string(platform.count) + "; ";
    if (reinterpret_cast<uint8_t*>(platform.data) != static_cast<uint8_t*>(start) + 16)
        wrong += "the platform's view did not start at its first element; ";
    gRule = {"Node", false, false};
    const View<uint32_t> node = GetUint32Data(scope, fourAt16);
    if (node.count > 4) wrong += "Node's view counted " + std::to_string(node.count) + "; ";
    return wrong;
}

class TypedArrayProbe : public testing::TestWithParam<Views> {};

// A runtime that does not make the probe's view leaves the rule unknown: the module loads all the same,
// and its readers read as the platform does, which on no runtime reaches past the view.
TEST_P(TypedArrayProbe, AModuleWhoseProbeFailsLoadsAndReadsNoFurtherThanTheView) {
    const Views views = GetParam();
    // A process of its own for the load, forked rather than run anew, which an emulator could not do; the
    // rule tests leave the readers as nothing had been learnt.
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            const std::string wrong = loadAndRead(views);
            std::fputs(wrong.c_str(), stderr);
            _exit(wrong.empty() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Runtimes, TypedArrayProbe, testing::Values(Views::Refused, Views::Thrown),
                         [](const auto& row) { return std::string(nameOf(row.param)); });

INSTANTIATE_TEST_SUITE_P(Runtimes, TypedArrayRule,
                         testing::Values(Rule{"ElementsFromTheFirstElement", false, false},
                                         Rule{"BytesFromTheFirstElement", true, false},
                                         Rule{"ElementsFromTheBuffersStart", false, true},
                                         Rule{"BytesFromTheBuffersStart", true, true}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
