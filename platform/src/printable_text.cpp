/*
 * Rewrites control characters and backslashes as visible escapes, so that text can be shown or
 * logged. printable_text walks its input with control_character_at and character_length_at, lets
 * control_character_escape write each control character and copies the other characters whole.
 * printable_xml cuts XML into tags and the text between them and sends these runs through
 * printable_text.
 */
#include "kovplatform/printable_text.h"

#include "kovplatform/control_escape.h"

namespace kovplatform {

// Returns the length written (2, 4 or 6) and adds no terminating null, so the caller must use that
// length. An empty control counts as byte 0.
size_t control_character_escape(std::string_view control, char (&out)[kControlEscapeSize]) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out[0] = '\\';
    if (control.size() <= 1) {
        const auto c = static_cast<unsigned char>(control.empty() ? 0 : control[0]);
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
    // Two bytes: 110xxxxx 10xxxxxx; three: 1110xxxx 10xxxxxx 10xxxxxx.
    const auto byte = [&](size_t at) { return static_cast<unsigned>(static_cast<unsigned char>(control[at])); };
    const unsigned code = control.size() == 2 ? (byte(0) & 0x1F) << 6 | (byte(1) & 0x3F)
                                              : (byte(0) & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
    out[1] = 'u';
    for (int digit = 0; digit < 4; ++digit)
        out[2 + digit] = kHex[(code >> (12 - 4 * digit)) & 0xF];
    return 6;
}

std::string printable_text(std::string_view text, size_t limit) {
    // The limit counts input bytes; escapes and the closing "..." can make the result longer.
    const bool cut = text.size() > limit;
    if (cut)
        text = text.substr(0, limit);
    std::string out;
    out.reserve(text.size() + (cut ? 3 : 0));
    for (size_t at = 0; at < text.size();) {
        // Doubled, so that a backslash and an n in the text cannot pass for an escaped line break.
        if (text[at] == '\\') {
            out += "\\\\";
            ++at;
        } else if (const size_t control = control_character_at(text.substr(at))) {
            char escape[kControlEscapeSize];
            out.append(escape, control_character_escape(text.substr(at, control), escape));
            at += control;
        } else {
            const size_t character = character_length_at(text.substr(at));
            out.append(text.substr(at, character));
            at += character;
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
        // A tag runs through its '>', other text stops before the next '<', and either reaches to
        // the end when that is missing.
        size_t end = xml[at] == '<' ? xml.find('>', at) : xml.find('<', at);
        end = end == std::string_view::npos ? xml.size() : end + (xml[at] == '<' ? 1 : 0);
        const std::string_view run = xml.substr(at, end - at);
        // Whitespace between tags stays, which keeps the indentation; a line break inside a tag or
        // beside other text is escaped.
        if (xml[at] != '<' && run.find_first_not_of(" \t\n") == std::string_view::npos)
            out += run;
        else
            out += printable_text(run, run.size());
        at = end;
    }
    return out;
}

}  // namespace kovplatform
