// CKovSSL transport mode: OpenSSL on two memory BIOs, the records moved
// through the caller's IBasicIO or by the caller itself.
#include <chrono>
#include <thread>
#include <vector>

#include <openssl/err.h>

#include "CKovSSL.h"
#include "kov_fips_state.h"
#include "kov_log.h"
#include "kov_tick_count.h"

namespace {

constexpr int kCopyBufferSize = 4096;
// Handshake budget when the object has no receive time-out.
constexpr int kDefaultHandshakeSeconds = 30;

int bio_pending(BIO* bio) { return static_cast<int>(BIO_ctrl_pending(bio)); }

}  // namespace

bool CKovSSL::transport_ready() const {
    if (!m_ssl || !m_readBio || !m_writeBio || !SSL_is_init_finished(m_ssl)) {
        KOV_ERROR("SSL hasn't been initialized yet!\n");
        return false;
    }
    return true;
}

// Hands every byte the write BIO holds to the transport, in pieces of at
// most 4096 bytes; false when the transport fails.
bool CKovSSL::flush_write_bio() {
    char buffer[kCopyBufferSize];
    while (bio_pending(m_writeBio) > 0) {
        int n = BIO_read(m_writeBio, buffer, sizeof buffer);
        if (n <= 0)
            return true;
        int offset = 0;
        while (offset < n) {
            int sent = m_basicIO->Write(buffer + offset, n - offset);
            if (sent <= 0) {
                KOV_ERROR("Transport write failed during the SSL handshake: %d\n", sent);
                return false;
            }
            offset += sent;
        }
    }
    return true;
}

int CKovSSL::do_ssl_connect(IBasicIO* transport, int* result) {
    if (m_ssl) {
        KOV_WARN("was connected\n");
        do_disconnect();
    }
    if (!transport) {
        KOV_ERROR("Invalid basic IO pointer.\n");
        return -1;
    }
    if (!result)
        return -1;
    m_basicIO = transport;
    m_pendingBytes = 0;
    m_ssl = new_connection(kov_fips_cc_mode(), true);
    if (!m_ssl) {
        m_basicIO = nullptr;
        return -1;
    }
    SSL_set_info_callback(m_ssl, kov_ssl_info_callback);
    m_readBio = BIO_new(BIO_s_mem());
    m_writeBio = BIO_new(BIO_s_mem());
    if (!m_readBio || !m_writeBio) {
        KOV_ERROR("Failed to create the memory BIOs\n");
        BIO_free(m_readBio);
        BIO_free(m_writeBio);
        m_readBio = m_writeBio = nullptr;
        free_connection();
        return -1;
    }
    BIO_set_mem_eof_return(m_readBio, -1);
    BIO_set_mem_eof_return(m_writeBio, -1);
    SSL_set_bio(m_ssl, m_readBio, m_writeBio);  // the connection owns them now
    KOV_INFO("Start SSL handshaking...\n");
    SSL_set_connect_state(m_ssl);
    // No server name is sent in this mode; the name checked is the one set
    // with set_expected_cert_name.
    choose_check_name(nullptr, -1);

    int budget = m_recvTimeout > 0 ? m_recvTimeout : kDefaultHandshakeSeconds;
    uint64_t deadline = kov_get_tick_count_ms() + static_cast<uint64_t>(budget) * 1000;
    char buffer[kCopyBufferSize];
    int idle_rounds = 0;
    for (;;) {
        int ret = SSL_do_handshake(m_ssl);
        // Whatever the handshake produced goes out first, also after the
        // last step (the client's Finished of TLS 1.3) and before a failure
        // (the alert).
        bool flushed = flush_write_bio();
        if (ret == 1 && flushed)
            break;
        int code = ret == 1 ? SSL_ERROR_NONE : SSL_get_error(m_ssl, ret);
        if (!flushed || code != SSL_ERROR_WANT_READ) {
            *result = ret == 1 ? KOV_SSL_RESULT_PROTOCOL_ERROR : handshake_failure_code(ret);
            KOV_ERROR("SSL handshake failed: %d\n", code);
            kov_log_ssl();
            free_connection();
            return -1;
        }
        int n = m_basicIO->Read(buffer, sizeof buffer);
        if (n > 0) {
            idle_rounds = 0;
            if (BIO_write(m_readBio, buffer, n) != n) {
                KOV_ERROR("Failed to buffer %d received bytes\n", n);
                free_connection();
                return -1;
            }
            continue;
        }
        if (n < 0) {
            KOV_ERROR("Transport read failed during the SSL handshake: %d\n", n);
            *result = SSL_ERROR_SYSCALL;
            free_connection();
            return -1;
        }
        if (kov_get_tick_count_ms() >= deadline) {
            KOV_ERROR("SSL handshake timed out after %d seconds\n", budget);
            *result = SSL_ERROR_WANT_READ;
            free_connection();
            return -1;
        }
        // A transport that answers "nothing yet" at once is asked again
        // after a short pause.
        std::this_thread::sleep_for(std::chrono::milliseconds(idle_rounds < 10 ? 1 : 10));
        ++idle_rounds;
    }
    KOV_INFO("SSL handshake is successful.\n");
    return report_peer_certificate(result, 1, KOV_LEVEL_DEBUG);
}

int CKovSSL::do_ssl_send(const void* buffer, int length) {
    if (!transport_ready() || !m_basicIO)
        return -1;
    if (!buffer || length <= 0)
        return 0;
    SSL_write(m_ssl, buffer, length);
    int pending = bio_pending(m_writeBio);
    if (pending < 1)
        return 0;
    std::vector<char> records(static_cast<size_t>(pending));
    int n = BIO_read(m_writeBio, records.data(), pending);
    if (n < 1)
        return 0;
    return m_basicIO->Write(records.data(), n);
}

int CKovSSL::do_ssl_recv(void* buffer) {
    if (!transport_ready() || !m_basicIO)
        return -1;
    if (!buffer)
        return 0;
    // Plain bytes left over from a record larger than the buffer come
    // first; they would otherwise wait for the next bytes to arrive.
    if (SSL_pending(m_ssl) > 0)
        return do_ssl_decrypt(nullptr, 0, buffer, 511);
    int n = m_basicIO->Read(buffer, 511);
    if (n <= 0)
        return 0;
    if (n >= 512) {
        KOV_WARN("do_ssl_recv fail because too small out receving buffer.\n");
        return 0;
    }
    return do_ssl_decrypt(buffer, n, buffer, 511);
}

int CKovSSL::do_ssl_encrypt(const void* plain, int length, void* out, int out_size) {
    if (!transport_ready())
        return -1;
    if (!plain || length <= 0 || !out || out_size <= 0)
        return 0;
    int n = SSL_write(m_ssl, plain, length);
    if (n <= 0) {
        KOV_ERROR("SSL write data fail, length is %d, error is %s\n", length, kov_ssl_error_text().c_str());
        ERR_clear_error();
        return 0;
    }
    int pending = bio_pending(m_writeBio);
    if (pending > 0 && pending < out_size)
        return BIO_read(m_writeBio, out, pending);
    // The records stay in the write BIO and lead the next call's output, so
    // the record stream stays whole.
    KOV_ERROR("Something wrong here, pending is %d, outlen is %d.\n", pending, out_size);
    return 0;
}

int CKovSSL::do_ssl_decrypt(const void* tls, int length, void* out, int out_size) {
    if (!transport_ready())
        return -1;
    if (!out || out_size <= 0)
        return 0;
    if (length > 0) {
        if (!tls || BIO_write(m_readBio, tls, length) <= 0)
            return 0;
    }
    char* plain = static_cast<char*>(out);
    int total = 0;
    int records = 0;
    while (total < out_size) {
        int n = SSL_read(m_ssl, plain + total, out_size - total);
        if (n <= 0) {
            ERR_clear_error();
            KOV_DUMP("Found partial SSL record, left_data len is %u.\n", static_cast<unsigned>(bio_pending(m_readBio)));
            break;
        }
        total += n;
        ++records;
        KOV_DUMP("Found %d full SSL record with size %d.\n", records, n);
        if (bio_pending(m_readBio) <= 0 && !SSL_pending(m_ssl))
            break;
    }
    KOV_DUMP("Found %d SSL records in the buffer with size %d.\n", records, length);
    return total;
}

int CKovSSL::do_ssl_decrypt_first(const void* tls, int length, void* out, int out_size) {
    if (!transport_ready())
        return -1;
    if (!tls || length <= 0 || !out || out_size <= 0)
        return 0;
    int written = BIO_write(m_readBio, tls, length);
    if (written < 1)
        return 0;
    m_pendingBytes += static_cast<uint32_t>(written);
    return do_ssl_decrypt_next(out, out_size);
}

int CKovSSL::do_ssl_decrypt_next(void* out, int out_size) {
    if (!transport_ready())
        return -1;
    if (!out || out_size <= 0)
        return 0;
    int n = SSL_read(m_ssl, out, out_size);
    if (n > 0) {
        m_pendingBytes = static_cast<uint32_t>(bio_pending(m_readBio));
        KOV_DUMP("SSL read %d bytes, and left %d bytes.\n", n, static_cast<int>(m_pendingBytes));
        return n;
    }
    int code = SSL_get_error(m_ssl, n);
    ERR_clear_error();
    // Nothing to deliver yet: a partial record, or records without data.
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE)
        return 0;
    return n < 0 ? n : -1;
}

int CKovSSL::do_ssl_read_pending() {
    if (!transport_ready())
        return -1;
    return static_cast<int>(m_pendingBytes);
}
