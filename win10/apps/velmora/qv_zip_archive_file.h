#pragma once
// The archive file under the zip library: created through the private-file
// helper (mode 0600, never through a symbolic or a second hard link), and
// removed again when the archive fails.
#include <string>

#include <minizip/ioapi.h>

class QvZipArchiveFile {
public:
    explicit QvZipArchiveFile(std::string path);
    ~QvZipArchiveFile() = default;
    QvZipArchiveFile(const QvZipArchiveFile&) = delete;
    QvZipArchiveFile& operator=(const QvZipArchiveFile&) = delete;

    // The file functions the zip library writes the archive through.
    zlib_filefunc64_def* functions() { return &functions_; }
    // errno of the failed open, 0 when it did not fail.
    int open_error() const { return open_error_; }
    // Removes the archive when this object created or replaced it.
    void remove();

private:
    static voidpf open(voidpf opaque, const void* filename, int mode);

    std::string path_;
    zlib_filefunc64_def functions_{};
    bool opened_ = false;
    int open_error_ = 0;
};
