#pragma once
// One form-encoded POST over the platform's HTTP client, as the fakes of the
// service's transport send it to a test peer: the server's certificate must
// verify against the trusted roots, no client certificate, no proxy. The
// answer's body (free with delete[]) on a 2xx answer, else null; status
// gets the answer's status (0 when none came).
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "kovplatform/http_client.h"

namespace kovtest {

inline char* loopback_https_post(const char* host, uint16_t port, const char* path, const std::string& body,
                                 int* status) {
    if (status)
        *status = 0;
    kovplatform::HttpClientFilter filter;
    filter.client_certificate_choice = kovplatform::ClientCertificateChoice::None;
    kovplatform::HttpRequest request;
    request.method = kovplatform::HttpMethod::Post;
    request.uri = "https://" + std::string(host) + ":" + std::to_string(port) + path;
    request.body = body;
    request.content_type = "application/x-www-form-urlencoded; charset=utf-8";
    try {
        kovplatform::HttpClient client(std::move(filter));
        kovplatform::HttpResponse response = client.send(request);
        if (status)
            *status = response.status;
        if (!response.is_success_status() || response.body.empty())
            return nullptr;
        char* answer = new (std::nothrow) char[response.body.size() + 1];
        if (!answer)
            return nullptr;
        std::memcpy(answer, response.body.data(), response.body.size());
        answer[response.body.size()] = '\0';
        return answer;
    } catch (const kovplatform::PlatformError&) {
        return nullptr;
    }
}

}  // namespace kovtest
