#include "shell/serve/serve.hpp"

#include "shell/access.hpp"
#include "shell/protocol.hpp"
#include "shell/serve/http_parse.hpp"
#include "shell/track_host.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

// One thread reads every request head (many connections at once, each with a deadline) and
// judges it from its header fields alone: Host, Origin, token and body size. Only a request that
// passes goes to the small pool of workers, which read its body, run the handler and write the
// reply. A client without the token therefore never holds a worker and never gets a byte of its
// body read, and a slow one is cut off when its deadline passes.

namespace selvo {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kHeadTime = 10s;       // to send a whole request head (also the keep-alive idle time)
constexpr auto kStallTime = 20s;      // longest pause while a body arrives or a reply leaves
constexpr std::size_t kMaxOpen = 256; // connections waiting for a head
constexpr int kWorkers = 4;
constexpr std::size_t kMaxQueued = 64;

std::uint64_t millisLeft(Clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    return left > 0 ? static_cast<std::uint64_t>(left) : 0;
}

struct Conn {
    int fd = -1;
    std::string buf; // received and not yet used (the start of the next pipelined request)
    Clock::time_point deadline;
};

struct Job {
    Conn conn;
    RequestHead head;
    std::uint64_t limit = 0;
};

struct Carrier {
    int port = 0;
    int listenFd = -1;
    int stopFd = -1; // eventfd: readable once stopping
    int wakeFd = -1; // eventfd: a worker returned a connection
    std::string token, cookieName;
    ShellContext* ctx = nullptr;

    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Job> queue;
    std::vector<Conn> returned;
    std::atomic<bool> stopping{false};
    int workersLeft = 0;
};

bool sameHost(std::string_view value, int port) {
    const std::string p = ":" + std::to_string(port);
    for (std::string_view host : {"127.0.0.1", "localhost"}) {
        if (value.size() != host.size() + p.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < host.size(); ++i) same = same && (value[i] | 0x20) == host[i];
        if (same && value.substr(host.size()) == p) return true;
    }
    return false;
}

bool changesState(std::string_view method) {
    return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

std::string replyText(const Reply& r, bool keepAlive, bool withBody = true) {
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reasonPhrase(r.status) + "\r\n";
    for (const auto& [name, value] : r.headers) out += name + ": " + value + "\r\n";
    out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    if (!keepAlive) out += "Connection: close\r\n";
    out += "\r\n";
    if (withBody) out += r.body;
    return out;
}

Reply textReply(int status, std::string_view text) {
    Reply r;
    r.status = status;
    r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    r.body = std::string(text) + "\n";
    return r;
}

// Sends everything within the stall time; false when the client is gone, too slow, or we stop.
bool sendAll(Carrier& c, int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        pollfd p[2] = {{fd, POLLOUT, 0}, {c.stopFd, POLLIN, 0}};
        if (::poll(p, 2, static_cast<int>(std::chrono::milliseconds(kStallTime).count())) <= 0) return false;
        if (p[1].revents) return false;
    }
    return true;
}

// A refusal from the head reader: a short reply, then the connection closes. The socket buffer
// takes it at once; a client that does not read it loses it.
void refuse(int fd, int status, std::string_view text) {
    const std::string out = replyText(textReply(status, text), false);
    (void)!::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

// Judges a complete head. Returns true when the request goes to a worker; otherwise the
// connection has been answered and closed (or, for the tokened address, answered and kept).
bool screen(Carrier& c, Conn& conn, const RequestHead& head, std::uint64_t& limit) {
    // DNS rebinding: a page of another site that resolves to 127.0.0.1 sends its own Host.
    const auto host = fieldValue(head, "Host");
    if (!host || !sameHost(*host, c.port)) {
        refuse(conn.fd, 403, "Accès refusé : adresse d’hôte inconnue.");
        return false;
    }
    const auto origin = fieldValue(head, "Origin");
    if (origin && changesState(head.method)) {
        const std::string_view o = *origin;
        if (!o.starts_with("http://") || !sameHost(o.substr(7), c.port)) {
            refuse(conn.fd, 403, "Accès refusé : requête venue d’un autre site.");
            return false;
        }
    }
    const AccessDecision access = checkAccess(c.token, head.target, fieldValue(head, "Cookie").value_or(""),
                                              fieldValue(head, kTokenHeader).value_or(""), c.cookieName);
    if (access.kind == AccessDecision::Kind::refuse) {
        refuse(conn.fd, 403, "Accès refusé : adresse sans le jeton de cette session.");
        return false;
    }
    limit = bodyLimit(head.method, head.target);
    if (head.contentLength && *head.contentLength > limit) {
        refuse(conn.fd, 413, "Requête trop volumineuse.");
        return false;
    }
    return true;
}

// Reads the body into `body` within the stall time; returns the status to answer on failure
// (0: read whole; -1: the connection is lost and is closed without a reply).
int readBody(Carrier& c, Job& job, std::vector<std::uint8_t>& body) {
    Conn& conn = job.conn;
    if (auto expect = fieldValue(job.head, "Expect");
        expect && (job.head.contentLength || job.head.chunked)) {
        if (!sendAll(c, conn.fd, "HTTP/1.1 100 Continue\r\n\r\n")) return -1;
    }
    ChunkedDecoder chunks(job.limit);
    const std::uint64_t want = job.head.contentLength.value_or(0);
    if (!job.head.chunked) body.reserve(static_cast<std::size_t>(want));
    char chunk[1 << 16];
    for (;;) {
        if (job.head.chunked) {
            std::size_t used = 0;
            const auto st = chunks.feed(conn.buf, used, body);
            conn.buf.erase(0, used);
            if (st == ChunkedDecoder::Status::done) return 0;
            if (st == ChunkedDecoder::Status::tooLarge) return 413;
            if (st == ChunkedDecoder::Status::bad) return 400;
        } else {
            const std::size_t take =
                static_cast<std::size_t>(std::min<std::uint64_t>(want - body.size(), conn.buf.size()));
            body.insert(body.end(), conn.buf.begin(), conn.buf.begin() + static_cast<std::ptrdiff_t>(take));
            conn.buf.erase(0, take);
            if (body.size() == want) return 0;
        }
        pollfd p[2] = {{conn.fd, POLLIN, 0}, {c.stopFd, POLLIN, 0}};
        if (::poll(p, 2, static_cast<int>(std::chrono::milliseconds(kStallTime).count())) <= 0 ||
            p[1].revents)
            return -1;
        const ssize_t n = ::recv(conn.fd, chunk, sizeof chunk, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return -1;
        conn.buf.append(chunk, static_cast<std::size_t>(n));
    }
}

// Runs the handler and waits for its reply; empty when stopping first.
std::optional<Reply> handle(Carrier& c, Request req) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    handleRequest(*c.ctx, std::move(req), [promise](Reply r) { promise->set_value(std::move(r)); });
    while (future.wait_for(50ms) != std::future_status::ready)
        if (c.stopping.load()) return std::nullopt;
    return future.get();
}

// One request on a worker: body, handler, reply. Returns whether the connection stays open.
bool serveOne(Carrier& c, Job& job) {
    Request req;
    req.method = job.head.method;
    req.target = job.head.target;
    const int bodyStatus = readBody(c, job, req.body);
    if (bodyStatus < 0) return false;
    if (bodyStatus > 0) {
        const std::string out = replyText(
            textReply(bodyStatus, bodyStatus == 413 ? "Requête trop volumineuse." : "Requête mal formée."),
            false);
        (void)sendAll(c, job.conn.fd, out);
        return false;
    }

    const AccessDecision access = checkAccess(c.token, job.head.target, "", "", c.cookieName);
    Reply r;
    if (access.kind == AccessDecision::Kind::enter) {
        // Keep the token out of the address bar and the history: cookie, then the document.
        r.status = 303;
        r.headers.emplace_back("Set-Cookie", tokenCookie(c.token, c.cookieName));
        r.headers.emplace_back("Location", "/");
    } else {
        auto answered = handle(c, std::move(req));
        if (!answered) return false;
        r = std::move(*answered);
    }
    const bool keep = job.head.keepAlive && !c.stopping.load();
    return sendAll(c, job.conn.fd, replyText(r, keep, job.head.method != "HEAD")) && keep;
}

void wake(int fd) {
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
}

void workerLoop(Carrier& c) {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(c.mutex);
            c.cv.wait(lock, [&] { return c.stopping.load() || !c.queue.empty(); });
            if (c.stopping.load()) break;
            job = std::move(c.queue.front());
            c.queue.pop_front();
        }
        if (serveOne(c, job)) {
            job.conn.deadline = Clock::now() + kHeadTime;
            std::lock_guard lock(c.mutex);
            c.returned.push_back(std::move(job.conn));
            wake(c.wakeFd);
        } else {
            ::close(job.conn.fd);
        }
    }
    std::lock_guard lock(c.mutex);
    --c.workersLeft;
    c.cv.notify_all();
}

// Parses what a connection has received; hands a complete, accepted request to the workers.
// Returns false when the connection left the reader (handed over or closed).
bool advance(Carrier& c, Conn& conn) {
    RequestHead head;
    std::size_t used = 0;
    switch (parseRequestHead(conn.buf, head, used)) {
    case HeadStatus::incomplete:
        return true;
    case HeadStatus::bad:
        refuse(conn.fd, 400, "Requête mal formée.");
        return false;
    case HeadStatus::tooLarge:
        refuse(conn.fd, 431, "En-têtes trop longs.");
        return false;
    case HeadStatus::unsupported:
        refuse(conn.fd, 501, "Codage de transfert non pris en charge.");
        return false;
    case HeadStatus::complete:
        break;
    }
    std::uint64_t limit = 0;
    if (!screen(c, conn, head, limit)) return false;
    conn.buf.erase(0, used);
    std::unique_lock lock(c.mutex);
    if (c.queue.size() >= kMaxQueued) {
        lock.unlock();
        refuse(conn.fd, 503, "Serveur occupé, réessayez.");
        return false;
    }
    c.queue.push_back(Job{std::move(conn), std::move(head), limit});
    c.cv.notify_one();
    return false;
}

void readerLoop(Carrier& c) {
    std::vector<Conn> open;
    std::vector<pollfd> fds;
    while (!c.stopping.load()) {
        {
            std::lock_guard lock(c.mutex);
            for (auto& back : c.returned) open.push_back(std::move(back));
            c.returned.clear();
        }
        // A returned connection may already hold the next pipelined request.
        for (std::size_t i = 0; i < open.size();) {
            if (!open[i].buf.empty() && !advance(c, open[i])) {
                open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
                continue;
            }
            ++i;
        }

        fds.assign({{c.listenFd, POLLIN, 0}, {c.stopFd, POLLIN, 0}, {c.wakeFd, POLLIN, 0}});
        auto soonest = Clock::now() + 1s;
        for (const auto& conn : open) {
            fds.push_back({conn.fd, POLLIN, 0});
            soonest = std::min(soonest, conn.deadline);
        }
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(millisLeft(soonest)) + 1);
        if (ready < 0 && errno != EINTR) break;
        if (fds[1].revents) break;
        if (fds[2].revents) {
            std::uint64_t n;
            (void)!::read(c.wakeFd, &n, sizeof n);
        }
        const auto now = Clock::now();
        std::vector<Conn> still;
        still.reserve(open.size());
        for (std::size_t i = 0; i < open.size(); ++i) {
            Conn& conn = open[i];
            const short ev = fds[i + 3].revents;
            if (ev & (POLLIN | POLLHUP | POLLERR)) {
                char chunk[8192];
                const ssize_t n = ::recv(conn.fd, chunk, sizeof chunk, 0);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    ::close(conn.fd);
                    continue;
                }
                if (n > 0) {
                    conn.buf.append(chunk, static_cast<std::size_t>(n));
                    if (!advance(c, conn)) continue;
                }
            }
            if (now >= conn.deadline) {
                // Too slow to send its request, or idle too long between requests.
                if (conn.buf.empty())
                    ::close(conn.fd);
                else
                    refuse(conn.fd, 408, "Délai dépassé.");
                continue;
            }
            still.push_back(std::move(conn));
        }
        open = std::move(still);

        if (fds[0].revents & POLLIN) {
            for (;;) {
                const int fd = ::accept4(c.listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0) break;
                if (open.size() >= kMaxOpen) {
                    refuse(fd, 503, "Serveur occupé, réessayez.");
                    continue;
                }
                const int one = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                open.push_back(Conn{fd, {}, Clock::now() + kHeadTime});
            }
        }
    }
    for (auto& conn : open) ::close(conn.fd);
}

} // namespace

int runServe(int port, std::ostream& out, std::ostream& err) {
    if (port < 0 || port > 65535) {
        err << "serve: port hors limites (0 à 65535) : " << port << "\n";
        return 2;
    }
    // SIGINT and SIGTERM are taken by one thread that stops the server; every other thread,
    // started after this point, has them blocked.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // No SO_REUSEPORT: a port another server holds is an error, not shared traffic.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 128) != 0) {
        const int e = errno;
        if (e == EADDRINUSE)
            err << "serve: le port " << port
                << " est déjà utilisé (un autre programme ou un autre serve) ; choisissez-en un autre avec "
                   "--port\n";
        else
            err << "serve: impossible d'écouter sur 127.0.0.1:" << port << " (" << std::strerror(e) << ")\n";
        if (fd >= 0) ::close(fd);
        return 1;
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);

    static ShellState state;
    static TrackHost tracks;
    static ShellContext ctx = makeShellContext(state, tracks, nullptr);
    Carrier c;
    c.port = ntohs(addr.sin_port);
    c.listenFd = fd;
    c.stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    c.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    c.token = makeAccessToken();
    c.cookieName = tokenCookieName(c.port);
    c.ctx = &ctx;
    out << "Selvo Master : http://127.0.0.1:" << c.port << "/?" << kTokenQuery << "=" << c.token << std::endl;

    std::thread stopper([&c, stopSignals] {
        int sig = 0;
        sigwait(&stopSignals, &sig);
        c.stopping.store(true);
        wake(c.stopFd);
    });
    std::vector<std::thread> workers;
    c.workersLeft = kWorkers;
    for (int i = 0; i < kWorkers; ++i) workers.emplace_back(workerLoop, std::ref(c));

    readerLoop(c);

    // Stopping: workers leave their reads and waits at once; one busy in a long handler is not
    // waited for beyond a moment.
    c.stopping.store(true);
    wake(c.stopFd);
    pthread_kill(stopper.native_handle(), SIGTERM); // a stopper that already returned ignores this
    stopper.join();
    bool allLeft;
    {
        std::unique_lock lock(c.mutex);
        c.cv.notify_all();
        allLeft = c.cv.wait_for(lock, 700ms, [&] { return c.workersLeft == 0; });
    }
    out << "serve: arrêté" << std::endl;
    if (!allLeft) {
        std::fflush(nullptr);
        ::_exit(0);
    }
    for (auto& w : workers) w.join();
    for (auto& job : c.queue) ::close(job.conn.fd);
    for (auto& conn : c.returned) ::close(conn.fd);
    ::close(c.listenFd);
    ::close(c.stopFd);
    ::close(c.wakeFd);
    return 0;
}

} // namespace selvo
