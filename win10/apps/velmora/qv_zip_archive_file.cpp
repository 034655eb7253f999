/*
 * Supplies minizip with stdio callbacks for the archive file while keeping the open under this
 * object's control. The library hands back the object as opaque and the FILE from open as stream.
 * The open callback records its success or errno in the object, and remove acts on that record, so
 * it unlinks only a path that was opened here.
 */
#include "qv_zip_archive_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "kovplatform/private_files.h"

namespace {

uLong ZCALLBACK read_file(voidpf, voidpf stream, void* buffer, uLong size) {
    return static_cast<uLong>(std::fread(buffer, 1, size, static_cast<FILE*>(stream)));
}

uLong ZCALLBACK write_file(voidpf, voidpf stream, const void* buffer, uLong size) {
    return static_cast<uLong>(std::fwrite(buffer, 1, size, static_cast<FILE*>(stream)));
}

ZPOS64_T ZCALLBACK tell_file(voidpf, voidpf stream) {
    off_t position = ftello(static_cast<FILE*>(stream));
    // The return type is unsigned, so a failure is passed on as -1 converted, with all bits set.
    return position < 0 ? static_cast<ZPOS64_T>(-1) : static_cast<ZPOS64_T>(position);
}

long ZCALLBACK seek_file(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    int whence;
    // Mapped by name, so nothing depends on the library's codes matching those of stdio.
    switch (origin) {
    case ZLIB_FILEFUNC_SEEK_CUR: whence = SEEK_CUR; break;
    case ZLIB_FILEFUNC_SEEK_END: whence = SEEK_END; break;
    case ZLIB_FILEFUNC_SEEK_SET: whence = SEEK_SET; break;
    default: return -1;
    }
    return fseeko(static_cast<FILE*>(stream), static_cast<off_t>(offset), whence) == 0 ? 0 : -1;
}

int ZCALLBACK close_file(voidpf, voidpf stream) {
    // fclose flushes what is still buffered, so a full disk may first show here and then fails the
    // close of the archive.
    return std::fclose(static_cast<FILE*>(stream)) == 0 ? 0 : -1;
}

int ZCALLBACK error_file(voidpf, voidpf stream) {
    return std::ferror(static_cast<FILE*>(stream));
}

}  // namespace

QvZipArchiveFile::QvZipArchiveFile(std::string path) : path_(std::move(path)) {
    functions_.zopen64_file = &QvZipArchiveFile::open;
    functions_.zread_file = read_file;
    functions_.zwrite_file = write_file;
    functions_.ztell64_file = tell_file;
    functions_.zseek64_file = seek_file;
    functions_.zclose_file = close_file;
    functions_.zerror_file = error_file;
    functions_.opaque = this;
}

voidpf QvZipArchiveFile::open(voidpf opaque, const void* filename, int mode) {
    auto* self = static_cast<QvZipArchiveFile*>(opaque);
    // The archive is only ever created: reading back or appending to one
    // that is there already is not what this writer does.
    if (!filename || (mode & ZLIB_FILEFUNC_MODE_CREATE) == 0 || self->path_ != static_cast<const char*>(filename)) {
        self->open_error_ = EINVAL;
        return nullptr;
    }
    FILE* file = kovplatform::fopen_private(self->path_, "wb");
    if (!file) {
        self->open_error_ = errno;
        return nullptr;
    }
    // Set only after a successful open: when a file already at the path was refused, remove must
    // leave it alone.
    self->opened_ = true;
    return file;
}

void QvZipArchiveFile::remove() {
    if (opened_)
        unlink(path_.c_str());
    opened_ = false;
}
