// Runs `selvo-cli serve` and talks to it over a plain socket: 403 without the token, the
// document with it (cookie or header), 404 for the dialog routes, body limits (also on chunked
// bodies), Host and Origin checks, slow and pipelining clients, 400 slow sockets without the
// token while the frame route keeps answering, a port in use, a socket bound
// to 127.0.0.1 only, and a stop within a second of SIGTERM while slow clients are connected.
//   serve_client SELVO_CLI
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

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
        if (c != '\r') line.push_back(c); // a Windows program's console line ends in CR LF
    }
    return line;
}

int connectTo(int port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{10, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// Everything the server sends until it closes (or 10 s of silence).
std::string readAll(int s) {
    std::string reply;
    char buf[4096];
    ssize_t n;
    while ((n = read(s, buf, sizeof buf)) > 0) reply.append(buf, static_cast<std::size_t>(n));
    return reply;
}

std::string exchange(int port, const std::string& request) {
    const int s = connectTo(port);
    if (s < 0) return "connect failed";
    (void)!write(s, request.data(), request.size());
    std::string reply = readAll(s);
    close(s);
    return reply;
}

std::string hostOf(int port) {
    return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
}

std::string get(int port, const std::string& method, const std::string& target,
                const std::string& extra = "") {
    return exchange(port, method + " " + target + " HTTP/1.1\r\n" + hostOf(port) + "Connection: close\r\n" +
                              extra + (method == "POST" ? "Content-Length: 0\r\n" : "") + "\r\n");
}

std::string post(int port, const std::string& target, const std::string& extra, const std::string& body) {
    return exchange(port, "POST " + target + " HTTP/1.1\r\n" + hostOf(port) + "Connection: close\r\n" +
                              extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

// A one-second 16-bit stereo WAV at 44100 Hz of a quiet tone.
std::string toneWav() {
    const std::uint32_t frames = 44100, data = frames * 4;
    std::string w = "RIFF";
    auto u32 = [&w](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) w.push_back(static_cast<char>(v >> (8 * i)));
    };
    auto u16 = [&w](std::uint16_t v) {
        w.push_back(static_cast<char>(v));
        w.push_back(static_cast<char>(v >> 8));
    };
    u32(36 + data);
    w += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(2);
    u32(44100);
    u32(44100 * 4);
    u16(4);
    u16(16);
    w += "data";
    u32(data);
    for (std::uint32_t i = 0; i < frames; ++i) {
        const auto v = static_cast<std::int16_t>(6000 * std::sin(0.0628 * i));
        u16(static_cast<std::uint16_t>(v));
        u16(static_cast<std::uint16_t>(v));
    }
    return w;
}

int countOf(const std::string& text, const std::string& piece) {
    int n = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

double secondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// One reply on a kept connection: the head, then as many bytes as its Content-Length says.
std::string readReply(int s) {
    std::string reply;
    char buf[8192];
    std::size_t want = std::string::npos;
    while (reply.size() < want) {
        const ssize_t n = read(s, buf, sizeof buf);
        if (n <= 0) break;
        reply.append(buf, static_cast<std::size_t>(n));
        const auto end = reply.find("\r\n\r\n");
        const auto length = reply.find("Content-Length: ");
        if (want == std::string::npos && end != std::string::npos && length != std::string::npos)
            want = end + 4 + std::strtoul(reply.c_str() + length + 16, nullptr, 10);
    }
    return reply;
}

// Whether the server has closed (or answered) `s`: readable without waiting.
bool answeredOrClosed(int s) {
    pollfd p{s, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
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
        execl(argv[1], argv[1], "serve", "--port", "0", static_cast<char*>(nullptr));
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

    const std::string cookieName = "selvo_token_" + std::to_string(port);
    check(status(get(port, "GET", "/")) == 403, "no token: 403");
    check(status(get(port, "GET", "/?token=" + std::string(32, '0'))) == 403, "wrong token: 403");
    check(status(get(port, "GET", "/", "Cookie: " + cookieName + "=nope\r\n")) == 403, "wrong cookie: 403");

    const std::string enter = get(port, "GET", "/?token=" + token);
    check(status(enter) == 303 && enter.find("Set-Cookie: " + cookieName + "=" + token) != std::string::npos,
          "tokened address: cookie named after the port, and redirect");
    const std::string cookie = "Cookie: " + cookieName + "=" + token + "\r\n";
    check(status(get(port, "GET", "/", "Cookie: selvo_token=" + token + "\r\n")) == 403,
          "another port's cookie name: 403");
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

    // The master of an export is kept for one download, named for every browser.
    const std::string up = post(port, "/api/upload?name=T%C3%A9st.wav", cookie, toneWav());
    check(status(up) == 200 && up.find("\"ok\":true") != std::string::npos, "upload of a track");
    const std::string ex = post(port, "/api/export", cookie, R"({"format":"16"})");
    check(status(ex) == 200 && ex.find("\"download\":\"/api/export/file\"") != std::string::npos,
          "export kept for the download");
    const std::string file = get(port, "GET", "/api/export/file", cookie);
    check(status(file) == 200 &&
              file.find("Content-Disposition: attachment; filename=\"T_st - Master.wav\"; "
                        "filename*=UTF-8''T%C3%A9st%20-%20Master.wav\r\n") != std::string::npos &&
              file.find("Content-Type: audio/wav\r\n") != std::string::npos &&
              file.find("\r\n\r\nRIFF") != std::string::npos,
          "download with its name");
    check(status(get(port, "GET", "/api/export/file", cookie)) == 404, "downloaded once");

    // Host and Origin: a page of another site resolving to 127.0.0.1 sends its own.
    struct HostCase {
        std::string request;
        int expected;
        const char* what;
    };
    const std::string post = "POST /open HTTP/1.1\r\nConnection: close\r\nContent-Length: 0\r\n" + cookie;
    const HostCase hostCases[] = {
        {"GET / HTTP/1.1\r\nHost: evil.example:" + std::to_string(port) + "\r\n" + cookie + "\r\n", 403,
         "another Host: 403"},
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1:1\r\n" + cookie + "\r\n", 403, "another port in Host: 403"},
        {"GET / HTTP/1.1\r\n" + cookie + "\r\n", 403, "no Host: 403"},
        {"GET / HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\nConnection: close\r\n" + cookie +
             "\r\n",
         200, "localhost Host: 200"},
        {post + hostOf(port) + "Origin: http://evil.example\r\n\r\n", 403, "POST from another origin: 403"},
        {post + hostOf(port) + "Origin: null\r\n\r\n", 403, "POST from an opaque origin: 403"},
        {post + hostOf(port) + "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n\r\n", 404,
         "POST from the served origin: handled (404)"},
    };
    for (const auto& c : hostCases) {
        const int got = status(exchange(port, c.request));
        check(got == c.expected, std::string(c.what) + " (got " + std::to_string(got) + ")");
    }

    // Body limits, judged from the head: no body byte is sent in these requests.
    struct LimitCase {
        std::string head;
        int expected;
        const char* what;
    };
    const std::string base = "Connection: close\r\n" + hostOf(port);
    const LimitCase limitCases[] = {
        {"POST /api/upload HTTP/1.1\r\n" + base + "Content-Length: 2147483649\r\n", 403,
         "no token, huge body: 403 before any body"},
        {"POST /api/upload HTTP/1.1\r\n" + base + "Transfer-Encoding: chunked\r\n", 403,
         "no token, chunked body: 403 before any body"},
        {"POST /api/upload HTTP/1.1\r\n" + base + cookie + "Content-Length: 2147483649\r\n", 413,
         "upload above 2 GiB: 413"},
        {"POST /save HTTP/1.1\r\n" + base + cookie + "Content-Length: 1048577\r\n", 413,
         "other route above 1 MiB: 413"},
        {"POST /save HTTP/1.1\r\n" + base + cookie + "Transfer-Encoding: gzip\r\n", 501,
         "unknown transfer coding: 501"},
        {"POST /save HTTP/1.1\r\n" + base + cookie + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n",
         400, "length and chunked together: 400"},
    };
    for (const auto& c : limitCases) {
        const auto t0 = std::chrono::steady_clock::now();
        const int got = status(exchange(port, c.head + "\r\n"));
        check(got == c.expected && secondsSince(t0) < 2,
              std::string(c.what) + " (got " + std::to_string(got) + ")");
    }
    // A chunked body past the limit is cut off as soon as a chunk size says so, and a chunked
    // body within it reaches the handler.
    check(status(exchange(port, "POST /open HTTP/1.1\r\n" + base + cookie +
                                    "Transfer-Encoding: chunked\r\n\r\n100001\r\n")) == 413,
          "chunked body above 1 MiB: 413");
    check(status(exchange(port, "POST /open HTTP/1.1\r\n" + base + cookie +
                                    "Transfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n")) == 404,
          "small chunked body: handled (404)");

    // Pipelining: two requests in one write, two replies in order.
    const std::string twice =
        exchange(port, "GET / HTTP/1.1\r\n" + hostOf(port) + cookie + "\r\n" + "GET /nowhere HTTP/1.1\r\n" +
                           hostOf(port) + cookie + "Connection: close\r\n\r\n");
    check(countOf(twice, "HTTP/1.1 ") == 2 && twice.find("HTTP/1.1 200") < twice.find("HTTP/1.1 404"),
          "pipelined requests: both answered in order");

    // Slow clients without the token: twelve connections that send half a head and wait. The
    // server still answers at once, and cuts them off after its head deadline.
    std::vector<int> slow;
    for (int i = 0; i < 12; ++i) {
        const int s = connectTo(port);
        const std::string half =
            "POST /api/upload HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
        if (s >= 0) (void)!write(s, half.data(), half.size());
        slow.push_back(s);
    }
    {
        const auto t0 = std::chrono::steady_clock::now();
        check(status(get(port, "GET", "/", cookie)) == 200 && secondsSince(t0) < 2,
              "answers while twelve slow clients are connected");
    }
    {
        const auto t0 = std::chrono::steady_clock::now();
        timeval tv{15, 0};
        setsockopt(slow[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        const std::string cut = readAll(slow[0]);
        const double waited = secondsSince(t0);
        check(status(cut) == 408 && cut.starts_with("HTTP/1.1 408 Request Timeout\r\n") && waited < 13,
              "slow head cut off with 408 after " + std::to_string(waited) + " s");
    }

    // Four hundred sockets without the token, each holding half a head and reopened as soon as
    // the server lets it go: the page's frame route still answers within 100 ms, on a kept
    // connection and on new ones, for longer than the shortened head time.
    {
        const std::string half = "GET /api/frame HTTP/1.1\r\n" + hostOf(port);
        const auto hold = [&] {
            const int s = connectTo(port);
            if (s >= 0) (void)!write(s, half.data(), half.size());
            return s;
        };
        std::vector<int> crowd;
        for (int i = 0; i < 400; ++i) crowd.push_back(hold());
        const std::string frameReq = "GET /api/frame HTTP/1.1\r\n" + hostOf(port) + cookie + "\r\n";
        const int kept = connectTo(port);
        double worstKept = 0, worstFresh = 0;
        int answered = 0, reopened = 0, rounds = 0;
        const auto start = std::chrono::steady_clock::now();
        while (secondsSince(start) < 4) {
            ++rounds;
            auto t0 = std::chrono::steady_clock::now();
            (void)!write(kept, frameReq.data(), frameReq.size());
            answered += status(readReply(kept)) == 200;
            worstKept = std::max(worstKept, secondsSince(t0));
            t0 = std::chrono::steady_clock::now();
            answered += status(get(port, "GET", "/api/frame", cookie)) == 200;
            worstFresh = std::max(worstFresh, secondsSince(t0));
            for (int& s : crowd)
                if (s < 0 || answeredOrClosed(s)) {
                    if (s >= 0) close(s);
                    s = hold();
                    ++reopened;
                }
            usleep(50000);
        }
        check(answered == 2 * rounds && worstKept < 0.1 && worstFresh < 0.1,
              "400 slow sockets: " + std::to_string(answered) + " of " + std::to_string(2 * rounds) +
                  " frames, slowest " + std::to_string(worstKept * 1000) + " ms kept, " +
                  std::to_string(worstFresh * 1000) + " ms new (" + std::to_string(reopened) +
                  " slow sockets reopened)");
        check(reopened >= 400, "the slow sockets were cut off under pressure");
        close(kept);
        for (int s : crowd)
            if (s >= 0) close(s);
    }

    // A second server on the same port is refused with a clear message.
    {
        int errPipe[2];
        if (pipe(errPipe) == 0) {
            const pid_t second = fork();
            if (second == 0) {
                dup2(errPipe[1], STDERR_FILENO);
                close(errPipe[0]);
                const std::string p = std::to_string(port);
                execl(argv[1], argv[1], "serve", "--port", p.c_str(), static_cast<char*>(nullptr));
                _exit(127);
            }
            close(errPipe[1]);
            const std::string message = readLine(errPipe[0], 10);
            int st = 0;
            waitpid(second, &st, 0);
            close(errPipe[0]);
            check(WIFEXITED(st) && WEXITSTATUS(st) == 1 && message.find("déjà utilisé") != std::string::npos,
                  "port in use: exit 1, \"" + message + "\"");
        }
    }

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

    // SIGTERM while slow clients (with and without the token) are connected: stopped within a second.
    // A Windows program under Wine is stopped by Ctrl+C instead (SIGINT, which Wine hands to it as
    // the console's Ctrl+C): SERVE_CLIENT_STOP=INT.
    const char* stopWith = std::getenv("SERVE_CLIENT_STOP");
    const bool ctrlC = stopWith && std::string(stopWith) == "INT";
    const int slowWithToken = connectTo(port);
    {
        const std::string head =
            "POST /open HTTP/1.1\r\n" + hostOf(port) + cookie + "Content-Length: 100\r\n\r\nab";
        (void)!write(slowWithToken, head.data(), head.size());
        usleep(200000);
    }
    const auto stopAsked = std::chrono::steady_clock::now();
    kill(child, ctrlC ? SIGINT : SIGTERM);
    int wstatus = 0;
    pid_t done = 0;
    for (int i = 0; i < 100 && done == 0; ++i) {
        done = waitpid(child, &wstatus, WNOHANG);
        if (done == 0) usleep(20000);
    }
    const double stopTime = secondsSince(stopAsked);
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &wstatus, 0);
        check(false, "stops within 2 s of SIGTERM");
    } else {
        check(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0 && stopTime < 1.0,
              "SIGTERM: exit 0 after " + std::to_string(stopTime) + " s");
    }
    for (int s : slow) close(s);
    close(slowWithToken);
    return failures == 0 ? 0 : 1;
}
