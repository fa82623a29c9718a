#include "socket_writer.h"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>

namespace pelx {
namespace {

int sendBytes(BIO* bio, const char* data, int size) {
    const int32_t fd = *static_cast<const int32_t*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
    if (sent < 0 && (errno == EAGAIN || errno == EINTR)) BIO_set_retry_write(bio);
    return static_cast<int>(sent);
}

long control(BIO*, int command, long, void*) {
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

/// Made at the first need, so that a lack of memory is not for ever, and kept as long as the process.
const BIO_METHOD* writerMethod() {
    static std::atomic<BIO_METHOD*> shared{nullptr};
    BIO_METHOD* existing = shared.load();
    if (existing != nullptr) return existing;

    BioMethodHandle method(BIO_meth_new(BIO_TYPE_SOURCE_SINK, "socket writer"));
    if (!method) return nullptr;
    BIO_meth_set_write(method.get(), sendBytes);
    BIO_meth_set_ctrl(method.get(), control);
    return shared.compare_exchange_strong(existing, method.get()) ? method.release() : existing;
}

}  // namespace

BioHandle newSocketWriter(int32_t* fd) {
    const BIO_METHOD* method = writerMethod();
    BioHandle writer(method != nullptr ? BIO_new(method) : nullptr);
    if (!writer) return nullptr;
    BIO_set_data(writer.get(), fd);
    BIO_set_init(writer.get(), 1);
    return writer;
}

}  // namespace pelx
