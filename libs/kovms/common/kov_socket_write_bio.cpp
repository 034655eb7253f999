// The write-only socket BIO without SIGPIPE (see kov_socket_write_bio.h).
#include "kov_socket_write_bio.h"

#include <sys/socket.h>

#include <climits>
#include <cstdint>
#include <mutex>

namespace {

// The descriptor number itself sits in the BIO's data pointer, so nothing is allocated per BIO and
// no destroy callback is needed.
int socket_of(BIO* bio) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))); }

int write_socket(BIO* bio, const char* data, int length) {
    // Flags left by an earlier would-block write would otherwise make a hard failure look
    // retryable.
    BIO_clear_retry_flags(bio);
    if (length <= 0)
        return 0;
    const ssize_t sent = send(socket_of(bio), data, static_cast<size_t>(length), MSG_NOSIGNAL);
    if (sent < 0) {
        // This judges errno, so it must follow send directly. With the retry flag -1 means try
        // again later; without it, a final error such as EPIPE.
        if (BIO_sock_should_retry(-1))
            BIO_set_retry_write(bio);
        return -1;
    }
    return static_cast<int>(sent);
}

long control(BIO* bio, int command, long, void* pointer) {
    switch (command) {
    // The TLS library flushes its write BIO during the handshake and takes 0 as a failure.
    case BIO_CTRL_FLUSH:  // nothing is buffered here
    case BIO_CTRL_DUP:
        return 1;
    case BIO_C_GET_FD:
        if (pointer)
            *static_cast<int*>(pointer) = socket_of(bio);
        return socket_of(bio);
    default:
        return 0;
    }
}

// The method table is built once and shared by every BIO. A failure is final too: the once flag is
// spent, so later calls return null.
BIO_METHOD* method() {
    static BIO_METHOD* made = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        const int type = BIO_get_new_index();
        if (type == -1)
            return;
        BIO_METHOD* m = BIO_meth_new(type | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "socket write, no SIGPIPE");
        if (m && BIO_meth_set_write(m, write_socket) == 1 && BIO_meth_set_ctrl(m, control) == 1) {
            made = m;
            return;
        }
        BIO_meth_free(m);
    });
    return made;
}

}  // namespace

BIO* kov_socket_write_bio_new(int socket) {
    BIO_METHOD* m = method();
    BIO* bio = m ? BIO_new(m) : nullptr;
    if (!bio)
        return nullptr;
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(socket)));
    // BIO_write refuses a BIO that is not marked initialised.
    BIO_set_init(bio, 1);
    return bio;
}
