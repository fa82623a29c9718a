// IPv4 socket addresses as the system calls and the callbacks want them.
#pragma once

#include <netinet/in.h>

#include <charconv>
#include <cstring>

namespace pelx {

inline sockaddr* generic(sockaddr_in& address) {
    return reinterpret_cast<sockaddr*>(&address);
}

inline const sockaddr* generic(const sockaddr_in& address) {
    return reinterpret_cast<const sockaddr*>(&address);
}

/// False leaves the reason in errno.
inline bool readLocalAddress(int socket, sockaddr_in& address) {
    socklen_t size = sizeof(address);
    return getsockname(socket, generic(address), &size) == 0;
}

/// The dotted text of an address. It is made for every datagram, and inet_ntop goes through sprintf.
class DottedText {
public:
    explicit DottedText(const sockaddr_in& address) {
        uint8_t octets[4];
        std::memcpy(octets, &address.sin_addr, sizeof(octets));
        char* end = text_;
        for (const uint8_t octet : octets) {
            end = std::to_chars(end, end + 3, octet).ptr;
            *end++ = '.';
        }
        end[-1] = '\0';
    }

    const char* get() const { return text_; }

private:
    char text_[INET_ADDRSTRLEN];
};

}  // namespace pelx
