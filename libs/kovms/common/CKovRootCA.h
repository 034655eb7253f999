#pragma once
// A trusted root CA of the portal configuration, given as PEM text.

class CKovRootCA {
public:
    CKovRootCA() = default;
    ~CKovRootCA();
    CKovRootCA(const CKovRootCA&) = delete;
    CKovRootCA& operator=(const CKovRootCA&) = delete;

    // Keeps a copy of name; on failure the name stays empty.
    void SetName(const char* name);
    // Keeps a copy of pem and the trimmed view. 0 or -1.
    int SetPem(const char* pem);
    // Writes the trimmed view to path with the fopen mode. 0 or -1.
    int SerializeTrimPem(const char* path, const char* mode);

    char* m_name = nullptr;         // delete[]
    char* m_pem = nullptr;          // delete[]
    const char* m_trimmed = nullptr;  // into m_pem: no leading white space, no trailing blanks or tabs
    unsigned char m_installInCertStore = 0;
};
