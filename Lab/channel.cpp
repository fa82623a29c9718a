#include "channel.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <stdexcept>

namespace lab {
namespace {

struct Envelope {
    size_t type;
    size_t size;
};

bool readable(int socket, int timeoutMs) {
    pollfd request{socket, POLLIN, 0};
    int count = 0;
    do {
        count = poll(&request, 1, timeoutMs);
    } while (count < 0 && errno == EINTR);
    return count > 0;
}

}  // namespace

void Channel::meet(std::string_view point) {
    send(point);
    const auto theirs = receive<std::string>();
    if (theirs != point) {
        throw std::runtime_error("waited at '" + std::string(point) + "', the other at '" + theirs + "'");
    }
}

void Channel::waitForEnd() {
    char ignored = 0;
    while (readable(socket_.get(), timeoutMs_)) {
        if (recv(socket_.get(), &ignored, 1, 0) <= 0) return;
    }
    throw std::runtime_error("the other process does not end");
}

bool Channel::ready() const {
    return readable(socket_.get(), 0);
}

void Channel::write(const std::type_info& type, std::string_view bytes) {
    const Envelope envelope{type.hash_code(), bytes.size()};
    std::string message(reinterpret_cast<const char*>(&envelope), sizeof envelope);
    message += bytes;
    for (std::string_view rest = message; !rest.empty();) {
        rest.remove_prefix(checked(::send(socket_.get(), rest.data(), rest.size(), MSG_NOSIGNAL),
                                   "sending to the other process"));
    }
}

std::string Channel::read(const std::type_info& type) {
    Envelope envelope{};
    readAll(&envelope, sizeof envelope);
    std::string bytes(envelope.size, '\0');
    readAll(bytes.data(), bytes.size());
    if (envelope.type != type.hash_code()) throw std::runtime_error("the other process sent another type");
    return bytes;
}

void Channel::readAll(void* data, size_t size) {
    for (size_t done = 0; done < size;) {
        if (!readable(socket_.get(), timeoutMs_)) throw std::runtime_error("the other process stays silent");
        const ssize_t count = recv(socket_.get(), static_cast<char*>(data) + done, size - done, 0);
        if (count <= 0) throw std::runtime_error("the other process ended before it sent what was awaited");
        done += count;
    }
}

}  // namespace lab
