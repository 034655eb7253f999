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

std::string printable_xml(std::string_view xml) {
    std::string out;
    out.reserve(xml.size());
    for (size_t at = 0; at < xml.size();) {
        size_t end = xml[at] == '<' ? xml.find('>', at) : xml.find('<', at);
        end = end == std::string_view::npos ? xml.size() : end + (xml[at] == '<' ? 1 : 0);
        const std::string_view run = xml.substr(at, end - at);
        if (xml[at] != '<' && run.find_first_not_of(" \t\n") == std::string_view::npos)
            out += run;
        else
            out += printable_text(run, run.size());
        at = end;
    }
    return out;
}

}  // namespace kovplatform
