// Feeds arbitrary bytes to the XML reader; a parsed document is printed and
// the text read back, so the writer runs on every tree the reader builds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kov_log.h"
#include "kov_obj_xml.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kov_debug_level = 0;  // keep the log quiet; formatting still runs below
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);  // adds the NUL
    kov_mem_stats stats{};
    char error[kov_xml_error_size] = "";
    kov_objdb* doc = kov_obj_xml_from_buf_base(&stats, text.c_str(), error);
    if (strnlen(error, sizeof error) >= sizeof error)
        abort();  // the error text must stay terminated
    if (doc) {
        char* printed = nullptr;
        uint32_t length = 0;
        if (kov_obj_xml_print_to_buf(&stats, doc->root, &printed, &length) == 0) {
            if (strlen(printed) + 1 != length)
                abort();
            char error2[kov_xml_error_size] = "";
            kov_objdb_free(kov_obj_xml_from_buf_base(&stats, printed, error2));
            kov_obj_xml_free_buf(&stats, printed, length);
        }
        kov_objdb_free(doc);
    }
    if (stats.allocated != stats.freed)
        abort();  // every byte allocated for a parse is released
    return 0;
}
