// A text a server sends, planted with a line break or another control
// character and a log line of its own after it, reaches the log escaped
// wherever it is logged: nothing of it starts a line. Each field goes in
// through the code that reads it from the server's answer.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "CObjDB.h"
#include "TirnelImpl_replies.h"
#include "config/CKovCfgGateway.h"
#include "conversation_test_support.h"
#include "gateway/CKovGateway.h"
#include "kovplatform/control_escape.h"
#include "kovplatform/printable_text.h"
#include "log_capture.h"
#include "tunnel/CClientConfig.h"
#include "tunnel/CKovNATTunnelVPN.h"

namespace {

// What a hostile server writes after the break: a line of its own choosing.
constexpr char kForged[] = "KOVFORGED 01/01/26 00:00:00:000 (T1) Error(  1): planted";

// Whether a control character ends the text.
bool ends_in_control(std::string_view text) {
    for (size_t length = 1; length <= 3 && length <= text.size(); ++length)
        if (kovplatform::control_character_at(text.substr(text.size() - length)) == length)
            return true;
    return false;
}

std::string xml_text(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else
            out += c;
    }
    return out;
}

// A gateway's configuration answer with its ESP section, one element's text
// replaced.
std::string gateway_config(const std::string& element, const std::string& text) {
    std::string ipsec =
        "<ipsec><udp-port>4501</udp-port><ipsec-mode>esp-tunnel</ipsec-mode><enc-algo>aes-128-cbc</enc-algo>"
        "<hmac-algo>sha1</hmac-algo><c2s-spi>0xA1B2C3D4</c2s-spi><s2c-spi>0x0F0E0D0C</s2c-spi>"
        "<akey-s2c><bits>160</bits><val>00112233445566778899aabbccddeeff00112233</val></akey-s2c>"
        "<ekey-s2c><bits>128</bits><val>0102030405060708090a0b0c0d0e0f10</val></ekey-s2c>"
        "<akey-c2s><bits>160</bits><val>ffeeddccbbaa99887766554433221100ffeeddcc</val></akey-c2s>"
        "<ekey-c2s><bits>128</bits><val>100f0e0d0c0b0a090807060504030201</val></ekey-c2s></ipsec>"
        "<ssl-tunnel-url>/ssl-tunnel-connect</ssl-tunnel-url>";
    const std::string open = "<" + element + ">";
    const size_t from = ipsec.find(open) + open.size();
    ipsec.replace(from, ipsec.find("</" + element + ">") - from, xml_text(text));
    return "<response status=\"success\"><netmask>255.255.255.255</netmask>" + ipsec + "</response>";
}

// The gateway's configuration read, then the ESP tunnel set up from it.
void read_gateway_config(const std::string& element, const std::string& text) {
    CKovMSService* no_service = nullptr;
    CKovGateway gateway(no_service, "gw.example");
    CClientConfig config(nullptr, nullptr);
    if (config.SetConfig(&gateway, 0, "192.0.2.10", "", false, 443, nullptr, "p",
                         gateway_config(element, text).c_str(), nullptr) != 0)
        return;
    CKovNATTunnelVPN tunnel(nullptr);
    tunnel.SetConfig_priv(&config);
}

struct Field {
    const char* name;
    std::function<void(const std::string& text)> feed;
};

TEST(ServerTextLogLines, NoPlantedBreakStartsALine) {
    kovtest::ConversationFixture f;
    const Field fields[] = {
        {"portal's region code",
         [](const std::string& text) {
             CKovCfgGateway gateway;
             gateway.SetData("gw", nullptr, 1, false, false, nullptr, false);
             gateway.AddRegionPriority("US", 2);
             gateway.GetPriorityBaseOnRegion(text.c_str());
         }},
        {"configuration's save-user-credentials",
         [](const std::string& text) {
             SendResponseToQva(("<response><type>hip</type><agent-config><save-user-credentials>" + xml_text(text) +
                                "</save-user-credentials></agent-config></response>")
                                   .c_str());
         }},
        {"gateway's SPI", [](const std::string& text) { read_gateway_config("c2s-spi", text); }},
        {"gateway's algorithm name", [](const std::string& text) { read_gateway_config("enc-algo", text); }},
        {"gateway's ssl-tunnel-url", [](const std::string& text) { read_gateway_config("ssl-tunnel-url", text); }},
        {"pre-login's connected-ip",
         [](const std::string& text) {
             CKovMSService* no_service = nullptr;
             CKovGateway gateway(no_service, "gw.example");
             gateway.SetConnectedGwIp(text.c_str());
         }},
    };
    // Line feed, carriage return and line feed, a lone carriage return, a
    // terminal's erase-line before one, vertical tab, delete; in UTF-8 the
    // next line (NEL), the line and the paragraph separators, a terminal's
    // command introducer (CSI).
    const char* const breaks[] = {"\n", "\r\n", "\r", "\x1b[2K\r", "\v", "\x7f",
                                  "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xC2\x9B"};
    for (const Field& field : fields) {
        for (const char* brk : breaks) {
            SCOPED_TRACE(std::string(field.name) + " with " + kovplatform::printable_text(brk));
            const std::string planted = std::string(brk) + kForged;
            kovtest::LogCapture log(7);
            field.feed("10" + planted);
            // The field is logged, and its break is not: what comes before
            // the planted line is a printable character (an XML reader may
            // have made the break a line feed before it was logged).
            EXPECT_TRUE(log.contains(kForged)) << log.all();
            for (const std::string& message : log.messages())
                for (size_t at = message.find(kForged); at != std::string::npos; at = message.find(kForged, at + 1))
                    EXPECT_TRUE(at > 0 && !ends_in_control(std::string_view(message).substr(0, at))) << message;
        }
    }
}

}  // namespace
