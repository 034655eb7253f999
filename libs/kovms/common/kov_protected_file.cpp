/*
 * Stores a text as one enciphered file and reads it back. Both directions resolve the name through
 * kov_protected_file_path, then run the whole content through a CTranslate of their own in memory.
 * The writer enciphers the text together with its NUL and the reader uses that NUL to find the
 * text's end, so the two must change together. Failures come back as false, after a log line.
 */
#include "kov_protected_file.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "kov_file_closer.h"
#include "CTranslate.h"
#include "kov_log.h"
#include "kov_paths.h"
#include "kov_util.h"
#include "kovplatform/platform_error.h"
#include "kovplatform/private_files.h"
#include "kovplatform/state_dir.h"

namespace {

using File = std::unique_ptr<FILE, FileCloser>;

}  // namespace

// A backslash anywhere sends the name to native_path, so "x\b.dat" bypasses the local folder while
// "b.dat" is placed in it. A PlatformError from the folder lookup is logged here and becomes an
// empty string, which the reader and the writer take as failure without logging again.
std::string kov_protected_file_path(const char* name) {
    if (strchr(name, '\\'))
        return kovplatform::native_path(name);
    try {
        std::string path = kov_full_path(name);
        KOV_DEBUG("full path is %s\n", path.c_str());
        return path;
    } catch (const kovplatform::PlatformError& e) {
        KOV_ERROR("local folder unavailable, error 0x%X: %s\n", e.code(), e.what());
        return std::string();
    }
}

bool kov_write_text_to_file(const char* name, int, const char* text) {
    if (!name) {
        KOV_ERROR("kov_write_text_to_file(): pcszFileName is NULL.\n");
        return false;
    }
    if (!text) {
        KOV_ERROR("kov_write_text_to_file(): pcszContent is NULL.\n");
        return false;
    }
    std::string path = kov_protected_file_path(name);
    if (path.empty())
        return false;
    KOV_DUMP("kov_write_text_to_file(): full path is %s\n", path.c_str());

    size_t text_length = strlen(text);
    // Refuses lengths whose value, with the NUL added, would not fit the int that the cipher calls
    // take.
    if (text_length > INT_MAX - 64) {
        KOV_ERROR("kov_write_text_to_file(): failed to allocate memory. Size %u\n",
                  static_cast<unsigned>(text_length));
        return false;
    }
    // The NUL is part of the plaintext: "abc" gives 4 bytes to encipher, and an empty text still
    // gives 1.
    int plain_length = static_cast<int>(text_length) + 1;
    int room = kov_translate_cipher_length(plain_length) + 1;
    std::unique_ptr<unsigned char[]> cipher(new (std::nothrow) unsigned char[static_cast<size_t>(room)]());
    if (!cipher) {
        KOV_ERROR("kov_write_text_to_file(): failed to allocate memory. Size %u\n", static_cast<unsigned>(room));
        return false;
    }
    // Goes in as the buffer's capacity; what enc_safe leaves in it is the number of bytes written
    // to the file.
    int cipher_length = room;
    CTranslate translate;
    if (translate.enc_safe(reinterpret_cast<const unsigned char*>(text), plain_length, cipher.get(),
                           &cipher_length) != 0) {
        KOV_ERROR("kov_write_text_to_file(): failed to encrypt conent. File %s is not written.\n", path.c_str());
        return false;
    }
    KOV_DUMP("kov_write_text_to_file(): content has been encrypted for the file %s.\n", path.c_str());
    KOV_DUMP("kov_write_text_to_file(): don't check pre-existance.\n");
    // The file is touched only after enciphering has succeeded, so a cipher failure leaves an
    // existing file as it was.
    if (kov_util_buf_to_file(path.c_str(), cipher.get(), static_cast<uint32_t>(cipher_length), "wb") != 0) {
        KOV_ERROR("kov_write_text_to_file(): failed to open the file %s for writing.\n", path.c_str());
        return false;
    }
    KOV_DUMP("kov_write_text_to_file(): wrote %u of %u bytes to file %s.\n", static_cast<unsigned>(cipher_length),
             static_cast<unsigned>(cipher_length), path.c_str());
    return true;
}

bool kov_read_text_from_file(const char* name, int, int, uint32_t* out_length, char** out_text) {
    if (!name || !out_text) {
        KOV_ERROR("kov_read_text_from_file(): invalid parameter.\n");
        return false;
    }
    *out_text = nullptr;
    // From here on, a false return leaves the caller with a null buffer and a zero length, not
    // values from an earlier call.
    if (out_length)
        *out_length = 0;
    std::string path = kov_protected_file_path(name);
    if (path.empty())
        return false;
    KOV_DUMP("kov_read_text_from_file(): full path is %s\n", path.c_str());

    File file(kovplatform::fopen_private_read(path));
    if (!file) {
        KOV_DEBUG("kov_read_text_from_file(): File does not exist. File: %s\n", path.c_str());
        return false;
    }
    KOV_DUMP("kov_read_text_from_file(): Opened file to read: %s\n", path.c_str());

    // Stays -1 when the seek fails, and ftell also reports failure as -1, so the size test below
    // catches both.
    long size = -1;
    if (fseek(file.get(), 0, SEEK_END) == 0)
        size = ftell(file.get());
    // An empty file is an error, because even an empty text is enciphered with its NUL. The upper
    // bound keeps the size plus 512 within int, and the second seek returns to the start for
    // fread.
    if (size <= 0 || size > INT_MAX - 1024 || fseek(file.get(), 0, SEEK_SET) != 0) {
        KOV_ERROR("kov_read_text_from_file(): incorrect file size. File: %s, size: %lu.\n", path.c_str(),
                  static_cast<unsigned long>(size < 0 ? 0 : size));
        return false;
    }
    size_t input_size = static_cast<size_t>(size);
    std::unique_ptr<unsigned char[]> input(new (std::nothrow) unsigned char[input_size]);
    // Gives dec_safe 512 bytes beyond the input size, so a 100-byte file gets a 612-byte buffer;
    // plain_length below must state the same capacity. Zero filling makes the bytes that
    // deciphering leaves alone read as NUL.
    std::unique_ptr<char[]> output(new (std::nothrow) char[input_size + 512]());
    if (!input || !output) {
        KOV_ERROR("kov_read_text_from_file(): failed to allocate memory to read file. File: %s, size: %lu.\n",
                  path.c_str(), static_cast<unsigned long>(size));
        return false;
    }
    size_t read = fread(input.get(), 1, input_size, file.get());
    if (read != input_size) {
        KOV_ERROR("kov_read_text_from_file(): read %lu of %lu bytes. File: %s\n", static_cast<unsigned long>(read),
                  static_cast<unsigned long>(size), path.c_str());
        return false;
    }
    int plain_length = static_cast<int>(input_size) + 512;
    CTranslate translate;
    if (translate.dec_safe(input.get(), static_cast<int>(input_size), reinterpret_cast<unsigned char*>(output.get()),
                           &plain_length) != 0) {
        KOV_ERROR("kov_read_text_from_file(): Failed to decrypt file %s\n", path.c_str());
        return false;
    }
    KOV_DUMP("kov_read_text_from_file(): File is successfully decrypted. File: %s\n", path.c_str());
    // Counts up to the first NUL, so "abc", enciphered as 4 bytes, reports 3. Only after this does
    // release() hand the buffer to the caller; on the earlier returns the unique_ptr frees it.
    if (out_length)
        *out_length = static_cast<uint32_t>(strlen(output.get()));
    *out_text = output.release();
    return true;
}
