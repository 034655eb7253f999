// The tunnel-info message: building, reading its table, decoding an answer
// block, and the AES-256-GCM of both directions.
#include "tunnel/kov_tunnel_info.h"

#include <cstring>
#include <memory>
#include <string>
#include <openssl/evp.h>

#include "kov_base64.h"
#include "kov_log.h"
#include "kovplatform/byte_order.h"

namespace {

// Builds and parses the binary messages a tunnel swaps with its gateway, and enciphers or
// deciphers the payload inside them. Outgoing data can go through encrypt_data, be turned into
// Base64 lines and be packed as a piece by kov_tunnel_info_build. For an answer,
// kov_tunnel_info_read yields bounds-checked entries, kov_tunnel_info_decode_block turns Base64
// text into a block, and that block's tag, iv and ciphertext are what decrypt_data takes. The
// functions share no state, so buffers and their sizes are the caller's concern, and failures come
// back as 0 or -1.
constexpr uint8_t kMagic[4] = {'Q', 'V', 'T', 'C'};

using kovplatform::put16;

using kovplatform::read16;

// The value of a Base64 character, -1 for one outside the alphabet.
int base64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Frees the OpenSSL context on every early return of the cipher functions. The allocation may
// fail, so ctx has to be tested before use; freeing a null context is harmless.
struct CipherContext {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

// Works in two passes: the first checks the pieces and sums the size, the second writes, so a
// refused message leaves out untouched.
size_t kov_tunnel_info_build(uint8_t* out, size_t capacity, uint32_t sent_time, const kov_tunnel_info_piece* pieces,
                             size_t count) {
    if (!out || (count && !pieces) || count > kov_tunnel_info_max_entries)
        return 0;
    size_t total = kov_tunnel_info_header_size + kov_tunnel_info_entry_size * count;
    for (size_t i = 0; i < count; ++i) {
        if (pieces[i].length && !pieces[i].data)
            return 0;
        total += pieces[i].length;
    }
    // Each offset and length must fit its 16-bit field.
    if (total > capacity || total > 0xFFFF)
        return 0;
    // Zeroing first gives the header bytes that are not assigned below (0 to 3, 10 and 11) a
    // defined value.
    std::memset(out, 0, kov_tunnel_info_header_size);
    std::memcpy(out + 4, kMagic, sizeof kMagic);
    out[8] = 1;
    out[9] = 1;
    // Written byte by byte, most significant first, so the result does not depend on the host's
    // byte order.
    out[12] = static_cast<uint8_t>(sent_time >> 24);
    out[13] = static_cast<uint8_t>(sent_time >> 16);
    out[14] = static_cast<uint8_t>(sent_time >> 8);
    out[15] = static_cast<uint8_t>(sent_time);
    // The count fits this single byte because more than 255 entries were refused above.
    out[16] = static_cast<uint8_t>(count);
    // Data starts right after the table. With two pieces of 32 and 10 bytes the table ends at 17 +
    // 2 * 5 = 27, so the offsets are 27 and 59 and the total is 69.
    size_t offset = kov_tunnel_info_header_size + kov_tunnel_info_entry_size * count;
    for (size_t i = 0; i < count; ++i) {
        uint8_t* entry = out + kov_tunnel_info_header_size + kov_tunnel_info_entry_size * i;
        entry[0] = pieces[i].type;
        put16(entry + 1, offset);
        put16(entry + 3, pieces[i].length);
        if (pieces[i].length)
            std::memcpy(out + offset, pieces[i].data, pieces[i].length);
        offset += pieces[i].length;
    }
    return total;
}

// Entries are filled while they are checked, so after -1 the array may hold some of them and must
// not be used.
int kov_tunnel_info_read(const uint8_t* message, size_t length, kov_tunnel_info_entry* entries) {
    if (!message || !entries) {
        KOV_ERROR("Invalid parameter for handle tunnel response\n");
        return -1;
    }
    if (length < kov_tunnel_info_header_size) {
        KOV_ERROR("Tunnel response of %zu bytes is shorter than its header\n", length);
        return -1;
    }
    static const uint8_t zero[4] = {};
    if (std::memcmp(message, zero, 4) != 0 && std::memcmp(message + 4, kMagic, 4) != 0) {
        KOV_ERROR("Tunnel response is not a tunnel-info message\n");
        return -1;
    }
    const size_t count = message[16];
    // The table's size comes from the sender's count byte, so it is compared with the real length
    // before an entry is read. At most it is 17 + 5 * 255 = 1292 bytes.
    if (length < kov_tunnel_info_header_size + kov_tunnel_info_entry_size * count) {
        KOV_ERROR("Tunnel response of %zu bytes cannot hold its table of %zu entries\n", length, count);
        return -1;
    }
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* at = message + kov_tunnel_info_header_size + kov_tunnel_info_entry_size * i;
        entries[i] = {at[0], read16(at + 1), read16(at + 3)};
        // The sum is formed in size_t, so two 16-bit values cannot wrap: 65535 + 65535 stays
        // 131070 and is refused. An empty entry that starts exactly at the end passes.
        if (static_cast<size_t>(entries[i].offset) + entries[i].length > length) {
            KOV_ERROR("Tunnel response entry %zu (type %u, offset %u, length %u) lies outside the %zu-byte message\n",
                      i, entries[i].type, entries[i].offset, entries[i].length, length);
            return -1;
        }
    }
    return static_cast<int>(count);
}

// Reads bytes 16 to 23 of the block, most significant first. They are also the first 8 of the 12
// vector bytes.
uint64_t kov_tunnel_info_block::counter() const {
    uint64_t value = 0;
    for (size_t i = 0; i < 8; ++i)
        value = value << 8 | bytes[kov_tunnel_info_tag_size + i];
    return value;
}

// Reads bytes 24 to 27, the last 4 of the vector, in the same order.
uint32_t kov_tunnel_info_block::timestamp() const {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i)
        value = value << 8 | bytes[kov_tunnel_info_tag_size + 8 + i];
    return value;
}

int kov_tunnel_info_decode_block(const char* text, size_t length, kov_tunnel_info_block* block) {
    if (!text || !block)
        return -1;
    // Stays 0 on every failure. ciphertext_length() subtracts 28 from it and would wrap, so call
    // it only after a decode that returned 0.
    block->length = 0;
    uint32_t quantum = 0;
    int held = 0;     // characters in quantum
    int padding = 0;  // '=' seen; only line breaks may follow them
    size_t written = 0;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\r' || c == '\n')
            continue;
        if (c == '=') {
            ++padding;
            continue;
        }
        const int value = base64_value(c);
        if (value < 0 || padding) {
            KOV_ERROR("Tunnel response block is not Base64 (character %zu)\n", i);
            return -1;
        }
        // Each character adds 6 bits; four of them make the 24 bits that are written as three
        // bytes.
        quantum = quantum << 6 | static_cast<uint32_t>(value);
        if (++held < 4)
            continue;
        // Tested before the write, for all three bytes. The 2048-byte buffer takes 682 full groups
        // (2046 bytes), and then only a tail of up to two bytes.
        if (written + 3 > sizeof block->bytes) {
            KOV_ERROR("Tunnel response block is longer than %zu bytes\n", sizeof block->bytes);
            return -1;
        }
        block->bytes[written++] = static_cast<uint8_t>(quantum >> 16);
        block->bytes[written++] = static_cast<uint8_t>(quantum >> 8);
        block->bytes[written++] = static_cast<uint8_t>(quantum);
        quantum = 0;
        held = 0;
    }
    // What is left: 2 characters give one byte, 3 give two; the fill must
    // complete the quantum.
    const size_t tail = held == 2 ? 1 : held == 3 ? 2 : 0;
    // Fill is mandatory: "QQ==" passes, while "QQ" and "QQ=" are refused. One leftover character
    // carries just 6 bits, too few for a byte.
    if (held == 1 || (held == 0 && padding) || (held && held + padding != 4) || padding > 2) {
        KOV_ERROR("Tunnel response block is not Base64 (%d characters left, %d fill)\n", held, padding);
        return -1;
    }
    if (written + tail > sizeof block->bytes) {
        KOV_ERROR("Tunnel response block is longer than %zu bytes\n", sizeof block->bytes);
        return -1;
    }
    // Moves the leftover bits to the top of the 24, so the bytes come out as in a full group. For
    // "QQ==" the value 1040 shifted by 12 gives 4259840, whose top byte is 65, 'A'.
    quantum <<= 6 * (4 - held);
    for (size_t i = 0; i < tail; ++i)
        block->bytes[written++] = static_cast<uint8_t>(quantum >> (16 - 8 * i));
    // Guarantees at least one ciphertext byte, as decrypt_data refuses a length of 0.
    if (written <= kov_tunnel_info_block_header) {
        KOV_ERROR("Tunnel response block of %zu bytes holds no ciphertext\n", written);
        return -1;
    }
    block->length = written;
    return 0;
}

// Since 0 means failure, empty plaintext is refused. The ciphertext buffer needs length bytes, as
// GCM does not pad. A vector must not be used twice with the same key, or GCM loses its
// protection.
int encrypt_data(const unsigned char* plaintext, int length, const unsigned char* key, const unsigned char* iv,
                 unsigned char* ciphertext, unsigned char* tag) {
    if (!plaintext || length <= 0 || !key || !iv || !ciphertext || !tag) {
        KOV_ERROR("Invalid parameter for encrypt_data\n");
        return 0;
    }
    CipherContext c;
    if (!c.ctx) {
        KOV_ERROR("Cannot create ctx. Return 0!\n");
        return 0;
    }
    // No vector length is set, because 12 bytes is OpenSSL's default for GCM.
    if (EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key, iv) != 1) {
        KOV_ERROR("Cannot initialise ctx. Return 0!\n");
        return 0;
    }
    int written = 0;
    if (EVP_EncryptUpdate(c.ctx, ciphertext, &written, plaintext, length) != 1) {
        KOV_ERROR("Cannot encrypt. Return 0!\n");
        return 0;
    }
    int final = 0;
    if (EVP_EncryptFinal_ex(c.ctx, ciphertext + written, &final) != 1) {
        KOV_ERROR("Cannot finalize encrypt. Return 0!\n");
        return 0;
    }
    // The tag exists only once the final step has run, so this order is fixed.
    if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kov_tunnel_info_tag_size, tag) != 1) {
        KOV_ERROR("Cannot get tag. Return 0!\n");
        return 0;
    }
    return written + final;
}

int decrypt_data(const unsigned char* ciphertext, int length, const unsigned char* key, const unsigned char* iv,
                 unsigned char* plaintext, const unsigned char* tag) {
    if (!ciphertext || length <= 0 || !key || !iv || !plaintext || !tag) {
        KOV_ERROR("Invalid parameter for decrypt_data\n");
        return 0;
    }
    CipherContext c;
    if (!c.ctx) {
        KOV_ERROR("Cannot create ctx. Return 0!\n");
        return 0;
    }
    if (EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key, iv) != 1) {
        KOV_ERROR("Cannot initialise ctx. Return 0!\n");
        return 0;
    }
    int written = 0;
    // This already writes plaintext that has not been authenticated; it counts only after the
    // final step succeeds.
    if (EVP_DecryptUpdate(c.ctx, plaintext, &written, ciphertext, length) != 1) {
        KOV_ERROR("Cannot encrypt. Return 0!\n");
        return 0;
    }
    // The control call takes a non-const pointer, so it gets a copy of the caller's tag.
    unsigned char expected[kov_tunnel_info_tag_size];
    std::memcpy(expected, tag, sizeof expected);
    // Must come before the final step, which compares this tag with the computed one.
    if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, sizeof expected, expected) != 1) {
        KOV_ERROR("Cannot get tag. Return 0!\n");
        return 0;
    }
    int final = 0;
    if (EVP_DecryptFinal_ex(c.ctx, plaintext + written, &final) != 1) {
        // The tag did not match: nothing of the plaintext may be used.
        std::memset(plaintext, 0, static_cast<size_t>(written));
        KOV_ERROR("Cannot finalize encrypt. Return 0!\n");
        return 0;
    }
    return written + final;
}

size_t kov_tunnel_info_base64_lines(char* out, size_t capacity, const unsigned char* bytes, size_t length) {
    if (!out || (length && !bytes))
        return 0;
    std::string plain(kov_base64_encoded_size(length), '\0');
    const size_t characters = static_cast<size_t>(kov_base64_encode(plain.data(), bytes, length));
    // One break for each started line of 64, plus the NUL. 51 bytes encode to 68 characters, so 68
    // + 2 + 1 = 71 bytes are needed and 70 is returned.
    const size_t needed = characters + (characters + 63) / 64 + 1;
    if (needed > capacity)
        return 0;
    size_t at = 0;
    for (size_t i = 0; i < characters; ++i) {
        out[at++] = plain[i];
        // A last character that also fills its line gets one break, not two, which matches the
        // rounding up in needed.
        if (i % 64 == 63 || i + 1 == characters)
            out[at++] = '\n';
    }
    out[at] = '\0';
    return at;
}
