// Runs `selvo-cli serve` and talks to it over a plain socket: 403 without the token, the
// document with it (cookie or header), 404 for the dialog routes, 413 above 2 GiB, a socket
// bound to 127.0.0.1 only, and a clean stop on SIGTERM.
//   serve_client SELVO_CLI
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

int failures = 0;
void check(bool ok, const std::string& what) {
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
    if (!ok) ++failures;
}

// Reads one line from fd within `seconds`.
std::string readLine(int fd, int seconds) {
    std::string line;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        char c;
        if (read(fd, &c, 1) != 1) break;
        if (c == '\n') return line;
        line.push_back(c);
    }
    return line;
}

std::string exchange(int port, const std::string& request) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{10, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(s);
        return "connect failed";
    }
    (void)!write(s, request.data(), request.size());
    std::string reply;
    char buf[4096];
    ssize_t n;
    while ((n = read(s, buf, sizeof buf)) > 0) reply.append(buf, static_cast<std::size_t>(n));
    close(s);
    return reply;
}

std::string get(int port, const std::string& method, const std::string& target,
                const std::string& extra = "") {
    return exchange(port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                              extra + (method == "POST" ? "Content-Length: 0\r\n" : "") + "\r\n");
}

int status(const std::string& reply) {
    return reply.size() > 12 ? std::atoi(reply.c_str() + 9) : 0;
}

// The local addresses of listening TCP sockets on `port` in /proc/net/tcp and tcp6.
std::string listeners(int port) {
    char hexPort[8];
    std::snprintf(hexPort, sizeof hexPort, ":%04X", port);
    std::string out;
    for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(file);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream row(line);
            std::string sl, local, remote, state;
            row >> sl >> local >> remote >> state;
            if (state == "0A" && local.size() > 5 && local.ends_with(hexPort)) out += local + " ";
        }
    }
    return out;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    int pipeOut[2];
    if (pipe(pipeOut) != 0) return 2;
    const pid_t child = fork();
    if (child == 0) {
        dup2(pipeOut[1], STDOUT_FILENO);
        close(pipeOut[0]);
        execl(argv[1], argv[1], "serve", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pipeOut[1]);

    const std::string line = readLine(pipeOut[0], 20);
    std::printf("server: %s\n", line.c_str());
    const auto at = line.find("http://127.0.0.1:");
    const auto tok = line.find("/?token=");
    if (at == std::string::npos || tok == std::string::npos) {
        kill(child, SIGKILL);
        std::printf("FAIL no address printed\n");
        return 1;
    }
    const int port = std::atoi(line.c_str() + at + 17);
    const std::string token = line.substr(tok + 8);
    check(token.size() == 32, "token of 32 digits");

    check(status(get(port, "GET", "/")) == 403, "no token: 403");
    check(status(get(port, "GET", "/?token=" + std::string(32, '0'))) == 403, "wrong token: 403");
    check(status(get(port, "GET", "/", "Cookie: selvo_token=nope\r\n")) == 403, "wrong cookie: 403");

    const std::string enter = get(port, "GET", "/?token=" + token);
    check(status(enter) == 303 && enter.find("Set-Cookie: selvo_token=" + token) != std::string::npos,
          "tokened address: cookie and redirect");
    const std::string cookie = "Cookie: selvo_token=" + token + "\r\n";
    const std::string doc = get(port, "GET", "/", cookie);
    check(status(doc) == 200 && doc.find("<title>Selvo Master</title>") != std::string::npos &&
              doc.find("Content-Type: text/html; charset=utf-8") != std::string::npos,
          "document with the cookie");
    check(status(get(port, "GET", "/", "X-Selvo-Token: " + token + "\r\n")) == 200,
          "document with the header");
    for (const char* route : {"/open", "/dropped", "/save?name=a.wav"})
        check(status(get(port, "POST", route, cookie)) == 404,
              std::string("dialog route ") + route + ": 404");
    check(status(get(port, "GET", "/open", cookie)) == 200, "GET /open: the document");
    const std::string big = exchange(port, "POST /save HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                                               cookie + "Content-Length: 2147483649\r\n\r\n");
    check(status(big) == 413, "body above 2 GiB refused: " + std::to_string(status(big)));

    const std::string bound = listeners(port);
    check(
        bound == "0100007F:" +
                     [&] {
                         char h[8];
                         std::snprintf(h, sizeof h, "%04X", port);
                         return std::string(h);
                     }() +
                     " ",
        "listening on 127.0.0.1 only: " + bound);

    kill(child, SIGTERM);
    int wstatus = 0;
    pid_t done = 0;
    for (int i = 0; i < 100 && done == 0; ++i) {
        done = waitpid(child, &wstatus, WNOHANG);
        if (done == 0) usleep(100000);
    }
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &wstatus, 0);
        check(false, "stops within 10 s of SIGTERM");
    } else {
        check(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0, "SIGTERM: exit 0");
    }
    return failures == 0 ? 0 : 1;
}
