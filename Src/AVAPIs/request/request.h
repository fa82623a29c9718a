// The exchange of one request between a client and its device: the client's records, which its call keeps
// on its stack while it waits, the writers of the requests, the handlers of requests and answers that the
// inner-IO dispatch calls, and the queueing of answers. The application's threads and the read thread,
// under the connection lock.
#pragma once

#include <cstdint>

#include "connection/av_conn.h"
#include "pelx/av.h"
#include "pelx/export.h"
#include "request/records.h"

/// One request that waits for its answer, on its caller's stack; the answer's handler fills it.
struct RequestItem {
    bool acked;
    uint8_t* buf;  ///< the caller's record, written by the answer's handler
    int32_t error_code;
    uint32_t request_serial;
    uint32_t op_code;  ///< only an answer to this op completes it
};

// The caller's records: what a request says and, marked out, where its answer's results go. The answer's
// handler writes nothing past the sizes that a record states.

struct RequestToken {
    char identity[kTokenFieldSize];
    char identity_description[kTokenFieldSize];
    char* token;               ///< out, token_buff_size bytes
    uint32_t token_buff_size;  ///< in: the buffer's size; out: the token's with its terminator
    int32_t* status_code;      ///< out
};

struct RequestDeleteToken {
    char identity[kTokenFieldSize];
    int32_t* status_code;  ///< out
};

struct RequestIdentity {
    AvIdentity** identities;   ///< out, allocated
    uint32_t* identity_count;  ///< out
    int32_t* status_code;      ///< out
};

struct RequestAbility {
    int32_t ability_size;  ///< out
    uint8_t* ability;      ///< out, allocated
};

inline constexpr uint32_t kPasswordFieldSize = kPasswordTextMax + 1;

struct RequestChangePassword {
    char account[kPasswordFieldSize];
    char old_password[kPasswordFieldSize];
    char new_password[kPasswordFieldSize];
    char* new_pelx_authkey;  ///< out, new_pelx_authkey_buff_size bytes
    uint32_t new_pelx_authkey_buff_size;
    uint32_t* new_pelx_authkey_actual_length;  ///< out
};

struct SendJsonRequestData {
    int32_t json_request_size;  ///< the text's length and its terminator
    const char* json_request;
    int32_t json_response_size;  ///< out, with the terminator
    char* json_response;         ///< out, allocated
};

/// The flag of every request and answer: an inner IO frame.
inline constexpr uint8_t kRequestFlags = OPCODE_AV_IOCTRL_INNER;

PELX_BEGIN_EXPORTS

/// Sends one request and waits for its answer (see the public request calls for the results). buf is the
/// record of the op; buf_size is not used.
int32_t avSendRequest(AVConn* conn, uint32_t op_code, uint8_t* buf, int32_t buf_size, uint32_t timeout_sec);

/// Queues an answer as one inner IO frame of that type: 0 or the queue's code.
int32_t avPutRequestAckToIOFrameFifo(AVInfo_t* info, uint32_t ioType, const char* data, int32_t data_size);

/// The serial of the next request, and the next after it.
uint32_t _getRequestSerial(AVInfo_t* info);
/// True when the peer reads and writes the JSON form.
bool _is_remote_support_json_request(const AVConn* conn);
/// The member "Serial" of a JSON-form message: 0, AV_ER_INVALID_ARG, or the JSON reader's code.
int32_t _get_request_serial(const AVConn* conn, const QOVAJsonObject* object, uint32_t* serial);
/// The wrap-around order of two serials: 0 equal, 1 when a is the later, -1 when b is.
int32_t compareRequestSerial(uint32_t a, uint32_t b);

// The writers of the requests, in the form that the peer reads: 0, AV_ER_INVALID_ARG for a missing
// argument or AV_ER_MEM_INSUFF. The data is new and the caller's.
int32_t _gen_token_request(AVConn* conn, uint32_t serial, const RequestToken* record, char** data,
                           uint32_t* size);
int32_t _gen_token_delete_request(AVConn* conn, uint32_t serial, const RequestDeleteToken* record,
                                  char** data, uint32_t* size);
int32_t _gen_identity_array_request(AVConn* conn, uint32_t serial, char** data, uint32_t* size);
int32_t _gen_ability_request(AVConn* conn, uint32_t serial, char** data, uint32_t* size);
int32_t _gen_change_password_request(AVConn* conn, uint32_t serial, const RequestChangePassword* record,
                                     char** data, uint32_t* size);
int32_t _gen_json_request(AVConn* conn, uint32_t serial, const SendJsonRequestData* record, char** data,
                          uint32_t* size);

// The same, one form each: the JSON form carries the serial, the record form none. Each logs its kind
// and size.
int32_t _gen_token_request_json_data(AVInfo_t* info, uint32_t serial, const RequestToken* record, char** data,
                                     uint32_t* data_size);
int32_t _gen_token_request_data(AVInfo_t* info, const RequestToken* record, char** data, uint32_t* data_size);
int32_t _gen_token_delete_request_json_data(AVInfo_t* info, uint32_t serial, const RequestDeleteToken* record,
                                            char** data, uint32_t* data_size);
int32_t _gen_token_delete_request_data(AVInfo_t* info, const RequestDeleteToken* record, char** data,
                                       uint32_t* data_size);
int32_t _gen_identity_array_request_json_data(AVInfo_t* info, uint32_t serial, char** data,
                                              uint32_t* data_size);
int32_t _gen_identity_array_request_data(AVInfo_t* info, char** data, uint32_t* data_size);
int32_t _gen_ability_request_json_data(AVInfo_t* info, uint32_t serial, char** data, uint32_t* data_size);
int32_t _gen_ability_request_data(AVInfo_t* info, char** data, uint32_t* data_size);
int32_t _gen_change_password_request_json_data(AVInfo_t* info, uint32_t serial,
                                               const RequestChangePassword* record, char** data,
                                               uint32_t* data_size);
int32_t _gen_change_password_request_data(AVInfo_t* info, const RequestChangePassword* record, char** data,
                                          uint32_t* data_size);
int32_t _gen_json_request_json_data(AVInfo_t* info, uint32_t serial, const SendJsonRequestData* record,
                                    char** data, uint32_t* data_size);
int32_t _gen_json_request_data(AVInfo_t* info, const SendJsonRequestData* record, char** data,
                               uint32_t* data_size);

/// The inner-IO dispatch's way in for types 38 to 57: body is the frame's data behind its type, exactly
/// size bytes; a record shorter than its fixed part is dropped.
int32_t _doRequestInnerIO(AVConn* conn, uint32_t ioType, const uint8_t* body, uint32_t size);

// The device's handlers of the requests.
int32_t _handle_token_request(AVConn* conn, const uint8_t* body, uint32_t size);
int32_t _handle_token_delete_request(AVConn* conn, const uint8_t* body, uint32_t size);
int32_t _handle_identity_array_request(AVConn* conn, const uint8_t* body, uint32_t size);
int32_t _handle_ability_request(AVConn* conn, const uint8_t* body, uint32_t size);
int32_t _handle_change_password_request(AVConn* conn, const uint8_t* body, uint32_t size);
int32_t _gen_set_json_request_ack(AVConn* conn, const uint8_t* body, uint32_t size);
int32_t _handle_json_request(AVConn* conn, const uint8_t* body, uint32_t size);

// The client's handlers of the answers.
int32_t _handle_token_request_ack(AVConn* conn, const uint8_t* body, uint32_t size);
int32_t _handle_token_delete_request_ack(AVConn* conn, const uint8_t* body, uint32_t size);
int32_t _handle_identity_array_request_ack(AVConn* conn, const uint8_t* body, uint32_t size);
int32_t _handle_ability_request_ack(AVConn* conn, const uint8_t* body, uint32_t size);
int32_t _handle_change_password_request_ack(AVConn* conn, const uint8_t* body, uint32_t size);
int32_t _handle_json_request_ack(AVConn* conn, const uint8_t* body, uint32_t size);

// The deferred answers of a device, one per form: 0, AV_ER_INVALID_ARG, AV_ER_NOT_INITIALIZED,
// AV_ER_EXCEED_MAX_SIZE or the queue's code.
int32_t HandleServSendIdentityArrayJsonData(IVemroAV* av, const AvIdentity* identities, uint32_t count,
                                            int32_t status_code);
int32_t HandleServSendIdentityArray(IVemroAV* av, const AvIdentity* identities, uint32_t count,
                                    int32_t status_code);
int32_t HandleServerSendAbilityJsonData(IVemroAV* av, const uint8_t* ability, uint32_t size);
int32_t HandleServerSendAbility(IVemroAV* av, const uint8_t* ability, uint32_t size);
int32_t HandleJsonSendJsonResponse(IVemroAV* av, const char* json);
int32_t HandleJsonSendResponse(IVemroAV* av, const char* json);

/// A new authentication key of key_length characters and a terminator, from the cryptographic generator.
/// False when it has no randomness to give.
bool GenerateKey(char* key, uint32_t key_length);

PELX_END_EXPORTS
