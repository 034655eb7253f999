#include "kovplatform/printable_text.h"

#include "kovplatform/control_escape.h"

namespace kovplatform {

size_t control_character_escape(unsigned char c, char (&out)[4]) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out[0] = '\\';
    switch (c) {
    case '\n': out[1] = 'n'; return 2;
    case '\r': out[1] = 'r'; return 2;
    case '\t': out[1] = 't'; return 2;
    default:
        out[1] = 'x';
        out[2] = kHex[c >> 4];
        out[3] = kHex[c & 0xF];
        return 4;
    }
}

std::string printable_text(std::string_view text, size_t limit) {
    const bool cut = text.size() > limit;
    if (cut)
        text = text.substr(0, limit);
    std::string out;
    out.reserve(text.size() + (cut ? 3 : 0));
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '\\') {
            out += "\\\\";
        } else if (is_control_character(u)) {
            char escape[4];
            out.append(escape, control_character_escape(u, escape));
        } else {
            out += c;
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
