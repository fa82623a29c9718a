// The AV module's process-wide state: whether it is initialised, the AV index table through which every
// public call reaches its connection, and the count of public calls in progress. Any thread.
#pragma once

#include <cstdint>

#include "connection/av_conn.h"

/// An AV index names one entry; the entry names one (SID, channel) pair and owns its connection.
using authFn = int32_t (*)(const char* account, const char* password);

bool _IsAvInitialized();
/// True when the index is out of range.
bool _isValidAvIndex(int32_t index);

int32_t _allocAVIndex(AvSecurityMode mode, AvAuthType authType, int32_t serviceType, int32_t SID,
                      uint8_t channel, const char* account, const char* password, authFn legacyAuth,
                      const char* cipherSuites, int32_t acceptEmptyPassword);
void _freeAvIndex(int32_t index);
int32_t _getAvIndex(int32_t SID, uint8_t channel);
int32_t GetAvIndexByInterface(IVemroAV* av);

int32_t _VemroAvInterfaceInnerGetReference(int32_t index, IVemroAV** av);
void _VemroAvInterfaceInnerDereference(int32_t index);
/// The form of the public calls, which also counts the call in; `name` logs its entry and exit.
int32_t _VemroAvInterfaceReference(int32_t index, IVemroAV** av, const char* name);
void _VemroAvInterfaceDereference(int32_t index, const char* name);

/// The AV code of a lower layer's code below -50000.
int32_t avErrorCodeCheck(int32_t code);
