// The device's answers in both forms, given at once by the request handlers or later by the send
// functions. Under the connection lock.
#pragma once

#include <cstdint>
#include <string_view>

#include "request/request.h"

namespace pelx::av {

/// The form and the serial that an answer carries.
struct AnswerTo {
    bool json;
    uint32_t serial;
};

// Each queues its answer: 0, AV_ER_MEM_INSUFF, AV_ER_EXCEED_MAX_SIZE or the queue's code. The results
// after the error go into the answer only when the error is 0.
int32_t answerToken(AVConn* conn, AnswerTo to, int32_t error, int32_t status, std::string_view token);
int32_t answerTokenDelete(AVConn* conn, AnswerTo to, int32_t error, int32_t status);
int32_t answerIdentities(AVConn* conn, AnswerTo to, int32_t error, int32_t status,
                         const AvIdentity* identities, uint32_t count);
int32_t answerAbility(AVConn* conn, AnswerTo to, int32_t error, const uint8_t* ability, uint32_t size);
/// accepted: the application took the change, so the record form carries the key's field.
int32_t answerPassword(AVConn* conn, AnswerTo to, int32_t error, bool accepted, std::string_view key);
int32_t answerJson(AVConn* conn, AnswerTo to, int32_t error, std::string_view text);
int32_t answerSetJson(AVConn* conn, int32_t error);

}  // namespace pelx::av
