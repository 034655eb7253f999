#pragma once
// DNS messages seen on the tunnel's packet path: the question of a query
// (CKovDnsRequest, which can answer it locally with "no such name" when the
// split-DNS rules keep the name on the other side) and the answers of a
// response (CKovDnsResponse, which hands the addresses and aliases of names
// on the split-tunnel lists to the split-tunnel tables).
//
// Every parser takes the length of the buffer that holds the packet and
// reads nothing beyond it, whatever the packet's own length fields say;
// IPv4 header lengths come from the header's IHL. The parse keeps pointers
// into the caller's packet: it lives as long as the packet.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tunnel/kov_split_dns_env.h"

enum : uint32_t {
    KOV_DNS_REPLY_CAPACITY = 4096,
    KOV_DNS_NAME_SIZE = 256,
};

enum : uint32_t { KOV_HOSTS_MAX_ENTRIES = 1024 };

struct KovHostsEntry {
    std::string name;
    std::string address;
};

class CKovDns {
public:
    CKovDns() = default;
    virtual ~CKovDns() = default;
    CKovDns(const CKovDns&) = delete;
    CKovDns& operator=(const CKovDns&) = delete;

    // Locates the IP, UDP and DNS headers of a UDP packet: 0, or -1 for a
    // null packet or one whose headers do not fit.
    virtual int Parse(const uint8_t* packet, size_t length, bool ipv6);
    // Reads the one question: 0; -1 when the message has not exactly one
    // question; -2 when the name runs past the available length (0: the
    // whole message) or reaches 256 characters.
    int ParseQueryName(uint32_t available = 0);

    const uint8_t* m_ipv4 = nullptr;
    const uint8_t* m_ipv6 = nullptr;
    const uint8_t* m_udp = nullptr;
    const uint8_t* m_dns = nullptr;
    // Bytes of DNS message present (the UDP length minus 8, never beyond
    // the buffer).
    uint32_t m_dnsLength = 0;
    // Labels joined by "."; a byte outside printable ASCII is kept as '?'.
    char m_szQueryName[KOV_DNS_NAME_SIZE] = {};
    uint32_t m_queryType = 0;
    uint32_t m_queryClass = 0;
    // The question in wire form: name, its zero byte, type and class.
    uint32_t m_questionLength = 0;

    // The name and address pairs of the file "hosts" in the state folder
    // (read only for the "Windows" client or OS type 16); 1 when read, else
    // 0. The path variant reads the given file.
    static int ParseHostsFile(std::vector<KovHostsEntry>& table);
    static int ParseHostsFile(const char* path, std::vector<KovHostsEntry>& table);

protected:
    void Clear();
};

class CKovDnsRequest : public CKovDns {
public:
    ~CKovDnsRequest() override;

    // A query (response bit clear, operation 0): 0, else -1.
    int Parse(const uint8_t* packet, size_t length, bool ipv6) override;
    // Replaces the DNS servers; 0, or -1 for no server or a text that is
    // not an address.
    int UpdateDnsServers(const char* const* servers, uint32_t count);
    // Fills the IPv4 and IPv6 "name error" reply templates.
    void initReplyBuffer();
    // Answers the parsed query with "name error" when the split-DNS rules
    // say so: 1 with the reply in reply (*replyLength bytes), else 0.
    int EnforceSplitDns(uint8_t* reply, uint32_t capacity, uint32_t* replyLength, bool fromTunnel,
                        IKovSplitDnsEnv& env);
    // Whether a query for the parsed name is answered "name error".
    bool DecideNoSuchName(bool fromTunnel, IKovSplitDnsEnv& env);

    uint8_t (*m_dnsServers)[16] = nullptr;
    uint32_t m_serverCount = 0;
    uint32_t m_ipv4ReplyLength = 0;
    uint32_t m_ipv6ReplyLength = 0;
    uint8_t m_ipv4Reply[256] = {};
    uint8_t m_ipv6Reply[256] = {};

private:
    uint32_t BuildReply(uint8_t* reply);
};

class CKovDnsResponse : public CKovDns {
public:
    using CKovDns::Parse;
    // Learns from a DNS answer. dnsLength non-zero: packet is the DNS
    // message itself, of that length. 0, -1 (not an answer, no answers,
    // malformed) or -2 (a name runs past the message).
    virtual int Parse(const uint8_t* packet, size_t length, bool ipv6, uint32_t dnsLength, void* callback,
                      IKovSplitDnsEnv& env);
};

// Expands the domain name at offset in the message (labels and
// compression pointers) into out (256 bytes, cleared first); true for a
// non-empty name that ends at a zero byte. A pointer must point before
// itself, so a pointer loop ends.
bool kov_dns_expand_name(const uint8_t* message, uint32_t length, uint32_t offset, char out[KOV_DNS_NAME_SIZE]);

// The DNS interception callback: 1 when the IP packet was answered locally
// (the reply in out), 0 when it passes unchanged (copied to out). -1 only
// when out cannot hold the packet. The first form, with the control
// manager's tables, is what the packet enforcer is given.
using KovDnsCallback = int (*)(const uint8_t* packet, uint32_t length, uint8_t* out, uint32_t outCapacity,
                               uint32_t* outLength);
int HandleDnsCallback(const uint8_t* packet, uint32_t length, uint8_t* out, uint32_t outCapacity,
                      uint32_t* outLength);
int HandleDnsCallback(const uint8_t* packet, uint32_t length, uint8_t* out, uint32_t outCapacity,
                      uint32_t* outLength, IKovSplitDnsEnv& env);
