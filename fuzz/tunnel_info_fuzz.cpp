// A gateway's tunnel-info answer, whatever its bytes: the table, every
// entry's Base64 block and its decipherment must stay inside their buffers.
// A block that decodes is also deciphered under a fixed key (its tag almost
// never matches; when it does, the plaintext is bounded by the block).
#include <cstddef>
#include <cstdint>

#include "tunnel/kov_tunnel_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const unsigned char key[kov_tunnel_info_key_size] = {1, 2, 3, 4, 5, 6, 7, 8};
    kov_tunnel_info_entry entries[kov_tunnel_info_max_entries];
    const int count = kov_tunnel_info_read(data, size, entries);
    for (int i = 0; i < count; ++i) {
        if (static_cast<size_t>(entries[i].offset) + entries[i].length > size)
            __builtin_trap();  // the table check let an entry out of the message
        static kov_tunnel_info_block block;
        if (kov_tunnel_info_decode_block(reinterpret_cast<const char*>(data) + entries[i].offset, entries[i].length,
                                         &block) != 0)
            continue;
        if (block.length <= kov_tunnel_info_block_header || block.length > sizeof block.bytes)
            __builtin_trap();
        static unsigned char plain[kov_tunnel_info_max_size];
        decrypt_data(block.ciphertext(), static_cast<int>(block.ciphertext_length()), key, block.iv(), plain,
                     block.tag());
    }
    return 0;
}
