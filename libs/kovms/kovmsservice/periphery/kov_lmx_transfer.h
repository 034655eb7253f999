#pragma once
// The transfer behind the cloud log upload's requests: the request the
// HTTPS client front describes (its certificate file and passphrase, proxy
// and time-outs) sent over the platform HTTP client, the outcome left in
// the front's status, content type and content. A request is cancelled as
// soon as the front's abort event or the extra quit event is signalled;
// neither signal is consumed.
#include <string>

class CKovHttpsClient;

namespace kovplatform {
class Event;
}

enum class LmxMethod { Get, Post, Put };

// url: https only (anything else is refused with status 50); contentType:
// null for none. Status 0 when no answer came. The URL is never logged: it
// may be a signed one.
void kov_lmx_send(CKovHttpsClient& client, LmxMethod method, const std::string& url, const char* contentType,
                  const std::string& body, kovplatform::Event* quit);
