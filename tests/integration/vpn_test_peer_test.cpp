// The test portal and gateway's own plumbing: scripted answers in order,
// form fields recorded in the body's order, a rewritten script taking over.
#include <gtest/gtest.h>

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

}  // namespace
