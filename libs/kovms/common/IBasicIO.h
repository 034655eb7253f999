#pragma once
// The byte transport under a CKovSSL that does not own a socket: the caller
// moves the TLS records, CKovSSL only produces and consumes them.

class IBasicIO {
public:
    // Reads up to length bytes into buffer; the count read, 0 or less when
    // nothing was read. A negative count means the transport has failed.
    virtual int Read(void* buffer, int length) = 0;
    // Writes length bytes; the count written, or 0 or less on failure.
    virtual int Write(const void* buffer, int length) = 0;

protected:
    ~IBasicIO() = default;  // never deleted through this interface
};
