// The stress program's calls of the common services: JSON values, Base64 and digests of random texts,
// whose results are checked against each other. The workers' threads.
#include "workers.h"

#include <cstring>
#include <string>

#include "choices.h"
#include "pelx/crypto.h"
#include "pelx/json.h"

namespace stress {

namespace {

std::string orEmpty(const char* text) {
    return text != nullptr ? text : "";
}

}  // namespace

void callTheServices(World& world, Activity& activity, std::mt19937& random) {
    std::string text(static_cast<size_t>(uniform(random, 0, 200)), ' ');
    const char alphabet[] = "{}[]\":,0123456789.-eE truefalsn\\u\x01\xff";
    for (char& c : text) c = alphabet[uniform(random, 0, sizeof alphabet - 2)];
    if (chance(random, 0.3)) text = R"({"a":[1,2,{"b":"c"}],"d":true,"e":-1.5e3})";
    const Timed call(activity, "the JSON and crypto calls", kQuick);
    QOVAJsonObject* parsed = nullptr;
    if (QOVA_Json_Obj_Create_From_String(orNull(random, text.c_str()), orNull(random, &parsed)) == 0 &&
        parsed != nullptr) {
        QOVAJsonObject* clone = nullptr;
        int32_t equal = 0;
        if (QOVA_Json_Obj_Clone_Obj(parsed, &clone) == 0) {
            QOVA_Json_Obj_Equal(parsed, clone, &equal);
            // A number that is not a number is unequal even to itself, so the texts decide.
            const std::string shown = orEmpty(QOVA_Json_Obj_To_String(parsed));
            if (equal == 0 && shown != orEmpty(QOVA_Json_Obj_To_String(clone))) {
                world.wrong("a JSON value differs from its clone: " + shown);
            }
            // A value that no parent takes stays the caller's.
            QOVAJsonObject* seven = QOVA_Json_Obj_New_Int(7);
            if (QOVA_Json_Obj_Array_Insert(clone, uniform(random, -2, 5), seven) != 0)
                QOVA_Json_Obj_Release(seven);
            QOVA_Json_Obj_Release(clone);
        }
        QOVA_Json_Obj_To_String(parsed);
        const char* key = nullptr;
        QOVA_Json_Obj_Get_Key_Name(parsed, uniform(random, -1, 4), &key);
        QOVA_Json_Obj_Release(parsed);
    }
    char* encoded = nullptr;
    if (QOVA3rdBase64Encode(text.data(), static_cast<uint32_t>(text.size()), &encoded) > 0) {
        char* decoded = nullptr;
        const int32_t size =
            QOVA3rdBase64Decode(encoded, static_cast<uint32_t>(std::strlen(encoded)), &decoded);
        if (size != static_cast<int32_t>(text.size()) ||
            std::memcmp(decoded, text.data(), text.size()) != 0) {
            world.wrong("Base64 does not give back what it encoded");
        }
        qova_platform_free(decoded);
    }
    qova_platform_free(encoded);
    uint8_t digest[32];
    QOVA3rdSHA256(text.data(), static_cast<uint32_t>(text.size()), orNull(random, digest),
                  static_cast<uint32_t>(uniform(random, 0, 32)));
    world.calls.fetch_add(1, std::memory_order_relaxed);
    pause(random, 20);
}

}  // namespace stress
