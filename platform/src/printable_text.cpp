#include "kovplatform/printable_text.h"

namespace kovplatform {

std::string printable_text(std::string_view text, size_t limit) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const bool cut = text.size() > limit;
    if (cut)
        text = text.substr(0, limit);
    std::string out;
    out.reserve(text.size() + (cut ? 3 : 0));
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\\': out += "\\\\"; break;
        default:
            if (u < 0x20 || u == 0x7F) {
                out += "\\x";
                out += kHex[u >> 4];
                out += kHex[u & 0xF];
            } else {
                out += c;
            }
        }
    }
    if (cut)
        out += "...";
    return out;
}

}  // namespace kovplatform
