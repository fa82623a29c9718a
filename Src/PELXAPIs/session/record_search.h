// The searches that the session table and the half-open table share. The caller holds gSessionLock.
#pragma once

#include <algorithm>

#include "session/session_table.h"

namespace pelx {

template <class Record, class Test>
Record* firstRecord(std::span<Record> table, Test matches) {
    const auto found = std::find_if(table.begin(), table.end(), matches);
    return found != table.end() ? &*found : nullptr;
}

template <class Record>
Record* firstFreeRecord(std::span<Record> table) {
    return firstRecord(table, [](const Record& record) { return record.bFlag == kSlotFree; });
}

/// This runs for every data packet. It reads one word of each record that it passes, and as slots are taken
/// from the bottom it passes few. Trying the last hit first would be wrong: short IDs can collide.
template <class Record>
Record* recordWithRandomId(std::span<Record> table, const ClientRandomID& id, SEARCH_SESSION_TYPE type) {
    if (id.nRandomID == 0) return nullptr;
    const SlotState state = type == SEARCH_ON_CONNECTING ? kSlotConnecting : kSlotConnected;
    return firstRecord(table, [&](const Record& record) {
        return record.sClientRandomID.nRandomID == id.nRandomID &&
               RandomIDCompare(record.sClientRandomID, id) &&
               (type == SEARCH_NO_STATE || record.bFlag == state);
    });
}

}  // namespace pelx
