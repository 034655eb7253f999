#pragma once
// A real tinyproxy on the loopback addresses of the test's namespace, with a
// generated configuration; stopped by the destructor. It has no "Allow"
// lines: the namespace holds nothing but the test, and tinyproxy misreads
// IPv6 client addresses.
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "test_support.h"

namespace kovtest {

class TinyproxyPeer {
public:
    // connect_port: the only port CONNECT may reach; user and password set
    // Basic authentication when not empty.
    TinyproxyPeer(uint16_t port, uint16_t connect_port, const std::string& user = "",
                  const std::string& password = "")
        : port_(port) {
        std::string config = "Port " + std::to_string(port) +
                             "\n"
                             "Timeout 10\n"
                             "LogFile \"" + dir_.file("tinyproxy.log") + "\"\n"
                             "LogLevel Info\n"
                             "MaxClients 20\n"
                             "ConnectPort " + std::to_string(connect_port) + "\n";
        if (!user.empty())
            config += "BasicAuth " + user + " " + password + "\n";
        write_file(dir_.file("tinyproxy.conf"), config);
        pid_ = fork();
        if (pid_ == 0) {
            std::string conf = dir_.file("tinyproxy.conf");
            execlp("tinyproxy", "tinyproxy", "-d", "-c", conf.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        ready_ = wait_until_listening();
    }

    ~TinyproxyPeer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }

    TinyproxyPeer(const TinyproxyPeer&) = delete;
    TinyproxyPeer& operator=(const TinyproxyPeer&) = delete;

    bool ready() const { return ready_; }
    std::string log() const { return read_file(dir_.file("tinyproxy.log")); }

private:
    bool wait_until_listening() {
        for (int i = 0; i < 300; ++i) {
            int s = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port_);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bool up = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            close(s);
            if (up)
                return true;
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    TempDir dir_;
    uint16_t port_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace kovtest
