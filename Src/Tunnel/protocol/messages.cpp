// Building and parsing the tunnel's messages. Any thread, no lock.
#include "protocol/messages.h"

#include <ctime>

#include "qova_platform.h"

namespace pelx::tunnel {
namespace {

constexpr uint16_t kRandomIdModulus = 65535;

}  // namespace

bool buildMessage(Message& message, uint8_t type, uint8_t channel, Bytes body) {
    if (body.size() > kMaxBody) return false;
    const P2PTunnel_Header header{type, channel, static_cast<uint16_t>(body.size())};
    ByteWriter writer(mutableBytesAt(message.bytes, sizeof(message.bytes)));
    writer.write(header);
    writer.append(body);
    message.size = writer.size();
    return writer.ok();
}

P2PTunnel_Header parseHeader(Bytes bytes) {
    return ByteReader(bytes).read<P2PTunnel_Header>();
}

uint16_t newRandomId() {
    const uint32_t mixed = static_cast<uint32_t>(time(nullptr)) + static_cast<uint32_t>(qova_platform_rand());
    // The low 16 bits modulo 65535, as peers draw them, with 0 moved out of the way.
    const uint16_t id = static_cast<uint16_t>(static_cast<uint16_t>(mixed) % kRandomIdModulus);
    return id == 0 ? 1 : id;
}

std::optional<LoginAuth> parseLoginAuth(Bytes body) {
    ByteReader reader(body);
    const int32_t version = reader.read<int32_t>();
    const int32_t length = reader.read<int32_t>();
    if (!reader.ok() || length < 0 || static_cast<size_t>(length) > kMaxAuthData ||
        static_cast<size_t>(length) != reader.remaining()) {
        return std::nullopt;
    }
    return LoginAuth{version, reader.take(static_cast<size_t>(length))};
}

}  // namespace pelx::tunnel
