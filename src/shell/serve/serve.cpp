#include "shell/serve/serve.hpp"

#include "base/platform/sockets.hpp"
#include "base/platform/stops.hpp"
#include "base/system_error.hpp"
#include "shell/access.hpp"
#include "shell/protocol.hpp"
#include "shell/serve/carrier.hpp"
#include "shell/serve/http_parse.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

// One thread reads every request head (many connections at once, each with a deadline) and
// judges it from its header fields alone: Host, Origin, token and body size. Only a request that
// passes goes to the small pool of workers, which read its body, run the handler and write the
// reply. A client without the token therefore never holds a worker and never gets a byte of its
// body read, and a slow one is cut off when its deadline passes.
//
// A connection's buffers (received bytes, the parsed head) and a worker's (the reply head, the
// slot its reply arrives in) are kept and reused, and a reply's head and body leave in one
// gathered write without being joined: once warm, the display frame's polling allocates nothing
// here.

namespace selvo::carrier {

namespace {

using namespace std::chrono_literals;

constexpr auto kHeadTime = 10s;  // to send a whole request head (also the keep-alive idle time)
constexpr auto kStallTime = 20s; // longest pause while a body arrives or a reply leaves
// Past this many connections without a whole first head, the server is under pressure: a head
// must then come within kPressedHeadTime of the connection, and a new connection takes the place
// of the one that has waited longest. A browser sends its head at once; only a slow client (or
// one that holds sockets on purpose) is cut off.
constexpr std::size_t kPressure = kMaxOpen / 4;
constexpr auto kPressedHeadTime = 2s;
constexpr auto kAcceptPause = 100ms; // out of descriptors with nobody to let go: wait a moment
constexpr int kWorkers = 4;

std::uint64_t millisLeft(Clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    return left > 0 ? static_cast<std::uint64_t>(left) : 0;
}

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

// The status line and header fields of `r` into `out` (its storage reused).
void writeHead(std::string& out, const Reply& r, std::size_t bodySize, bool keepAlive) {
    char num[24];
    const auto number = [&num](std::uint64_t v) {
        return std::string_view(num,
                                static_cast<std::size_t>(std::to_chars(num, num + sizeof num, v).ptr - num));
    };
    out.clear();
    out.append("HTTP/1.1 ").append(number(static_cast<std::uint64_t>(r.status))).append(" ");
    out.append(reasonPhrase(r.status)).append("\r\n");
    if (!r.contentType.empty()) out.append("Content-Type: ").append(r.contentType).append("\r\n");
    for (const auto& [name, value] : r.headers) out.append(name).append(": ").append(value).append("\r\n");
    out.append("Content-Length: ").append(number(bodySize)).append("\r\n");
    if (!keepAlive) out.append("Connection: close\r\n");
    out.append("\r\n");
}

// The whole reply as one text, for the short refusals.
std::string replyText(const Reply& r, bool keepAlive) {
    std::string out;
    writeHead(out, r, r.bytes().size(), keepAlive);
    return out.append(r.bytes());
}

Reply textReply(int status, std::string_view text) {
    return Reply{status, "text/plain; charset=utf-8", {}, std::string(text) + "\n", {}};
}

// Waits within the stall time until `fd` is ready for `events`; false on timeout or when stopping.
bool waitFor(Carrier& c, platform::SocketHandle fd, short events) {
    platform::SocketPoll p[2] = {{fd, events, 0}, {c.stopped.readable, platform::kReadable, 0}};
    int err = 0;
    const int ready =
        platform::pollSockets(p, 2, static_cast<int>(std::chrono::milliseconds(kStallTime).count()), err);
    return ready > 0 && p[1].found == 0;
}

// Sends `first` then `second` as one gathered write (repeated until all has left) within the
// stall time; false when the client is gone, too slow, or we stop.
bool sendAll(Carrier& c, platform::SocketHandle fd, std::string_view first, std::string_view second = {}) {
    while (!first.empty() || !second.empty()) {
        int err = 0;
        const std::int64_t n = platform::sendSome(fd, first, second, err);
        if (n > 0) {
            auto sent = static_cast<std::size_t>(n);
            const std::size_t fromFirst = std::min(sent, first.size());
            first.remove_prefix(fromFirst);
            second.remove_prefix(sent - fromFirst);
            continue;
        }
        if (n < 0 && err == EINTR) continue;
        if (n < 0 && err != EAGAIN) return false;
        if (!waitFor(c, fd, platform::kWritable)) return false;
    }
    return true;
}

// A refusal from the head reader: a short reply, then the connection closes. The socket buffer
// takes it at once; a client that does not read it loses it.
void refuse(platform::SocketHandle fd, int status, std::string_view text) {
    const std::string out = replyText(textReply(status, text), false);
    int err = 0;
    (void)platform::sendSome(fd, out, {}, err);
    platform::shutdownSending(fd);
    platform::closeSocket(fd);
}

// Takes the oldest queued request, under the carrier's lock.
bool takeJobLocked(Carrier& c, Job& job) {
    if (c.queued == 0) return false;
    Job& slot = c.queue[c.first];
    job.conn = std::move(slot.conn);
    job.limit = slot.limit;
    c.first = (c.first + 1) % c.queue.size();
    --c.queued;
    return true;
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
    if (auto expect = fieldValue(job.conn.head, "Expect");
        expect && (job.conn.head.contentLength || job.conn.head.chunked)) {
        if (!sendAll(c, conn.fd, "HTTP/1.1 100 Continue\r\n\r\n")) return -1;
    }
    ChunkedDecoder chunks(job.limit);
    const std::uint64_t want = job.conn.head.contentLength.value_or(0);
    if (!job.conn.head.chunked) body.reserve(static_cast<std::size_t>(want));
    char chunk[1 << 16];
    for (;;) {
        if (job.conn.head.chunked) {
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
        if (!waitFor(c, conn.fd, platform::kReadable)) return -1;
        int err = 0;
        const std::int64_t n = platform::receiveSome(conn.fd, chunk, sizeof chunk, err);
        if (n < 0 && (err == EINTR || err == EAGAIN)) continue;
        if (n <= 0) return -1;
        conn.buf.append(chunk, static_cast<std::size_t>(n));
    }
}

// Runs the handler and waits for its reply in the worker's slot; empty when stopping first (the
// slot is then left to the responder, and the worker takes a new one).
std::optional<Reply> handle(Carrier& c, Worker& w, Request req) {
    ReplySlot* slot = w.slot;
    // The responder holds only the slot's address: no allocation to make it.
    handleRequest(*c.ctx, std::move(req), [slot](Reply r) {
        std::unique_lock lock(slot->m);
        if (slot->abandoned) {
            lock.unlock();
            delete slot;
            return;
        }
        slot->reply.emplace(std::move(r));
        slot->cv.notify_one();
    });
    std::unique_lock lock(slot->m);
    while (!slot->reply) {
        if (c.stopping.load()) {
            slot->abandoned = true;
            lock.unlock();
            w.slot = new ReplySlot;
            return std::nullopt;
        }
        slot->cv.wait_for(lock, 50ms);
    }
    std::optional<Reply> r = std::move(slot->reply);
    slot->reply.reset();
    return r;
}

// Puts a connection the worker kept open back with the reader.
void giveBack(Carrier& c, Conn&& conn) {
    conn.since = Clock::now();
    conn.deadline = conn.since + kHeadTime;
    conn.proven = true;
    std::lock_guard lock(c.mutex);
    c.returned.push_back(std::move(conn));
    platform::wake(c.returning);
}

void workerLoop(Carrier& c) {
    Worker w;
    for (;;) {
        Job job;
        {
            std::unique_lock lock(c.mutex);
            c.cv.wait(lock, [&] { return c.stopping.load() || c.queued > 0; });
            if (c.stopping.load()) break;
            (void)takeJobLocked(c, job);
        }
        if (serveOne(c, w, job))
            giveBack(c, std::move(job.conn));
        else
            platform::closeSocket(job.conn.fd);
    }
    std::lock_guard lock(c.mutex);
    --c.workersLeft;
    c.cv.notify_all();
}

// When the connection's head is due: its deadline, or sooner for a connection that has not shown
// the token while the server is under pressure.
Clock::time_point dueBy(const Conn& conn, bool pressed) {
    return pressed && !conn.proven ? std::min(conn.deadline, conn.since + kPressedHeadTime) : conn.deadline;
}

// Closes the connection without the token that has waited longest for its head, to make room.
bool dropOldestUnproven(std::vector<Conn>& open) {
    // Kept in arrival order: the first one without the token is the oldest.
    const auto oldest = std::find_if(open.begin(), open.end(), [](const Conn& conn) { return !conn.proven; });
    if (oldest == open.end()) return false;
    refuse(oldest->fd, 503, "Serveur occupé, réessayez.");
    open.erase(oldest);
    return true;
}

void readerLoop(Carrier& c) {
    std::vector<Conn> open;
    open.reserve(kMaxOpen + kMaxProven);
    std::vector<platform::SocketPoll> fds;
    fds.reserve(kMaxOpen + kMaxProven + 3);
    std::size_t unproven = 0; // connections in `open` that have not shown the token
    Clock::time_point acceptPausedUntil{};
    // Keeps the connections still with the reader, in order, without moving their storage away.
    const auto keepOnly = [&open](auto&& keep) {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < open.size(); ++i) {
            if (!keep(open[i], i)) continue;
            if (kept != i) std::swap(open[kept], open[i]);
            ++kept;
        }
        open.resize(kept);
    };
    while (!c.stopping.load()) {
        {
            std::lock_guard lock(c.mutex);
            auto proven =
                std::count_if(open.begin(), open.end(), [](const Conn& conn) { return conn.proven; });
            for (auto& back : c.returned) {
                if (static_cast<std::size_t>(proven) >= kMaxProven) {
                    platform::closeSocket(back.fd); // the page opens another when it needs one
                    continue;
                }
                open.push_back(std::move(back));
                ++proven;
            }
            c.returned.clear();
        }
        // A returned connection may already hold the next pipelined request.
        keepOnly([&c](Conn& conn, std::size_t) { return conn.buf.empty() || advance(c, conn); });

        const bool pressed = unproven > kPressure;
        const bool accepting = Clock::now() >= acceptPausedUntil;
        fds.assign({{accepting ? c.listener : platform::kNoSocket, platform::kReadable, 0},
                    {c.stopped.readable, platform::kReadable, 0},
                    {c.returning.readable, platform::kReadable, 0}});
        auto soonest =
            Clock::now() + (accepting ? 1s : std::chrono::duration_cast<Clock::duration>(kAcceptPause));
        for (const auto& conn : open) {
            fds.push_back({conn.fd, platform::kReadable, 0});
            soonest = std::min(soonest, dueBy(conn, pressed));
        }
        int err = 0;
        const int ready =
            platform::pollSockets(fds.data(), fds.size(), static_cast<int>(millisLeft(soonest)) + 1, err);
        if (ready < 0 && err != EINTR) break;
        if (fds[1].found) break;
        if (fds[2].found) platform::drain(c.returning);
        const auto now = Clock::now();
        keepOnly([&](Conn& conn, std::size_t i) {
            if (fds[i + 3].found && !readFrom(c, conn)) return false;
            if (now >= dueBy(conn, pressed)) {
                // Too slow to send its request, or idle too long between requests.
                if (conn.buf.empty())
                    platform::closeSocket(conn.fd);
                else
                    refuse(conn.fd, 408, "Délai dépassé.");
                return false;
            }
            return true;
        });

        unproven = static_cast<std::size_t>(
            std::count_if(open.begin(), open.end(), [](const Conn& conn) { return !conn.proven; }));
        if (fds[0].found & platform::kReadable) {
            for (;;) {
                int acceptErr = 0;
                const platform::SocketHandle fd = platform::acceptConnection(c.listener, acceptErr);
                if (fd == platform::kNoSocket &&
                    (acceptErr == EMFILE || acceptErr == ENFILE || acceptErr == ENOBUFS)) {
                    if (dropOldestUnproven(open)) {
                        --unproven;
                        continue;
                    }
                    acceptPausedUntil = Clock::now() + kAcceptPause; // else poll() would spin on it
                }
                if (fd == platform::kNoSocket) break;
                // Every newcomer gets in: when the room for connections without the token is
                // full, the one that has waited longest goes.
                if (unproven >= kMaxOpen && dropOldestUnproven(open)) --unproven;
                const auto at = Clock::now();
                open.push_back(Conn{fd, {}, {}, at + kHeadTime, at, false});
                ++unproven;
            }
        }
    }
    for (auto& conn : open) platform::closeSocket(conn.fd);
}

} // namespace

Worker::~Worker() {
    delete slot;
}

bool takeJob(Carrier& c, Job& job) {
    std::lock_guard lock(c.mutex);
    return takeJobLocked(c, job);
}

bool readFrom(Carrier& c, Conn& conn) {
    char chunk[8192];
    int err = 0;
    const std::int64_t n = platform::receiveSome(conn.fd, chunk, sizeof chunk, err);
    if (n == 0 || (n < 0 && err != EAGAIN && err != EINTR)) {
        platform::closeSocket(conn.fd);
        return false;
    }
    if (n < 0) return true;
    conn.buf.append(chunk, static_cast<std::size_t>(n));
    return advance(c, conn);
}

bool advance(Carrier& c, Conn& conn) {
    std::size_t used = 0;
    switch (parseRequestHead(conn.buf, conn.head, used)) {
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
    if (!screen(c, conn, conn.head, limit)) return false;
    conn.buf.erase(0, used);
    std::unique_lock lock(c.mutex);
    if (c.queued >= c.queue.size()) {
        lock.unlock();
        refuse(conn.fd, 503, "Serveur occupé, réessayez.");
        return false;
    }
    Job& slot = c.queue[(c.first + c.queued) % c.queue.size()];
    slot.conn = std::move(conn);
    slot.limit = limit;
    ++c.queued;
    c.cv.notify_one();
    return false;
}

bool serveOne(Carrier& c, Worker& w, Job& job) {
    const RequestHead& head = job.conn.head;
    Request req;
    req.method = head.method;
    req.target = head.target;
    const int bodyStatus = readBody(c, job, req.body);
    if (bodyStatus < 0) return false;
    if (bodyStatus > 0) {
        const std::string out = replyText(
            textReply(bodyStatus, bodyStatus == 413 ? "Requête trop volumineuse." : "Requête mal formée."),
            false);
        (void)sendAll(c, job.conn.fd, out);
        return false;
    }

    const AccessDecision access = checkAccess(c.token, head.target, "", "", c.cookieName);
    Reply r;
    if (access.kind == AccessDecision::Kind::enter) {
        // Keep the token out of the address bar and the history: cookie, then the document.
        r.status = 303;
        r.headers.emplace_back("Set-Cookie", tokenCookie(c.token, c.cookieName));
        r.headers.emplace_back("Location", "/");
    } else {
        auto answered = handle(c, w, std::move(req));
        if (!answered) return false;
        r = std::move(*answered);
    }
    const bool keep = head.keepAlive && !c.stopping.load();
    const std::string_view body = r.bytes();
    writeHead(w.head, r, body.size(), keep);
    return sendAll(c, job.conn.fd, w.head, head.method != "HEAD" ? body : std::string_view{}) && keep;
}

} // namespace selvo::carrier

namespace selvo {

using namespace carrier;

int runServe(Desk& desk, int port, std::ostream& out, std::ostream& err) {
    if (port < 0 || port > 65535) {
        err << "serve: port hors limites (0 à 65535) : " << port << "\n";
        return 2;
    }
    int port0 = port, listenErr = 0;
    const platform::SocketHandle listener = platform::listenLoopback(port0, port, listenErr);
    if (listener == platform::kNoSocket) {
        if (listenErr == EADDRINUSE)
            err << "serve: le port " << port0
                << " est déjà utilisé (un autre programme ou un autre serve) ; choisissez-en un autre avec "
                   "--port\n";
        else
            err << "serve: impossible d'écouter sur 127.0.0.1:" << port0 << " (" << systemErrorText(listenErr)
                << ")\n";
        return 1;
    }

    static ShellState state;
    static ShellContext ctx = makeShellContext(state, desk, nullptr);
    Carrier c;
    c.port = port;
    c.listener = listener;
    int wakerErr = 0;
    c.stopped = platform::makeWaker(wakerErr);
    c.returning = platform::makeWaker(wakerErr);
    if (c.stopped.readable == platform::kNoSocket || c.returning.readable == platform::kNoSocket) {
        err << "serve: impossible de préparer le serveur (" << systemErrorText(wakerErr) << ")\n";
        platform::closeSocket(listener);
        platform::closeWaker(c.stopped);
        platform::closeWaker(c.returning);
        return 1;
    }
    c.token = makeAccessToken();
    c.cookieName = tokenCookieName(c.port);
    c.ctx = &ctx;
    out << "Selvo Master : http://127.0.0.1:" << c.port << "/?" << kTokenQuery << "=" << c.token << std::endl;

    std::optional<platform::StopWatch> stopWatch;
    stopWatch.emplace([&c] {
        c.stopping.store(true);
        platform::wake(c.stopped);
    });
    std::vector<std::thread> workers;
    c.workersLeft = kWorkers;
    for (int i = 0; i < kWorkers; ++i) workers.emplace_back(workerLoop, std::ref(c));

    readerLoop(c);

    // Stopping: workers leave their reads and waits at once; one busy in a long handler is not
    // waited for beyond a moment.
    c.stopping.store(true);
    platform::wake(c.stopped);
    stopWatch.reset();
    bool allLeft;
    {
        std::unique_lock lock(c.mutex);
        c.cv.notify_all();
        allLeft = c.cv.wait_for(lock, 700ms, [&] { return c.workersLeft == 0; });
    }
    out << "serve: arrêté" << std::endl;
    if (!allLeft) {
        std::fflush(nullptr);
        std::_Exit(0);
    }
    for (auto& w : workers) w.join();
    for (std::size_t i = 0; i < c.queued; ++i)
        platform::closeSocket(c.queue[(c.first + i) % c.queue.size()].conn.fd);
    for (auto& conn : c.returned) platform::closeSocket(conn.fd);
    platform::closeSocket(c.listener);
    platform::closeWaker(c.stopped);
    platform::closeWaker(c.returning);
    return 0;
}

} // namespace selvo
