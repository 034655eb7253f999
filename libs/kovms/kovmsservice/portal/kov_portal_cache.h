#pragma once
// The cached portal configuration, its digest and the portal's cookies:
// the file names of a portal and user, the enciphered cookie files, the
// digest file and the cache's tamper check. Works on the cache fields of
// the portal stage it is given, takes the cookie cipher from the credential
// store, the portal's name from the portal and reaches the rest of the
// service (the user) through the portal host.
#include "CString.h"

class IKovPortalHost;
class KovCredentialStore;
class KovPortal;
class KovServiceMode;
struct KovPortalStage;

class KovPortalCache {
public:
    // mode: in pre-logon the cookies are the pre-logon user's.
    KovPortalCache(IKovPortalHost& host, const KovPortal& portal, KovCredentialStore& credentials,
                   const KovServiceMode& mode, KovPortalStage& stage);

    // Sets the cached configuration's, digest's and old file names.
    void GetCachedPortalCfgOldNewFileName(const char* portal, const char* user);
    CString GetPortalPrelogonAuthCookieFileName(const char* portal);
    void SerializePortalUserAuthCookie(const char* user, const char* cookie);
    bool UnserializePortalUserAuthCookie(const char* user, CString& cookie);
    void SerializePortalPrelogonAuthCookie(const char* cookie);
    bool UnserializePortalPrelogonAuthCookie(CString& cookie);
    // The user's cookie; none while in pre-logon.
    bool GetPortalUserAuthCookie(const char* user, CString& cookie);
    void SetPortalUserAuthCookie(const char* user, const char* cookie);
    void ClearPortalUserAuthCookie(const char* user);
    CString UnserializePortalConfigDigest();
    void SerializePortalConfigDigest(const char* digest);
    // false (and the cache deleted) when the text is not the one stored.
    bool ValidateCachedPortal(const char* file, const char* text);
    // The saved digest, for a login to send, when the cached configuration
    // it stands for can be read and checked; else none (the cache and its
    // digest file deleted), so that the portal sends its configuration
    // whole: a cache that cannot be checked is never used.
    CString CheckedConfigDigest();
    // Copies the tag's element of the new text into the cached one when
    // both have the same length; the user cookie is also stored.
    char* UpdateNewCookie(const char* newText, char* cachedText, const char* tag);
    void ClearCachedPortalConfiguration();

private:
    IKovPortalHost& host_;
    const KovPortal& portal_;
    KovCredentialStore& credentials_;
    const KovServiceMode& mode_;
    KovPortalStage& stage_;
};
