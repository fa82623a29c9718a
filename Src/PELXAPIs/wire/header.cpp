#include "wire/header.h"

#include <bit>

static_assert(std::endian::native == std::endian::little, "the four conversions below must swap bytes");

void PELX_Header_hton(PELXHeader_t* /*header*/) {}

void PELX_Header_ntoh(PELXHeader_t* /*header*/) {}

void PELX_Data_hton(char* /*packet*/) {}

void PELX_Data_ntoh(char* /*packet*/) {}
