#pragma once
// TLS peers for the HTTP client's tests on the loopback address: the Python
// test server of tests/peers (status codes, headers, echo, silence) and
// "openssl s_server -WWW" (which asks for client certificates, naming the
// CAs of its CA file). Stopped by their destructors.
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kovtest {

// A port on 127.0.0.1 that was free a moment ago.
inline uint16_t free_loopback_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(s, reinterpret_cast<sockaddr*>(&address), length);
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    close(s);
    return ntohs(address.sin_port);
}

inline bool loopback_port_open(uint16_t port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool up = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(s);
    return up;
}

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess() { stop(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts the program with its stdout on a pipe (read_line) and stderr
    // dropped.
    bool start(const std::vector<std::string>& arguments, const std::string& work_dir = "") {
        int pipe_fds[2];
        if (pipe(pipe_fds) != 0)
            return false;
        std::vector<char*> argv;
        for (const std::string& a : arguments)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(pipe_fds[1], 1);
            close(pipe_fds[0]);
            close(pipe_fds[1]);
            freopen("/dev/null", "w", stderr);
            freopen("/dev/null", "r", stdin);
            if (!work_dir.empty() && chdir(work_dir.c_str()) != 0)
                _exit(126);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        close(pipe_fds[1]);
        out_ = pipe_fds[0];
        return pid_ > 0;
    }

    // A line of the child's stdout within the time, without its newline.
    bool read_line(std::string& line, int timeout_ms) {
        line.clear();
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < end) {
            pollfd entry{out_, POLLIN, 0};
            if (poll(&entry, 1, 50) <= 0)
                continue;
            char c;
            if (read(out_, &c, 1) != 1)
                return false;
            if (c == '\n')
                return true;
            line += c;
        }
        return false;
    }

    bool running() { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (out_ >= 0) {
            close(out_);
            out_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

// tests/peers/https_test_server.py; plain HTTP when no certificate is given.
class HttpsTestServer {
public:
    HttpsTestServer(const std::string& cert, const std::string& key, const std::string& address = "127.0.0.1") {
        std::vector<std::string> arguments = {"/usr/bin/python3", KOV_TEST_SOURCE_DIR "/peers/https_test_server.py",
                                              "--address", address};
        if (!cert.empty())
            arguments.insert(arguments.end(), {"--cert", cert, "--key", key});
        std::string line;
        // A generous bound: a loaded machine may take seconds to start Python.
        if (child_.start(arguments) && child_.read_line(line, 60000) && line.rfind("PORT ", 0) == 0)
            port_ = static_cast<uint16_t>(std::stoi(line.substr(5)));
    }
    bool ok() const { return port_ != 0; }
    uint16_t port() const { return port_; }

private:
    ChildProcess child_;
    uint16_t port_ = 0;
};

// openssl s_server -WWW serving the files of a folder; with a CA file it
// requires a client certificate issued by one of its CAs and names them.
class OpensslWwwServer {
public:
    OpensslWwwServer(const std::string& cert, const std::string& key, const std::string& folder,
                     const std::string& client_ca_file = "") {
        port_ = free_loopback_port();
        std::vector<std::string> arguments = {"openssl", "s_server", "-quiet", "-accept",
                                              "127.0.0.1:" + std::to_string(port_), "-cert", cert, "-key", key,
                                              "-WWW"};
        if (!client_ca_file.empty())
            arguments.insert(arguments.end(), {"-Verify", "2", "-CAfile", client_ca_file});
        if (!child_.start(arguments, folder))
            port_ = 0;
        for (int i = 0; port_ != 0 && i < 300 && !loopback_port_open(port_); ++i) {
            if (!child_.running()) {
                port_ = 0;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    bool ok() const { return port_ != 0 && loopback_port_open(port_); }
    uint16_t port() const { return port_; }

private:
    ChildProcess child_;
    uint16_t port_ = 0;
};

}  // namespace kovtest
