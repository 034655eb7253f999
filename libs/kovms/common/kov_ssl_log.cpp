// Log callbacks of the TLS client and the dump of OpenSSL's error queue.
#include <cstring>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "CKovSSL.h"
#include "kov_log.h"

std::string kov_ssl_error_text(unsigned long code) {
    if (code == 0)
        return "no error queued";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// Peeks only, so the error stays queued for kov_log_ssl, which removes what it reads.
std::string kov_ssl_error_text() { return kov_ssl_error_text(ERR_peek_error()); }

int kov_log_ssl() {
    bool log = kov_log_enabled(KOV_LEVEL_DEBUG);
    if (log)
        KOV_DEBUG("detailed SSL error info:\n");
    unsigned long code;
    // The queue is drained even when debug logging is off, because errors left on this thread
    // would mislead SSL_get_error after a later call.
    while ((code = ERR_get_error()) != 0) {
        if (log) {
            KOV_DEBUG("*** %s\n", kov_ssl_error_text(code).c_str());
        }
    }
    return 0;
}

void apps_ssl_info_callback(const SSL* ssl, int where, int ret) {
    // The where argument is a bit mask that combines the side (connect or accept) with the kind of
    // event, hence the tests by bit.
    const char* side = (where & SSL_ST_CONNECT) ? "SSL_connect" : (where & SSL_ST_ACCEPT) ? "SSL_accept" : "undefined";
    if (where & SSL_CB_LOOP) {
        if (kov_log_enabled(KOV_LEVEL_DUMP)) {
            const char* state = SSL_state_string_long(ssl);
            // Drops the state's first word: "SSLv3/TLS write client hello" is logged as "write
            // client hello". A text without a blank is logged whole.
            const char* blank = strchr(state, ' ');
            KOV_DUMP("%s: %s\n", side, blank ? blank + 1 : state);
        }
    } else if (where & SSL_CB_ALERT) {
        KOV_DEBUG("OpenSSL alert %s:%s:%s\n", (where & SSL_CB_READ) ? "read" : "write",
                  SSL_alert_type_string_long(ret), SSL_alert_desc_string_long(ret));
    } else if (where & SSL_CB_EXIT) {
        // Only unsuccessful exits are logged; a positive ret passes silently.
        if (ret == 0)
            KOV_DUMP("%s:failed in %s\n", side, SSL_state_string_long(ssl));
        else if (ret < 0)
            KOV_DUMP("%s:error in %s\n", side, SSL_state_string_long(ssl));
    }
}

namespace {

void kov_dump_ssl_info(const SSL* ssl, int where, int ret) {
    // Tested before the log level, so a zero result is reported even when info logging is off.
    if (ret == 0) {
        KOV_ERROR("-- kov_ssl_info_callback: error occured.\n");
        return;
    }
    if (!kov_log_enabled(KOV_LEVEL_INFO))
        return;
    static const struct {
        int flag;
        const char* text;
    } kinds[] = {{SSL_CB_LOOP, "LOOP"}, {SSL_CB_HANDSHAKE_START, "HANDSHAKE START"},
                 {SSL_CB_HANDSHAKE_DONE, "HANDSHAKE DONE"}};
    for (const auto& kind : kinds) {
        // Testing single bits lets one entry match both sides, since a connect loop and an accept
        // loop both carry SSL_CB_LOOP.
        if (where & kind.flag)
            KOV_INFO("%20.20s - %30.30s  - %5.10s \n", kind.text, SSL_state_string_long(ssl), SSL_state_string(ssl));
    }
}

}  // namespace

void kov_ssl_info_callback(const SSL* ssl, int where, int ret) { kov_dump_ssl_info(ssl, where, ret); }
