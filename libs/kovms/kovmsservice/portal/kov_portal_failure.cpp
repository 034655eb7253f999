// How the last portal request failed, and the cause a failed portal stage
// ends with.
#include "portal/kov_portal_failure.h"

#include <cstring>

#include "portal/kov_portal_stage.h"
#include "kov_connect_causes.h"
#include "kovplatform/http_client.h"

// A null path matches neither request, so the stage stays untouched. Nothing here resets a field:
// a later failure overwrites the code, while the malformed mark stays set.
void kov_portal_note_http_failure(KovPortalStage& stage, const char* path, uint32_t code) {
    const bool login = path && std::strcmp(path, "/tavro/getconfig.esp") == 0;
    if (login || (path && std::strcmp(path, "/tavro/prelogin.esp") == 0))
        stage.transportFailure = code;
    // A configuration that cannot be read whole.
    if (login && (code == kovplatform::kHttpErrorInvalidResponse || code == kovplatform::kHttpErrorResponseTooLarge))
        stage.configMalformed = true;
}

// The checks run from the most specific finding to the least. The malformed configuration comes
// first because noting it also stores a transport code, which would otherwise decide the cause.
std::string kov_portal_failure_cause(const KovPortalStage& stage, const KovPortalFailureFacts& facts) {
    const std::string& name = facts.portalName;
    if (stage.configMalformed)
        return kov_cause_portal_config_malformed(name);
    // A code without a text of its own gives an empty cause, and the later checks still get their
    // turn.
    if (stage.transportFailure) {
        std::string cause = kov_cause_portal_transport(stage.transportFailure, name, facts.port);
        if (!cause.empty())
            return cause;
    }
    if (stage.answerMalformed)
        return kov_cause_portal_answer_malformed(name);
    // The exact detail text is mapped to the HTTP client's code, so both routes to a name failure
    // share one wording.
    if (facts.errorDetail == "DNS resolve failed")
        return kov_cause_portal_transport(kovplatform::kHttpErrorNameNotResolved, name, facts.port);
    if (facts.samlFailed)
        return kov_cause_portal_saml(name);
    return std::string();
}
