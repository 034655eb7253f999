/*
 * Builds a new zip archive from a list of files, one deflated entry each, and removes it again
 * when a step fails after the archive was opened. One copy buffer serves the whole run, the
 * archive goes through the file functions of QvZipArchiveFile, and files are added in order until
 * one fails. Each input is opened once, and that handle gives both the size, which selects ZIP64,
 * and the bytes. Failures come back as a result code, while the text about a file or the archive
 * goes to the message sink.
 */
#include "QvZipFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <minizip/zip.h>
#include <zlib.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "qv_zip_archive_file.h"

namespace {

// Used for both the allocation and the read size; the end-of-file test in copy_into_entry relies
// on reads asking for exactly this many bytes.
constexpr size_t kCopyBufferBytes = 16384;

// One message line, printf-style.
void tell(const QvZipMessageSink& message, const char* format, ...) __attribute__((format(printf, 2, 3)));
void tell(const QvZipMessageSink& message, const char* format, ...) {
    // A longer line is cut to 4095 characters, and its newline is then lost.
    char line[4096];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    if (message)
        message(line);
}

using FileHandle = std::unique_ptr<FILE, int (*)(FILE*)>;

// A file to pack, opened once: its size decides ZIP64 and its bytes are
// copied from the same open file. A regular file only, never through a
// symbolic link.
FileHandle open_input(const char* path, long long& size) {
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; the type check below then
    // turns it away. O_NOFOLLOW covers only the last component of the path.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return FileHandle(nullptr, fclose);
    struct stat info{};
    const bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    if (!regular) {
        // info starts zeroed and an existing file has type bits in st_mode, so a zero mode means
        // fstat failed and errno holds the reason. It is saved because close may change it.
        int error = info.st_mode == 0 ? errno : EINVAL;  // fstat failed, or not a regular file
        close(fd);
        errno = error;
        return FileHandle(nullptr, fclose);
    }
    FILE* file = fdopen(fd, "rb");
    // Until fdopen succeeds the descriptor must be closed here; afterwards fclose does it.
    if (!file) {
        int error = errno;
        close(fd);
        errno = error;
    }
    size = static_cast<long long>(info.st_size);
    return FileHandle(file, fclose);
}

// Copies the open file into the open entry; kQvZipOk or kQvZipFailed.
int copy_into_entry(zipFile archive, FILE* file, const char* path, char* buffer, const QvZipMessageSink& message) {
    for (;;) {
        size_t got = std::fread(buffer, 1, kCopyBufferBytes, file);
        // A short read means end of file or an error, and ferror tells them apart. A file of
        // exactly 16384 bytes takes a second read, which returns 0 and ends the loop.
        if (got < kCopyBufferBytes && std::ferror(file)) {
            tell(message, "error in reading %s\n", path);
            return kQvZipFailed;
        }
        if (got > 0) {
            int written = zipWriteInFileInZip(archive, buffer, static_cast<unsigned>(got));
            if (written < 0) {
                tell(message, "error in writing %s in the zipfile (%d)\n", path, written);
                return kQvZipFailed;
            }
        }
        if (got < kCopyBufferBytes)
            return kQvZipOk;
    }
}

// Adds one file as an entry; kQvZipOk, kQvZipFailed or the library's error
// from closing the entry.
int add_file(zipFile archive, const char* path, const QvZipTime& time, char* buffer,
             const QvZipMessageSink& message) {
    long long size = 0;
    FileHandle file = open_input(path, size);
    if (!file) {
        tell(message, "error in opening %s for reading\n", path);
        return kQvZipFailed;
    }
    tell(message, "File : %s is %lld bytes\n", path, size);
    const bool zip64 = size >= kQvZipLargeFileBytes;

    zip_fileinfo info{};
    info.dosDate = qv_zip_dos_date_time(time);
    const std::string name = qv_zip_entry_name(path);
    // The negative window size asks zlib for a raw deflate stream, the form a zip entry holds. The
    // null password leaves the entry unencrypted.
    int opened = zipOpenNewFileInZip4_64(archive, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                         Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY,
                                         nullptr, 0, 0, 0, zip64 ? 1 : 0);
    if (opened != ZIP_OK) {
        tell(message, "error in opening %s in zipfile (%d)\n", path, opened);
        return kQvZipFailed;
    }
    int result = copy_into_entry(archive, file.get(), path, buffer, message);
    // The entry is still open here; zipClose in qv_zip_write finishes it.
    if (result != kQvZipOk)
        return result;
    int closed = zipCloseFileInZip(archive);
    if (closed != ZIP_OK)
        tell(message, "error in closing %s in the zipfile (%d)\n", path, closed);
    return closed;
}

}  // namespace

uint32_t qv_zip_dos_date_time(const QvZipTime& time) {
    // The year is kept as an offset from 1980 in 7 bits, which is why the range ends at 1980 +
    // 127.
    if (time.year < 1980)
        return (0u << 25) | (1u << 21) | (1u << 16);
    if (time.year > 2107)
        return (127u << 25) | (12u << 21) | (31u << 16) | (23u << 11) | (59u << 5) | 29u;
    // 2024-03-05 14:30:20 gives the date 44 * 512 + 3 * 32 + 5 = 22629 and the clock 14 * 2048 +
    // 30 * 32 + 10 = 29642. The masks keep a field from spilling into its neighbour but do not
    // correct a value out of range.
    uint32_t date = (static_cast<uint32_t>(time.year - 1980) << 9) | ((time.month & 0x0Fu) << 5) | (time.day & 0x1Fu);
    uint32_t clock = ((time.hour & 0x1Fu) << 11) | ((time.minute & 0x3Fu) << 5) | ((time.second / 2u) & 0x1Fu);
    return (date << 16) | clock;
}

std::string qv_zip_entry_name(const std::string& path) {
    // "DiagOutputDir/KovQvS.log" gives "KovQvS.log"; a path that ends in a separator gives an
    // empty name.
    size_t separator = path.find_last_of("/\\");
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

int qv_zip_write(const char* archive_path, const char* const* file_paths, const QvZipTime* times, int count,
                 const QvZipMessageSink& message) {
    // Refused before anything is created, and without a message.
    if (!archive_path || !*archive_path || !file_paths || !times || count <= 0)
        return kQvZipBadArguments;
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kCopyBufferBytes]);
    if (!buffer) {
        tell(message, "Error allocating memory\n");
        return kQvZipNoMemory;
    }

    // Must outlive the archive handle, as the library's callbacks receive this object's address.
    QvZipArchiveFile file(archive_path);
    zipFile archive = zipOpen2_64(archive_path, APPEND_STATUS_CREATE, nullptr, file.functions());
    if (!archive) {
        tell(message, "error opening %s\n", archive_path);
        // The library may give up after the file was created; if the open callback did not
        // succeed, this does nothing.
        file.remove();
        return kQvZipFailed;
    }
    tell(message, "creating %s\n", archive_path);

    int result = kQvZipOk;
    for (int i = 0; i < count && result == kQvZipOk; ++i) {
        if (!file_paths[i]) {
            tell(message, "error in opening (null) for reading\n");
            result = kQvZipFailed;
        } else {
            result = add_file(archive, file_paths[i], times[i], buffer.get(), message);
        }
    }
    // An archive whose end could not be written is broken: it fails too.
    int closed = zipClose(archive, nullptr);
    // The earlier error wins: a close error becomes the result only when all files went in.
    // Removal waits until the library has let go of the file.
    if (closed != ZIP_OK) {
        tell(message, "error in closing %s (%d)\n", archive_path, closed);
        if (result == kQvZipOk)
            result = closed;
    }
    if (result != kQvZipOk)
        file.remove();
    return result;
}

// C linkage keeps the exported name plain. fputs adds no newline, as the messages carry their own.
extern "C" __attribute__((visibility("default"))) int QvZipFile(const char* archive_path,
                                                                const char* const* file_paths,
                                                                const QvZipTime* times, int count) {
    return qv_zip_write(archive_path, file_paths, times, count, [](const std::string& line) {
        std::fputs(line.c_str(), stdout);
    });
}
