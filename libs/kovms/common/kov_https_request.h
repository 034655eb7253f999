#pragma once
// One HTTPS request of the service's transport: a form-encoded POST.
#include <cstdint>
#include <string_view>

class CKovGateway;

struct KovHttpsRequest {
    // The server's name (the certificate is checked against it) and where
    // the request goes (an address of the server, or its name again).
    const char* hostName = nullptr;
    const char* connectHost = nullptr;
    uint16_t port = 443;
    const char* path = "";
    std::string_view body;
    int timeoutSeconds = 0;
    // Only a verified certificate is taken; otherwise one verified or
    // accepted for this server in this connect is taken as well.
    bool strict = false;
    // The gateway the request is for (null for the portal).
    CKovGateway* gateway = nullptr;
    // The SCEP-enrolled certificate is presented as the client certificate.
    bool scep = false;
    // When set: 1 once the request went out, 0 when a proxy refused it for
    // want of credentials.
    unsigned char* proxyAuthOk = nullptr;
    // When set: 1 when the server asked for a client certificate that the
    // client had none to give (the request then got no answer), else 0.
    unsigned char* clientCertRequested = nullptr;
    // When set: 1 when the server's certificate was refused (the request
    // then got no answer), else 0.
    unsigned char* certificateRefused = nullptr;
};
