// CKovSSL socket mode: the object's own TCP socket, read and written by
// OpenSSL.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <openssl/err.h>

#include "CKovSSL.h"
#include "kov_socket_blocking.h"
#include "kov_connect.h"
#include "kov_connect_cancel.h"
#include "kov_fips_state.h"
#include "kov_host_text.h"
#include "kov_log.h"
#include "kov_proxy_params.h"
#include "kov_socket_write_bio.h"
#include "kov_tick_count.h"
#include "kov_unanswered_names.h"

namespace {

// poll on one descriptor. A cancelled connect or one of the thread's quit
// events ends the wait at once: -1 with errno ECANCELED. A gateway logout after a
// cancelled connect waits a bounded time.
int wait_socket(int socket, short events, int timeout_ms, short* revents) {
    const KovWakeFds wake = kov_wake_fds();
    std::array<pollfd, 1 + std::tuple_size_v<KovWakeFds>> fds;
    fds[0] = {socket, events, 0};
    for (size_t i = 0; i < wake.size(); ++i)
        fds[i + 1] = {wake[i], POLLIN, 0};
    int ret = poll(fds.data(), fds.size(), kov_connect_cancel_bound_ms(timeout_ms));
    *revents = fds[0].revents;
    if (ret > 0 && fds[0].revents == 0) {
        KOV_DEBUG("The TLS exchange is abandoned: the connect is cancelled.\n");
        errno = ECANCELED;
        return -1;
    }
    return ret > 0 ? 1 : ret;
}


}  // namespace

int CKovSSL::do_connect(const char* host, const char* sni_name, uint16_t port, const ProxyParams* proxy, int* result,
                        int verify, uint32_t* elapsed_ms, int* error) {
    if (!host || !result) {
        KOV_ERROR("Invalid parameter for do_connect\n");
        return -1;
    }
    KOV_DEBUG("SSL connecting to %s\n", host);
    const bool direct = !kov_proxy_in_use(proxy);
    if (direct) {
        if (int silent = kov_silent_server_seconds(host, port)) {
            // It took a connection of this connect and never answered.
            KOV_ERROR("%s:%u did not answer within %d s before in this connect; not tried again.\n", host,
                      static_cast<unsigned>(port), silent);
            *result = SSL_ERROR_WANT_READ;
            return -1;
        }
    }
    m_tcpConnectSeconds = 0;
    m_tcpPending = 1;
    uint64_t start = kov_get_tick_count_ms();
    if (do_tcp_connect(host, port, proxy, result, elapsed_ms, error) != 0) {
        KOV_DEBUG("do_tcp_connect() failed\n");
        return -1;
    }
    m_tcpPending = 0;
    m_tcpConnectSeconds = static_cast<uint32_t>((kov_get_tick_count_ms() - start) / 1000);
    connect_host_ = kov_without_brackets(host);
    int ret = do_connect(m_socket, result, verify, sni_name);
    connect_host_.clear();
    if (ret != 0) {
        if (direct && m_handshakeSilentSeconds > 0)
            kov_silent_server_note(host, port, m_handshakeSilentSeconds);
        KOV_DEBUG("connect() failed\n");
        do_disconnect();
        return -1;
    }
    return 0;
}

int CKovSSL::do_tcp_connect(const char* host, uint16_t port, const ProxyParams* proxy, int* result,
                            uint32_t* elapsed_ms, int* error) {
    if (m_socket >= 0) {
        KOV_WARN("was connected\n");
        do_disconnect();
    }
    int socket = kov_connect_socket(host, port, proxy, result, KOV_PROTO_TCP, m_recvTimeout, m_connectTimeout, 0, 0,
                                    error, elapsed_ms, m_largeBuffers);
    if (socket < 0) {
        KOV_DUMP("Connect to %s:%u Failed\n", host, static_cast<unsigned>(port));
        return -1;
    }
    m_socket = socket;
    return 0;
}

int CKovSSL::do_connect(int socket, int* result, int verify, const char* sni_name) {
    if (!result)
        return -1;
    if (m_ssl) {
        KOV_WARN("was connected\n");
        free_connection();
    }
    if (m_socket >= 0 && m_socket != socket)
        close(m_socket);
    m_socket = socket;
    m_ssl = new_connection(kov_fips_cc_mode(), false);
    if (!m_ssl)
        return -1;
    if (sni_name && sni_name[0] && SSL_set_tlsext_host_name(m_ssl, sni_name) != 1) {
        KOV_DEBUG("SetTlsHostName failed\n");
        ERR_clear_error();
    }
    choose_check_name(sni_name, socket);
    // The library's socket BIO reads; writes go through one that sends
    // without SIGPIPE, so no write needs the signal masked.
    BIO* writer = kov_socket_write_bio_new(socket);
    if (!writer || SSL_set_rfd(m_ssl, socket) != 1) {
        KOV_ERROR("The TLS connection's socket could not be set\n");
        BIO_free(writer);
        free_connection();
        kov_log_ssl();
        return -1;
    }
    SSL_set0_wbio(m_ssl, writer);
    int ret;
    // With a time budget the handshake waits in poll, where a cancelled
    // connect ends it; a blocking handshake only when none is set.
    const bool budgeted = m_recvTimeout > 0 || m_connectTimeout > static_cast<int>(m_tcpConnectSeconds);
    if (m_nonBlockingConnect || budgeted) {
        ret = SSL_connect_compound();
    } else {
        ret = SSL_connect(m_ssl);
    }
    if (ret != 1) {
        *result = handshake_failure_code(ret);
        KOV_DEBUG("SSL connect failed\n");
        free_connection();
        kov_log_ssl();
        return -1;
    }
    // From here on the socket stays non-blocking: do_send and do_recv call
    // the library first and wait in poll only when it would block.
    if (!kov_set_blocking(m_socket, false)) {
        KOV_ERROR("Error ioctlsocket(FIONBIO) to %d\n", 1);
        *result = KOV_SSL_RESULT_PROTOCOL_ERROR;
        free_connection();
        return -1;
    }
    return report_peer_certificate(result, verify, KOV_LEVEL_DUMP);
}

int CKovSSL::SSL_connect_compound() {
    if (!m_ssl || m_socket < 0)
        return -1;
    if (!kov_set_blocking(m_socket, false)) {
        KOV_ERROR("Error ioctlsocket(FIONBIO) to %d\n", 1);
        return -1;
    }
    int budget = m_recvTimeout;
    if (m_connectTimeout - static_cast<int>(m_tcpConnectSeconds) > budget)
        budget = m_connectTimeout - static_cast<int>(m_tcpConnectSeconds);
    m_handshakeSilentSeconds = 0;
    KOV_DUMP("Total SSL receive timeout is %d\n", budget);
    int ret = -1;
    if (budget > 0) {
        uint64_t deadline = kov_get_tick_count_ms() + static_cast<uint64_t>(budget) * 1000;
        for (;;) {
            ret = SSL_connect(m_ssl);
            if (ret == 1) {
                KOV_DEBUG("SSL connected\n");
                break;
            }
            if (ret == 0) {
                int code = SSL_get_error(m_ssl, ret);
                KOV_ERROR("SSL connect error: %d, %s\n", code, kov_ssl_error_text().c_str());
                break;
            }
            int code = SSL_get_error(m_ssl, ret);
            if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE)
                break;
            uint64_t now = kov_get_tick_count_ms();
            int left_ms = now < deadline ? static_cast<int>(deadline - now) : 0;
            short revents = 0;
            int ready = left_ms > 0 ? wait_socket(m_socket, code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT,
                                                  left_ms, &revents)
                                    : 0;
            now = kov_get_tick_count_ms();
            left_ms = now < deadline ? static_cast<int>(deadline - now) : 0;
            if (ready > 0 && left_ms > 0)
                continue;
            if (ready < 0 && errno == EINTR && left_ms > 0)
                continue;
            KOV_ERROR("SSL connect select error: %d(%s), time left: %d\n", ready, ready < 0 ? strerror(errno) : "",
                      left_ms / 1000);
            if (ready == 0 && left_ms == 0)
                m_handshakeSilentSeconds = budget;
            ret = -1;
            break;
        }
    }
    return ret;  // the socket stays non-blocking
}

int CKovSSL::do_send(const void* buffer, uint32_t length) {
    if (!m_ssl || m_socket < 0) {
        KOV_ERROR("not connected\n");
        return -1;
    }
    if (length == 0)
        return 0;
    const char* bytes = static_cast<const char*>(buffer);
    uint32_t written = 0;
    unsigned retries = 0;  // waits that ended with the socket not ready
    int interruptions = 0;
    bool waitFirst = false;  // the last write wanted the socket ready
    int code = SSL_ERROR_NONE;
    while (written < length) {
        if (waitFirst) {
            // A wait that ended without the event asked for (an error or a
            // hang-up of the socket) is waited again, five times in all;
            // then the write is tried anyway and says what happened.
            const short wanted = code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
            short revents = 0;
            const int ready = wait_socket(m_socket, wanted, 1000, &revents);
            if (ready == 0) {
                if (retries >= 10) {
                    KOV_ERROR("Too many retries for ssl send\n");
                    return -1;
                }
                ++retries;
                interruptions = 0;
                KOV_DEBUG("select() timeouts, retry\n");
                continue;
            }
            if (ready < 0) {
                if (errno == EINTR && interruptions < 5) {
                    ++interruptions;
                    KOV_DEBUG("CKovSSL::do_send: select(): EINTR retry %d/%d\n", interruptions, 5);
                    continue;
                }
                KOV_ERROR("CKovSSL::do_send: select() failed: errno(%d)\n", errno);
                return -1;
            }
            interruptions = 0;
            if (!(revents & wanted)) {
                ++retries;
                if (retries <= 5) {
                    KOV_DEBUG("no write fd, retry\n");
                    continue;
                }
            }
        }
        // After SSL_ERROR_WANT_WRITE the library wants the same bytes again,
        // which is what the call below passes until they are taken.
        int n = SSL_write(m_ssl, bytes + written, static_cast<int>(length - written));
        if (n > 0) {
            written += static_cast<uint32_t>(n);
            if (written < length)
                retries = 0;
            waitFirst = false;
            continue;
        }
        code = SSL_get_error(m_ssl, n);
        if (code != SSL_ERROR_WANT_WRITE && code != SSL_ERROR_WANT_READ) {
            KOV_ERROR("SSL_write() failed: %u %d socket error %u\n", static_cast<unsigned>(code), n,
                      static_cast<unsigned>(errno));
            ERR_clear_error();
            return n < 0 ? -2 : -1;
        }
        if (code == SSL_ERROR_WANT_WRITE)
            KOV_DEBUG("SSL_write fails, retry\n");
        waitFirst = true;
    }
    if (retries > 1)
        KOV_DEBUG("SSL_write(len %u) success after %u retry\n", length, retries);
    return 0;
}

namespace {

// The socket's own receive time-out in milliseconds; -1 when it has none.
int socket_receive_timeout_ms(int socket) {
    timeval timeout{};
    socklen_t size = sizeof timeout;
    if (getsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, &size) != 0)
        return -1;
    int64_t ms = static_cast<int64_t>(timeout.tv_sec) * 1000 + timeout.tv_usec / 1000;
    if (ms <= 0)
        return -1;
    return ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
}

}  // namespace

int CKovSSL::do_recv(void* buffer, int length, const timeval* timeout) {
    if (!m_ssl || m_socket < 0) {
        KOV_ERROR("not connected\n");
        return -1;
    }
    if (!buffer || length <= 0)
        return -1;
    // The socket is non-blocking: the library reads first (bytes it already
    // holds come back at once) and the wait happens only when it would
    // block, in poll, where a cancelled connect or a quit event ends it.
    // Records without data (TLS 1.3 tickets, key updates) are consumed and
    // the wait goes on. With a time-out the whole call lasts at most that
    // long and 0 means nothing arrived; without one each wait lasts the
    // socket's receive time-out (endless when it has none) and the read
    // fails after 50 such waits.
    uint64_t deadline = 0;
    if (timeout) {
        int64_t total_ms = static_cast<int64_t>(timeout->tv_sec) * 1000 + timeout->tv_usec / 1000;
        deadline = kov_get_tick_count_ms() + static_cast<uint64_t>(total_ms < 0 ? 0 : total_ms);
    }
    int tries = 0;
    for (;;) {
        int n = SSL_read(m_ssl, buffer, length);
        if (n > 0) {
            if (tries > 1)
                KOV_DEBUG("SSL_read(len %d) success after %u retry\n", n, static_cast<unsigned>(tries));
            return n;
        }
        int code = SSL_get_error(m_ssl, n);
        int saved_errno = errno;
        if (n == 0 || code == SSL_ERROR_ZERO_RETURN) {
            KOV_DEBUG("SSL_read() no data, closed. error=%s\n", kov_ssl_error_text().c_str());
            ERR_clear_error();
            return -2;
        }
        if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) {
            KOV_ERROR("SSL_read() failed: %u %d socket error %u. ntry is %d\n", static_cast<unsigned>(code), n,
                      static_cast<unsigned>(saved_errno), tries);
            ERR_clear_error();
            return -1;
        }
        int wait_ms = -1;
        if (timeout) {
            uint64_t now = kov_get_tick_count_ms();
            wait_ms = now < deadline ? static_cast<int>(deadline - now) : 0;
        } else {
            wait_ms = socket_receive_timeout_ms(m_socket);
        }
        short revents = 0;
        int ready = wait_socket(m_socket, code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, wait_ms, &revents);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0) {
            KOV_ERROR("CKovSSL::do_recv: select() failed: %d\n", errno);
            return -1;
        }
        if (ready == 0) {
            if (timeout)
                return 0;
            if (++tries > 50) {
                KOV_ERROR("SSL_read() failed: %u %d socket error %u. ntry is %d\n", static_cast<unsigned>(code), n,
                          static_cast<unsigned>(EAGAIN), tries);
                return -1;
            }
        }
    }
}
