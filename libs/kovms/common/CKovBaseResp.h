#pragma once
// One small XML answer of a gateway (pre-login, login, HIP check) with the
// common questions, and the typed getters of a pre-login answer. Texts
// handed out belong to the parsed document and live as long as the object.
#include <memory>

#include "kov_mem.h"

struct kov_objdb;
struct kov_obj;

class CKovBaseResp {
public:
    CKovBaseResp() = default;
    ~CKovBaseResp();
    CKovBaseResp(const CKovBaseResp&) = delete;
    CKovBaseResp& operator=(const CKovBaseResp&) = delete;

    // 0, or -1 ("Failed to parse response").
    int ParseResponse(const char* text);
    // The root's "status" child, else the root's status attribute; may be null.
    const char* GetStatus() const;
    bool IsSuccess() const;
    bool HasKrbAuthStatus() const;
    bool IsKrbAuthSuccess() const;

protected:
    // The text of the root's child, or null.
    const char* ChildText(const char* name) const;

    std::unique_ptr<kov_mem_stats> m_memStats;
    kov_objdb* m_pDoc = nullptr;
    kov_obj* m_pRoot = nullptr;
    kov_obj* m_pRootForCaller = nullptr;
};

class CKovGWPreLoginResp : public CKovBaseResp {
public:
    // -1 when absent (or present without text), else its decimal value.
    int GetSamlAuthStatus() const;
    const char* GetSamlAuthMethod() const { return ChildText("saml-auth-method"); }
    const char* GetSamlRequest() const { return ChildText("saml-request"); }
    const char* GetPreloginCookie() const { return ChildText("prelogin-cookie"); }
    const char* GetSamlRequestId() const { return ChildText("saml-request-id"); }
    const char* GetSamlChromeSsoSupport() const { return ChildText("saml-chrome-sso-support"); }
    const char* GetUsernameLabel() const { return ChildText("username-label"); }
    const char* GetPasswordLabel() const { return ChildText("password-label"); }
    // "no" when absent.
    const char* GetCasAuth() const;
    const char* GetMsg() const { return ChildText("msg"); }
    const char* GetNewMsg() const { return ChildText("newmsg"); }
    bool IsFallBackToPortalAuth() const;
    bool IsAutoSubmit() const;
    const char* GetCCUserName() const;
};
