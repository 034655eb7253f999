#pragma once
// A handle on one local settings container ("KovQvS", "Settings",
// "KovSetup", "KovInstaller", "DEM", "CBL"; "" is the root). Values are
// stored exactly as written; a read of a container that does not exist
// never creates it, a write creates it.
#include <cstddef>
#include <string>

#include "CString.h"

class CKovRegKey {
public:
    // flag: callers pass 1 or 0; no operation depends on it, so it is not kept.
    CKovRegKey(const char* container, int flag);
    ~CKovRegKey();
    CKovRegKey(const CKovRegKey&) = delete;
    CKovRegKey& operator=(const CKovRegKey&) = delete;

    // Copies the string value into out (at most size - 1 characters and a
    // NUL). 0, or -1 when the container or the value does not exist or the
    // value is not a string. Throws kovplatform::PlatformError when the
    // container exists but cannot be read.
    int GetRegValue(const char* name, char* out, int size);

    // Stores the text under the name, replacing an older value. A failure is
    // logged; the result is 0 either way.
    int SetRegValue(const char* name, const char* text);

    // A binary value, byte-exact. 0, or -1 as GetRegValue (a string value
    // reads as its bytes). Throws as GetRegValue.
    int GetRegBinary(const char* name, std::string& out);

    // Stores the bytes as a binary value. 0, or -1 (logged) on failure.
    int SetRegBinary(const char* name, const void* bytes, size_t length);
    int SetRegBinary(const char* name, const std::string& bytes) {
        return SetRegBinary(name, bytes.data(), bytes.size());
    }

    // The string value cut to size - 1 characters, or "" when it is absent,
    // not a string, or the container cannot be read (logged).
    static std::string ReadText(const char* container, const char* name, size_t size);

private:
    CString m_strContainer;
};
