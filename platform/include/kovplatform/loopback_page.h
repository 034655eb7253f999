#pragma once
// One HTML page served on loopback for as long as the object lives: a page
// the user's own browser can open while the program that has it may run as
// another user (root), whose files that browser cannot read.
//
// It listens on 127.0.0.1, at a port the system picks, and answers GET and
// HEAD of one path made of 128 random bits; any other path gets 404, another
// method on the path 405, a request line that does not parse 400, a request
// head over 8 KiB 431. Every answer forbids caching and sending the address
// on as a referrer. Each connection takes one request and is closed; one
// that sends no whole request within 30 s is dropped, and at most 16 are held
// at once (the oldest is dropped first), so an idle connection holds up no
// other. Nothing is written anywhere: when the object is destroyed the port
// is closed and the page is gone.
#include <memory>
#include <string>

namespace kovplatform {

class LoopbackPage {
public:
    // Starts serving html; throws PlatformError when it cannot listen.
    explicit LoopbackPage(std::string html);
    // Stops serving; the port is closed when it returns.
    ~LoopbackPage();
    LoopbackPage(const LoopbackPage&) = delete;
    LoopbackPage& operator=(const LoopbackPage&) = delete;

    // "http://127.0.0.1:PORT/PATH".
    const std::string& url() const;

private:
    class Server;
    std::unique_ptr<Server> server_;
};

}  // namespace kovplatform
