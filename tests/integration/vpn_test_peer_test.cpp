// The test portal and gateway's own plumbing: scripted answers in order,
// form fields recorded in the body's order, a rewritten script taking over;
// the gateway's ESP association written to a file for an ESP end of its own;
// the ESP end's count of datagrams that came out of order.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <cjson/cJSON.h>

#include <map>
#include <memory>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gateway_network.h"
#include "test_support.h"
#include "tls_peer.h"
#include "vpn_test_peer.h"

namespace {

using kovtest::VpnTestPeer;

std::string post(const VpnTestPeer& peer, const std::string& path, const std::string& body) {
    const kovtest::TestPki& pki = kovtest::TestPki::get();
    std::string out;
    kovtest::run_args({"curl", "-s", "--noproxy", "*", "--cacert", pki.bundle, "--resolve",
                       "localhost:" + std::to_string(peer.port()) + ":127.0.0.1", "-w", " %{http_code}",
                       "--data-binary", body, "https://localhost:" + std::to_string(peer.port()) + path},
                      &out);
    return out;
}

TEST(VpnTestPeer, ServesScriptedAnswersInOrderAndRecordsTheForm) {
    const kovtest::TestPki& pki = kovtest::TestPki::get();
    VpnTestPeer::Options options;
    options.cert = pki.leaf;
    options.key = pki.leaf_key;
    options.modules = "";
    options.script_json = R"({"answers": {"/a.esp": [{"status": 200, "body": "first"},
                                                     {"status": 512, "body": "second"}]}})";
    VpnTestPeer peer(options);
    ASSERT_TRUE(peer.ok());

    EXPECT_EQ(post(peer, "/a.esp", "b=2&a=1&b=3&empty=&sp=x+y%26z"), "first 200");
    EXPECT_EQ(post(peer, "/a.esp", ""), "second 512");
    EXPECT_EQ(post(peer, "/a.esp", ""), "not found 404");  // queue used up, no module serves it

    peer.set_script(R"({"answers": {"/a.esp": [{"status": 200, "body": "again"}]}})");
    EXPECT_EQ(post(peer, "/a.esp", ""), "again 200");

    ASSERT_TRUE(peer.wait_for_requests(4));
    std::vector<kovtest::PeerRequest> requests = peer.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/a.esp");
    EXPECT_EQ(requests[0].form_names(), (std::vector<std::string>{"b", "a", "b", "empty", "sp"}));
    EXPECT_EQ(requests[0].field("b"), "2");
    EXPECT_TRUE(requests[0].has_field("empty"));
    EXPECT_EQ(requests[0].field("sp"), "x y&z");
    EXPECT_EQ(requests[1].answer_status, 512);
    EXPECT_EQ(requests[2].answer_status, 404);
}

// The text of the first element of that name in an XML answer; empty when
// there is none.
std::string element(const std::string& xml, const std::string& name, size_t from = 0) {
    const size_t start = xml.find("<" + name + ">", from);
    if (start == std::string::npos)
        return "";
    const size_t text = start + name.size() + 2;
    const size_t end = xml.find("</" + name + ">", text);
    return end == std::string::npos ? "" : xml.substr(text, end - text);
}

// The association file's members as text (numbers printed as integers).
std::map<std::string, std::string> sa_file_members(const std::string& path) {
    std::map<std::string, std::string> members;
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> json(cJSON_Parse(kovtest::read_file(path).c_str()), cJSON_Delete);
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, json.get()) {
        if (cJSON_IsString(item))
            members[item->string] = item->valuestring;
        else if (cJSON_IsNumber(item))
            members[item->string] = std::to_string(static_cast<long>(item->valuedouble));
    }
    return members;
}

// Each configuration answer's association replaces the file's: what the
// client was told (SPIs, algorithms, keys, the ESP port, its tunnel
// address) and where each end is, in a file only the owner may read.
TEST(VpnTestPeer, GatewayWritesTheAnswersAssociationToItsFile) {
    const kovtest::TestPki& pki = kovtest::TestPki::get();
    kovtest::TempDir dir;
    const std::string sa_file = dir.file("sa.json");
    VpnTestPeer::Options options;
    options.cert = pki.leaf;
    options.key = pki.leaf_key;
    options.modules = "gateway";
    options.users = {{"alice", "sa-File-7"}};
    options.sets = {{"gateway.sa-file", sa_file}, {"gateway.ip", "10.99.0.2"}, {"gateway.udp-port", "4533"}};
    VpnTestPeer peer(options);
    ASSERT_TRUE(peer.ok());

    const std::string jnlp = post(peer, "/ssl-vpn/login.esp", "user=alice&passwd=sa-File-7");
    const std::string cookie = element(jnlp, "argument", jnlp.find("</argument>"));
    ASSERT_FALSE(cookie.empty()) << jnlp;
    for (const char* enc : {"aes-128-cbc", "aes-256-gcm"}) {
        SCOPED_TRACE(enc);
        const std::string answer =
            post(peer, "/ssl-vpn/getconfig.esp", "authcookie=" + cookie + "&enc-algo=" + enc);
        const std::string ipsec = element(answer, "ipsec");
        ASSERT_FALSE(ipsec.empty()) << answer;
        std::map<std::string, std::string> expected = {
            {"enc-algo", enc}, {"hmac-algo", element(ipsec, "hmac-algo")},
            {"c2s-spi", element(ipsec, "c2s-spi")}, {"s2c-spi", element(ipsec, "s2c-spi")},
            {"gateway-address", "127.0.0.1"}, {"gateway-port", element(ipsec, "udp-port")},
            {"client-address", "127.0.0.1"}, {"client-port", "0"},
            {"tunnel-address", element(answer, "ip-address")}};
        for (const char* key : {"ekey-c2s", "ekey-s2c", "akey-c2s", "akey-s2c"})
            expected[key] = element(element(ipsec, key), "val");
        EXPECT_EQ(expected.at("gateway-port"), "4533");
        EXPECT_EQ(expected.at("tunnel-address"), "10.99.0.2");
        EXPECT_EQ(sa_file_members(sa_file), expected);
        struct stat info {};
        ASSERT_EQ(lstat(sa_file.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u);
    }
}

// The ESP end counts each ESP datagram whose sequence number is at or below
// the highest it received before (the order is judged before the packet is
// opened: these carry no valid ESP body, only the SPI and the number).
// The record lists the requests in the order the peer read them, also when
// an earlier request's answer ends after a later one's. The report file is
// a pipe, larger reports than it holds: the report's answer waits until the
// test drains the pipe, after the later request has been answered.
TEST(VpnTestPeer, RecordKeepsTheOrderOfArrivalBehindASlowAnswer) {
    const kovtest::TestPki& pki = kovtest::TestPki::get();
    kovtest::TempDir dir;
    VpnTestPeer::Options options;
    options.cert = pki.leaf;
    options.key = pki.leaf_key;
    options.modules = "gateway";
    options.users = {{"alice", "Order-Of-3"}};
    options.sets = {{"gateway.hip-record-dir", dir.path()}};
    VpnTestPeer peer(options);
    ASSERT_TRUE(peer.ok());
    const std::string jnlp = post(peer, "/ssl-vpn/login.esp", "user=alice&passwd=Order-Of-3");
    const std::string cookie = element(jnlp, "argument", jnlp.find("</argument>"));
    ASSERT_FALSE(cookie.empty()) << jnlp;

    const std::string pipe_path = dir.file("report.xml");
    ASSERT_EQ(mkfifo(pipe_path.c_str(), 0600), 0);
    const int pipe_end = open(pipe_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(pipe_end, 0);
    std::string report_answer;
    std::thread report([&] {
        report_answer = post(peer, "/ssl-vpn/hipreport.esp",
                             "authcookie=" + cookie + "&report=" + std::string(80 * 1024, 'r'));
    });
    // The report's answer has begun: its writing waits on the full pipe.
    pollfd readable{pipe_end, POLLIN, 0};
    const bool began = poll(&readable, 1, 120000) == 1;
    std::string later_answer;
    if (began)
        later_answer = post(peer, "/ssl-vpn/logout.esp", "authcookie=" + cookie);
    char chunk[4096];
    for (;;) {  // to the end of the report (its writer closes the pipe)
        pollfd drain{pipe_end, POLLIN, 0};
        if (poll(&drain, 1, 120000) != 1 || read(pipe_end, chunk, sizeof chunk) <= 0)
            break;
    }
    report.join();
    close(pipe_end);
    ASSERT_TRUE(began) << "the report's answer never began";
    EXPECT_NE(later_answer.find(" 200"), std::string::npos) << later_answer;
    EXPECT_NE(report_answer.find(" 200"), std::string::npos) << report_answer;

    ASSERT_TRUE(peer.wait_for_requests(3));
    std::vector<std::string> paths;
    for (const kovtest::PeerRequest& request : peer.requests())
        paths.push_back(request.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"/ssl-vpn/login.esp", "/ssl-vpn/hipreport.esp", "/ssl-vpn/logout.esp"}));
}

TEST(VpnTestPeer, EspEndCountsDatagramsNumberedAtOrBelowOneSeenBefore) {
    struct Case {
        std::vector<uint32_t> sequence;
        long out_of_order;
        std::string samples;  // as the report lists them
    };
    const Case cases[] = {
        {{1, 2, 3, 4}, 0, "[]"},
        {{1, 3, 2, 4, 5}, 1, "[2]"},
        {{1, 2, 2, 3}, 1, "[2]"},
        {{1, 5, 2, 3, 6, 4}, 3, "[2, 3, 4]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.sequence));
        kovtest::TempDir dir;
        const kovtest::EspEndReport report(dir.file("esp-report.json"));
        VpnTestPeer::Options options;
        options.modules = "esp";
        options.sets = {{"esp.c2s-spi", "11223344"}, {"esp.s2c-spi", "55667788"},
                        {"esp.enc-algo", "aes-128-gcm"}, {"esp.ekey-c2s", std::string(40, '1')},
                        {"esp.ekey-s2c", std::string(40, '2')}, {"esp.report", report.path()},
                        {"esp.silent", "on"}};
        VpnTestPeer peer(options);
        ASSERT_TRUE(peer.ok());
        sockaddr_in end{};
        end.sin_family = AF_INET;
        end.sin_port = htons(static_cast<uint16_t>(std::stoi(peer.start_value("ESP-PORT"))));
        end.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        for (uint32_t number : c.sequence) {
            std::vector<uint8_t> datagram = {0x11, 0x22, 0x33, 0x44, 0, 0, 0, 0};
            const uint32_t wire = htonl(number);
            std::memcpy(datagram.data() + 4, &wire, sizeof wire);
            datagram.resize(64, 0xee);
            EXPECT_EQ(sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&end),
                             sizeof end),
                      static_cast<ssize_t>(datagram.size()));
        }
        close(fd);
        // Each datagram's last step: its body fails to open.
        ASSERT_TRUE(kovtest::wait_until(
            [&] { return report.counter("decrypt_errors") == static_cast<long>(c.sequence.size()); }))
            << report.text();
        EXPECT_EQ(report.counter("out_of_order"), c.out_of_order) << report.text();
        EXPECT_NE(report.text().find("\"out_of_order_samples\": " + c.samples), std::string::npos) << report.text();
    }
}

}  // namespace
