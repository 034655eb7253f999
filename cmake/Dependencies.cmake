find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(CJSON REQUIRED IMPORTED_TARGET libcjson)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(LIBXML2 REQUIRED IMPORTED_TARGET libxml-2.0)
pkg_check_modules(MINIZIP IMPORTED_TARGET minizip)
# The proxy script evaluator's system call filter.
pkg_check_modules(SECCOMP REQUIRED IMPORTED_TARGET libseccomp)
# The TUN channel's rule set (the host only, never the plug-in).
pkg_check_modules(NFTABLES REQUIRED IMPORTED_TARGET libnftables)
find_package(ZLIB)
