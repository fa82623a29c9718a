// The stream table's size for the next RDT_Initialize, for a scope.
#pragma once

#include <cstdint>

#include "pelx/rdt.h"

namespace test {

/// The default again once it ends, so that later tests in the process get the table they expect.
class TableSize {
public:
    static constexpr uint32_t kDefault = 128;
    explicit TableSize(uint32_t size) { RDT_Set_Max_Channel_Number(size); }
    TableSize(const TableSize&) = delete;
    TableSize& operator=(const TableSize&) = delete;
    ~TableSize() { RDT_Set_Max_Channel_Number(kDefault); }
};

}  // namespace test
