// A page served on loopback while its object lives: at its own random path
// only, to GET and HEAD, never held up by an idle connection, and gone
// (the port closed) with the object.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>

#include "kovplatform/loopback_page.h"
#include "loopback_ports.h"

namespace {

// The word SAMLRequest in this page doubles as a marker: the first test searches the refusals for
// it to prove that no part of the form leaked. A changed page has to keep the word, or that check
// passes without testing anything.
constexpr char kPage[] = "<html><body><form method=\"post\"><input name=\"SAMLRequest\" value=\"x\"/></form></body></html>";

// Port 0 means the url did not have the expected form, so the tests assert on the port before they
// use the path.
struct PageAddress {
    uint16_t port = 0;
    std::string path;
};

// Checks the form of the url while taking it apart: the numeric loopback host, a decimal port, and
// a path of one slash and 32 lowercase hex digits. The match covers the whole text, so a trailing
// slash or a query yields the empty result.
PageAddress address_of(const std::string& url) {
    std::smatch match;
    static const std::regex form("^http://127\\.0\\.0\\.1:([0-9]+)(/[0-9a-f]{32})$");
    if (!std::regex_match(url, match, form))
        return {};
    return {static_cast<uint16_t>(std::stoi(match[1])), match[2]};
}

// Sends the request and reads the answer to the end of the connection; the
// deadline is a safety net only.
std::string ask_page(uint16_t port, const std::string& request) {
    // The text returned for a failed connect matches no status line, so a caller comparing answers
    // fails with a readable word.
    int fd = kovtest::connect_loopback(port);
    if (fd < 0)
        return "(refused)";
    (void)!send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        pollfd probe{fd, POLLIN, 0};
        // Each poll waits a second at most, so the deadline is looked at again even when nothing
        // arrives. Whatever was read until then is still returned.
        if (std::chrono::steady_clock::now() >= deadline || poll(&probe, 1, 1000) < 0)
            break;
        if (!probe.revents)
            continue;
        char buffer[4096];
        ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        // Zero is the peer's orderly close and a negative value an error such as a reset; both end
        // the answer and keep the bytes gathered so far.
        if (got <= 0)
            break;
        answer.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    return answer;
}

// Adds 4 to step over the blank line: in "HTTP/1.1 200 OK\r\n\r\nabc" the mark is found at 15 and
// the body starts at 19. Without a blank line the result is empty too, so an empty body alone does
// not prove a complete answer.
std::string body_of(const std::string& answer) {
    const size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

TEST(LoopbackPage, ServesThePageAtItsOwnPathOnly) {
    kovplatform::LoopbackPage page(kPage);
    const PageAddress at = address_of(page.url());
    ASSERT_NE(at.port, 0) << page.url();
    // Changes only the last digit, 0 to 1 and everything else to 0, so the path keeps its valid
    // form but differs from the real one.
    const std::string near_path = at.path.substr(0, at.path.size() - 1) + (at.path.back() == '0' ? "1" : "0");
    // The rows also fix which check wins: POST gets 405 at the page's path but 404 elsewhere, and
    // a lowercase method gets 400 even at the right path.
    struct Case {
        std::string request;
        std::string status_line;
        std::string body;  // "-": not looked at
    } cases[] = {
        {"GET " + at.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 200 OK", kPage},
        {"GET " + at.path + " HTTP/1.0\n\n", "HTTP/1.1 200 OK", kPage},
        {"HEAD " + at.path + " HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", ""},
        {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", "-"},
        {"GET " + near_path + " HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", "-"},
        {"GET " + at.path + "/ HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", "-"},
        {"GET " + at.path + "?x=1 HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", "-"},
        {"GET /sign-in.html HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", "-"},
        {"POST " + at.path + " HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", "-"},
        {"POST /elsewhere HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 404 Not Found", "-"},
        {"nonsense\r\n\r\n", "HTTP/1.1 400 Bad Request", "-"},
        {"GET " + at.path + "\r\n\r\n", "HTTP/1.1 400 Bad Request", "-"},
        {"get " + at.path + " HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", "-"},
        {"GET " + at.path + " SPDY/3\r\n\r\n", "HTTP/1.1 400 Bad Request", "-"},
        {"GET " + at.path + " HTTP/1.1\r\nX-Long: " + std::string(9000, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large", "-"},
    };
    for (const Case& c : cases) {
        // Cut to 60 characters to keep the 9000-byte header out of the failure text.
        SCOPED_TRACE(c.request.substr(0, 60));
        const std::string answer = ask_page(at.port, c.request);
        // If there is no line end, find gives npos and the whole answer is compared.
        EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.status_line) << answer;
        // Both headers are required on refusals as well; the line ends around them pin the
        // complete value.
        EXPECT_NE(answer.find("\r\nCache-Control: no-store\r\n"), std::string::npos) << answer;
        EXPECT_NE(answer.find("\r\nReferrer-Policy: no-referrer\r\n"), std::string::npos) << answer;
        if (c.body != "-") {
            EXPECT_EQ(body_of(answer), c.body);
        }
        if (c.status_line != "HTTP/1.1 200 OK") {
            EXPECT_EQ(answer.find("SAMLRequest"), std::string::npos) << answer;
        }
    }
    EXPECT_NE(ask_page(at.port, "GET " + at.path + " HTTP/1.1\r\n\r\n").find("Content-Type: text/html; charset=utf-8"),
              std::string::npos);
}

TEST(LoopbackPage, EachPageHasAPathOfItsOwn) {
    kovplatform::LoopbackPage first(kPage);
    kovplatform::LoopbackPage second(kPage);
    const PageAddress a = address_of(first.url());
    const PageAddress b = address_of(second.url());
    ASSERT_NE(a.port, 0) << first.url();
    ASSERT_NE(b.port, 0) << second.url();
    EXPECT_NE(a.path, b.path);
    EXPECT_NE(a.port, b.port);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(ask_page(a.port, "GET " + b.path + " HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 404 Not Found", 0), 0u);
}

// A browser may open a connection and send nothing on it; more of them
// than the page holds at once drop the oldest.
TEST(LoopbackPage, IdleConnectionsHoldUpNoRequest) {
    kovplatform::LoopbackPage page(kPage);
    const PageAddress at = address_of(page.url());
    ASSERT_NE(at.port, 0) << page.url();
    std::vector<int> idle;
    for (int i = 0; i < 20; ++i)
        idle.push_back(kovtest::connect_loopback(at.port));
    // The request is made while the idle connections are still open; they are closed only
    // afterwards.
    EXPECT_EQ(body_of(ask_page(at.port, "GET " + at.path + " HTTP/1.1\r\n\r\n")), kPage);
    for (int fd : idle)
        if (fd >= 0)
            close(fd);
}

TEST(LoopbackPage, GoneWithItsObject) {
    // Held by pointer so that the page can be destroyed in the middle of the test, while its port
    // lives on in the copied address.
    auto page = std::make_unique<kovplatform::LoopbackPage>(kPage);
    const PageAddress at = address_of(page->url());
    ASSERT_NE(at.port, 0) << page->url();
    EXPECT_EQ(body_of(ask_page(at.port, "GET " + at.path + " HTTP/1.1\r\n\r\n")), kPage);
    // A connection still open when the page goes is closed with it.
    int open_connection = kovtest::connect_loopback(at.port);
    ASSERT_GE(open_connection, 0);
    page.reset();
    EXPECT_FALSE(kovtest::loopback_port_open(at.port));
    char byte;
    // An orderly close gives 0 and a reset gives -1; either shows that the connection ended
    // without data.
    EXPECT_LE(recv(open_connection, &byte, 1, 0), 0);
    close(open_connection);
}

}  // namespace
