// The service as the HTTPS transport of the portal and the gateways.
#include "service/CKovMSService.h"

char* CKovMSService::Post(void* session, const KovHttpsRequest& request, int* status) {
    int ignored = 0;
    return GetHttpResponse(session, request.hostName, request.connectHost, request.port, request.path,
                           request.body.data(), static_cast<int>(request.body.size()), request.timeoutSeconds,
                           status ? status : &ignored, request.strict ? 1 : 0, request.proxyAuthOk,
                           request.clientCertRequested, request.certificateRefused, request.gateway,
                           request.scep ? 1 : 0);
}
