/*
 * Parses one XML answer into a document tree and answers questions by looking up children of its
 * root. ParseResponse has to succeed first: before that, or after a failed parse, the root is
 * null, lookups yield null and each question falls back to its negative or default answer. A text
 * taken from the tree must not be used after the next ParseResponse.
 */
#include "CKovBaseResp.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "kov_log.h"
#include "kov_obj.h"
#include "kov_obj_xml.h"
#include "kov_secret_mask.h"
#include "kovplatform/printable_text.h"

CKovBaseResp::~CKovBaseResp() {
    if (m_pDoc)
        kov_objdb_free(m_pDoc);
}

int CKovBaseResp::ParseResponse(const char* text) {
    // Clearing the pointers along with the free keeps a failed parse from leaving pointers into
    // the old tree, which the destructor would free again.
    if (m_pDoc) {
        kov_objdb_free(m_pDoc);
        m_pDoc = nullptr;
        m_pRoot = m_pRootForCaller = nullptr;
    }
    if (!m_memStats)
        m_memStats.reset(new (std::nothrow) kov_mem_stats());
    char error[kov_xml_error_size] = {};
    m_pDoc = text ? kov_obj_xml_from_buf_base(m_memStats.get(), text, error) : nullptr;
    m_pRoot = m_pDoc ? kov_objdb_get_root(m_pDoc) : nullptr;
    // A document without a root fails too; it stays in m_pDoc until the next parse or the
    // destructor frees it.
    if (!m_pRoot) {
        KOV_ERROR("Failed to parse response: %s\n",
                  kovplatform::printable_text(kov_mask_secrets_for_log(text)).c_str());
        return -1;
    }
    m_pRootForCaller = m_pRoot;
    return 0;
}

const char* CKovBaseResp::ChildText(const char* name) const {
    return m_pRoot ? kov_obj_get_string(m_pRoot, name, nullptr) : nullptr;
}

const char* CKovBaseResp::GetStatus() const {
    // The child wins: the attribute is consulted only when the child has no text to give.
    const char* status = ChildText("status");
    if (status)
        return status;
    return m_pRoot ? kov_obj_get_tag_attr(m_pRoot, "status") : nullptr;
}

bool CKovBaseResp::IsSuccess() const {
    const char* status = GetStatus();
    return status && (strcmp(status, "success") == 0 || strcmp(status, "Success") == 0);
}

bool CKovBaseResp::HasKrbAuthStatus() const {
    return ChildText("krb-auth-status") != nullptr;
}

bool CKovBaseResp::IsKrbAuthSuccess() const {
    const char* status = ChildText("krb-auth-status");
    return status && status[0] != '0';
}

int CKovGWPreLoginResp::GetSamlAuthStatus() const {
    const char* text = ChildText("saml-auth-status");
    // Text that is not a number gives 0, not -1, because atoi finds no digits.
    return text && text[0] ? atoi(text) : -1;  // present without text counts as absent
}

const char* CKovGWPreLoginResp::GetCasAuth() const {
    const char* text = ChildText("cas-auth");
    return text ? text : "no";
}

bool CKovGWPreLoginResp::IsFallBackToPortalAuth() const {
    const char* text = ChildText("fall-back-to-portal-auth-on-auth-cookie-expiration");
    return text && atoi(text) == 1;
}

bool CKovGWPreLoginResp::IsAutoSubmit() const {
    // Either sign is enough. A krb-auth-status of "2" does not decide the matter; autosubmit is
    // then still checked.
    const char* krb = ChildText("krb-auth-status");
    if (krb && atoi(krb) == 1)
        return true;
    const char* autosubmit = ChildText("autosubmit");
    return autosubmit && (strcmp(autosubmit, "yes") == 0 || strcmp(autosubmit, "true") == 0);
}

const char* CKovGWPreLoginResp::GetCCUserName() const {
    const char* krb = ChildText("krb-norm-username");
    // An empty name is treated like a missing one and falls through to ccusername.
    if (krb && krb[0]) {
        KOV_DEBUG("krb user name = %s\n", krb);
        return krb;
    }
    KOV_DEBUG("krb user name = NULL, check ccuser name\n");
    return ChildText("ccusername");
}
