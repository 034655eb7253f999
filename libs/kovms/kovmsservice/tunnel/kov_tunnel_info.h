#pragma once
// The load-balancing tunnel-info message that a tunnel exchanges with its
// gateway: a 17-byte header (0, "QVTC", 1, 1, 0, the time of sending, the
// number of entries), a table of 5-byte entries (type, offset of the data
// from the start of the message, length of the data; big-endian), then the
// entries' data. A gateway answers with a Base64 block (tag, message
// counter, time stamp, ciphertext) enciphered with AES-256-GCM under the
// configuration's handshake key.
//
// Everything read here comes from the network: every offset and length is
// checked against the message, and Base64 decodes into a bounded buffer.
#include <cstddef>
#include <cstdint>

inline constexpr size_t kov_tunnel_info_header_size = 17;
inline constexpr size_t kov_tunnel_info_entry_size = 5;
inline constexpr size_t kov_tunnel_info_max_entries = 255;
// The largest message and the largest decoded answer block.
inline constexpr size_t kov_tunnel_info_max_size = 2048;
// Tag (16 bytes), message counter (8) and time stamp (4) before the
// ciphertext of an answer block; counter and time stamp are its vector.
inline constexpr size_t kov_tunnel_info_block_header = 28;
inline constexpr size_t kov_tunnel_info_tag_size = 16;
inline constexpr size_t kov_tunnel_info_iv_size = 12;
inline constexpr size_t kov_tunnel_info_key_size = 32;

// Entry types.
enum : uint8_t {
    KOV_TUNNEL_INFO_ENC_HS_KEY = 1,
    KOV_TUNNEL_INFO_OPAQUE = 2,
    KOV_TUNNEL_INFO_CLIENT_INFO = 4,  // in an answer: the enciphered tunnel information
    KOV_TUNNEL_INFO_CLIENT_MARK = 5,
};

// One entry of a received message's table, checked to lie in the message.
struct kov_tunnel_info_entry {
    uint8_t type;
    uint16_t offset;
    uint16_t length;
};

// One entry to send: its type and data.
struct kov_tunnel_info_piece {
    uint8_t type;
    const void* data;
    size_t length;
};

// Writes the message (header with sent_time, table, data in table order)
// into out. Its length, or 0 when it does not fit in capacity or an offset
// or length would not fit the table's 16-bit fields.
size_t kov_tunnel_info_build(uint8_t* out, size_t capacity, uint32_t sent_time, const kov_tunnel_info_piece* pieces,
                             size_t count);

// Reads the table of a received message into entries (room for
// kov_tunnel_info_max_entries): the number of entries, or -1 (logged) when
// the message is shorter than its header or table, does not begin with
// zero or the magic, or an entry's data lies outside the message.
int kov_tunnel_info_read(const uint8_t* message, size_t length, kov_tunnel_info_entry* entries);

// An answer block decoded from its Base64 text.
struct kov_tunnel_info_block {
    uint8_t bytes[kov_tunnel_info_max_size];
    size_t length;  // decoded bytes
    const uint8_t* tag() const { return bytes; }
    const uint8_t* iv() const { return bytes + kov_tunnel_info_tag_size; }
    uint64_t counter() const;
    uint32_t timestamp() const;
    const uint8_t* ciphertext() const { return bytes + kov_tunnel_info_block_header; }
    size_t ciphertext_length() const { return length - kov_tunnel_info_block_header; }
};

// Decodes the Base64 text (line breaks allowed) into block: 0, or -1
// (logged) when the text is not Base64, would decode to more than
// kov_tunnel_info_max_size bytes, or decodes to no more than the block's
// 28-byte header.
int kov_tunnel_info_decode_block(const char* text, size_t length, kov_tunnel_info_block* block);

// AES-256-GCM with a 32-byte key, a 12-byte vector, a 16-byte tag and no
// additional data. encrypt_data: the ciphertext length (the tag written
// to tag), or 0. decrypt_data: the plaintext length, or 0 when the tag
// does not match or the cipher fails. Failures are logged.
int encrypt_data(const unsigned char* plaintext, int length, const unsigned char* key, const unsigned char* iv,
                 unsigned char* ciphertext, unsigned char* tag);
int decrypt_data(const unsigned char* ciphertext, int length, const unsigned char* key, const unsigned char* iv,
                 unsigned char* plaintext, const unsigned char* tag);

// The Base64 of bytes with a line break after every 64 characters and at
// the end, written with a NUL into out: its length, or 0 when it does not
// fit in capacity.
size_t kov_tunnel_info_base64_lines(char* out, size_t capacity, const unsigned char* bytes, size_t length);
