// The numbers that name AV messages: the op codes of the 24-byte head, which the packet protocol also
// carries in the flags of its IO packets and as inner IO types, and the packet protocol's packet types.
#pragma once

#include <cstdint>

enum _AV_OP_CODE : uint8_t {
    OPCODE_AV_LOGIN = 0,
    OPCODE_AV_LOGIN_RESP = 1,  ///< Answers a login whose head version is below 2.
    OPCODE_VIDEO_DATA = 3,
    OPCODE_AUDIO_DATA = 4,
    OPCODE_AUDIO_DATA_RESEND = 5,  ///< Resent audio as data, a request for it as control.
    OPCODE_VIDEO_DATA_RESEND = 6,
    OPCODE_VIDEO_DATA_REQUEST = 7,
    OPCODE_VIDEO_DATA_OK = 8,
    OPCODE_VIDEO_DATA_OK_ACK = 9,
    OPCODE_VIDEO_DATA_LOST = 10,
    OPCODE_VIDEO_POS_OK = 11,  ///< Never sent; nobody handles it.
    OPCODE_AV_IOCTRL_INNER = 16,
    OPCODE_AV_IOCTRL_INNER_ACK = 17,
    OPCODE_AV_RESET_BUFFER = 18,
    OPCODE_AV_RESET_BUFFER_ACK = 19,
    OPCODE_AV_LOGIN_RESP_SERVER_ABILITY = 20,
    OPCODE_AUDIO_DATA_RELIABLE = 21,
    OPCODE_AUDIO_DATA_RELIABLE_RESEND = 22,
    OPCODE_AUDIO_DATA_OK = 23,
    OPCODE_AUDIO_DATA_OK_ACK = 24,
    OPCODE_AUDIO_DATA_LOST = 25,
    OPCODE_AV_LOGIN_1 = 32,       ///< The login of a client that speaks the packet protocol.
    OPCODE_AV_LOGIN_1_RESP = 33,  ///< The answer that makes a connection speak the packet protocol.
    OPCODE_AV_RESET_BUFFER_1 = 34,
    OPCODE_AV_RESET_BUFFER_1_ACK = 35,
    OPCODE_AV_CLEAN_BUFFER = 36,
    OPCODE_AV_CLEAN_BUFFER_ACK = 37,
    OPCODE_AV_REQUEST_TOKEN = 38,
    OPCODE_AV_REQUEST_TOKEN_ACK = 39,
    OPCODE_AV_REQUEST_TOKEN_DELETE = 40,
    OPCODE_AV_REQUEST_TOKEN_DELETE_ACK = 41,
    OPCODE_AV_REQUEST_IDENTITY_ARRAY = 48,
    OPCODE_AV_REQUEST_IDENTITY_ARRAY_ACK = 49,
    OPCODE_AV_REQUEST_ABILITY = 50,
    OPCODE_AV_REQUEST_ABILITY_ACK = 51,
    OPCODE_AV_REQUEST_CHANGE_PWD = 52,
    OPCODE_AV_REQUEST_CHANGE_PWD_ACK = 53,
    OPCODE_AV_REQUEST_SET_JSON = 54,
    OPCODE_AV_REQUEST_SET_JSON_ACK = 55,
    OPCODE_AV_REQUEST_JSON = 56,
    OPCODE_AV_REQUEST_JSON_ACK = 57,
    OPCODE_AV_SET_CLIENT_MAX_BUFFER_SIZE = 64,
    OPCODE_AV_IOCTRL_USER = 112,
    OPCODE_AV_IOCTRL_USER_ACK =
        113,  ///< Frame protocol only; the packet protocol acknowledges in its own record.
    OPCODE_AV_IOCTRL_EXIT = 114,  ///< The sender gave up an IO-control message.
};
using AV_OP_CODE = _AV_OP_CODE;

/// The payLoadType of a packet-protocol datagram. 2 is not defined.
enum _AV_PACKET_TYPE : uint8_t {
    PACKET_IOCTRL = 0,        ///< Its flags byte holds an op code.
    PACKET_IOCTRL_INNER = 1,  ///< Never written: inner IO travels as type 0 with its op code.
    PACKET_AUDIO = 3,
    PACKET_AUDIO_RESEND = 4,
    PACKET_VIDEO_I = 5,
    PACKET_VIDEO_I_RESEND = 6,
    PACKET_VIDEO_P = 7,
    PACKET_VIDEO_P_RESEND = 8,
    PACKET_AVFRAME_ACK = 9,
    PACKET_STATISTIC = 10,
    PACKET_STATISTIC_ACK = 11,
    PACKET_FEC = 12,
};

/// The type byte of the 24-byte head.
enum AVPacketHeadType : uint8_t {
    kAvHeadControl = 0,  ///< Logins and answers, client requests, IO control, buffer resets.
    kAvHeadData = 1,     ///< Video and audio, resends, lost notices, the server's OK acknowledgements.
};
