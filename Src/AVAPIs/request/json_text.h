// The JSON form of the requests: one object a message, written as compact text with its terminator, and
// read back from the bytes of an inner IO frame, which must hold that terminator. Any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "owned_json.h"

namespace pelx::av {

/// The device's fixed answers to a JSON control request.
inline constexpr char kAnswerSuccess[] = "{\"statusCode\":200,\"statusMsg\":\"SUCCESS\"}";
inline constexpr char kAnswerBadRequest[] = "{\"statusCode\":400,\"statusMsg\":\"Bad Request\"}";

/// Builds one message object member by member; a member that cannot be added fails the whole message.
class JsonMessage {
public:
    JsonMessage();
    JsonMessage& number(const char* key, int32_t value);
    JsonMessage& text(const char* key, std::string_view value);
    /// Takes the value over; an empty one fails the message.
    JsonMessage& value(const char* key, OwnedJson value);
    /// The compact text and its terminator in a new buffer: 0, or AV_ER_MEM_INSUFF.
    int32_t finish(char** data, uint32_t* size);

private:
    OwnedJson object_;
    bool ok_;
};

/// The object that a message's text holds; false (and logged without the text) when the body holds no
/// terminated text or it is not JSON.
bool parseMessage(const uint8_t* body, uint32_t size, OwnedJson& out);

/// An integer member; `fallback` when it is missing or not an integer.
int32_t numberOr(const QOVAJsonObject* object, const char* key, int32_t fallback);

/// A text member (any other value as its JSON text), or null when it is missing; borrowed from object.
const char* memberText(const QOVAJsonObject* object, const char* key);

/// A copy of the text and its terminator in the platform allocator's memory, or null.
char* copyOut(std::string_view text);

}  // namespace pelx::av
