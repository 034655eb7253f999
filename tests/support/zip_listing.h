#pragma once
// An archive as python's zipfile reads it, on its own: one line per entry,
// "NAME SIZE Y-M-D h:m:s MARK", MARK "zip64" when the entry's central record
// carries the ZIP64 field and empty otherwise. With check_data, every
// entry's data is inflated and its CRC checked first ("BAD NAME" leads the
// listing for the first that fails).
#include <string>

#include "test_support.h"

namespace kovtest {

inline std::string zip_listing(const std::string& archive, bool check_data = true) {
    const std::string script =
        "import struct, sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "bad = z.testzip() if sys.argv[2] == '1' else None\n"
        "print('BAD', bad) if bad else None\n"
        "for i in z.infolist():\n"
        "    ids, x = [], i.extra\n"
        "    while len(x) >= 4:\n"
        "        tag, size = struct.unpack('<HH', x[:4]); ids.append(tag); x = x[4 + size:]\n"
        "    print(i.filename, i.file_size, '%d-%d-%d %d:%d:%d' % i.date_time, 'zip64' if 1 in ids else '')\n";
    return command_output("/usr/bin/python3 -c \"" + script + "\" '" + archive + "' " + (check_data ? "1" : "0") +
                          " 2>&1");
}

}  // namespace kovtest
