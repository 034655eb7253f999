#pragma once
// The service's abstract interface: the primary base of CKovMSService. It
// adds no members and no operations of its own.
class CServerImpl {
public:
    virtual ~CServerImpl() = default;

protected:
    CServerImpl() = default;
    CServerImpl(const CServerImpl&) = default;
    CServerImpl& operator=(const CServerImpl&) = default;
};
