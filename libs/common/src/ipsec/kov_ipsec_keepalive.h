#pragma once
// Keep-alives inside the ESP tunnel: ICMP echo requests from the client's
// virtual address to the gateway's in-tunnel address, and the inspection of
// decapsulated packets for the replies to them and for the gateway's
// notification markers.
#include <atomic>
#include <cstddef>
#include <cstdint>

// Payload types of a keep-alive.
enum : int {
    KOV_KEEPALIVE_ORDINARY = 0,
    KOV_KEEPALIVE_LIFETIME_ACK = 4,
    KOV_KEEPALIVE_INACTIVITY_ACK = 6,
};

// Commands the gateway sends inside the tunnel.
enum : int {
    KOV_VPN_SERVER_COMMAND_LOGOUT = 1,
    KOV_VPN_SERVER_COMMAND_LIFETIME_EXPIRE_NOTIFY = 2,
    KOV_VPN_SERVER_COMMAND_LIFETIME_EXTENSION = 3,
    KOV_VPN_SERVER_COMMAND_LIFETIME_EXPIRED_ACK = 4,
    KOV_VPN_SERVER_COMMAND_INACTIVITY_NOTIFY = 5,
    KOV_VPN_SERVER_COMMAND_INACTIVITY_ACK = 6,
    KOV_VPN_SERVER_COMMAND_INACTIVITY_REACTIVE = 7,
    KOV_VPN_SERVER_COMMAND_ADMIN_LOGOUT_NOTIFY = 8,
};

inline constexpr uint32_t KOV_KEEPALIVE_PAYLOAD = 56;
inline constexpr uint32_t KOV_KEEPALIVE_IPV4_LENGTH = 84;
inline constexpr uint32_t KOV_KEEPALIVE_IPV6_LENGTH = 104;

// The 56-byte payload of a type (any other type gives the ordinary one).
const unsigned char* kov_ipsec_keep_alive_payload(int type);

// The gateway's 56-byte logout block.
const unsigned char* kov_ipsec_logout_payload();

// Builds the IPv4 echo request (84 bytes) at buffer; source and destination
// in network byte order. *length is 84 in all cases. The counter is raised
// first and its low 16 bits are the ICMP sequence. 0, or -1 when room is
// below 84 (the counter is then left alone).
int kov_ipsec_construct_keep_alive_packet(unsigned char* buffer, uint32_t* length, std::atomic<uint64_t>* counter,
                                          uint32_t source, uint32_t destination, uint32_t room, int type);

// The same for IPv6 (104 bytes) with 16-byte addresses.
int kov_ipsec_construct_keep_alive_packetv6(unsigned char* buffer, uint32_t* length, std::atomic<uint64_t>* counter,
                                            const unsigned char source[16], const unsigned char destination[16],
                                            uint32_t room, int type);

// Inspects a decapsulated IPv4 packet of length bytes (nothing beyond them is
// read): 1 when it is the reply to an own keep-alive; otherwise 0, with *code
// set for a gateway marker and left alone else. client is the client's
// virtual address in network byte order.
int kov_ipsec_keep_alive_intercept(const unsigned char* packet, uint32_t length, uint32_t client, int* code);

// The same for IPv6; the ICMPv6 header must follow the fixed header directly.
int kov_ipsec_keep_alive_interceptv6(const unsigned char* packet, uint32_t length, const unsigned char client[16],
                                     int* code);
