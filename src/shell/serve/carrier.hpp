#pragma once
// The loopback carrier's parts, shared by `runServe` and the tests that drive its request path one
// step at a time: a connection with its buffers, the queue between the head reader and the
// workers, and a worker's reusable state.
#include "base/platform/sockets.hpp"
#include "shell/protocol.hpp"
#include "shell/serve/http_parse.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace selvo::carrier {

using Clock = std::chrono::steady_clock;

// Connections waiting for their first request head, connections kept open after a request that
// showed the token, and requests waiting for a worker. Clients without the token can only ever
// fill the first: the second is the page's own.
inline constexpr std::size_t kMaxOpen = 256;
inline constexpr std::size_t kMaxProven = 64;
inline constexpr std::size_t kMaxQueued = 64;

// One client connection. Its buffers travel with it between the reader and the workers and keep
// their storage, so a connection that has served one request serves the next without allocating.
struct Conn {
    platform::SocketHandle fd = platform::kNoSocket;
    std::string buf; // received and not yet used (the start of the next pipelined request)
    RequestHead head;
    Clock::time_point deadline;
    Clock::time_point since{}; // when it began waiting for this head
    bool proven = false;       // a request on it showed the token
};

struct Job {
    Conn conn;
    std::uint64_t limit = 0;
};

// Where a worker waits for the handler's reply. The responder may outlive the worker's wait (a
// job still running while the server stops): the last of the two to let go frees the slot.
struct ReplySlot {
    std::mutex m;
    std::condition_variable cv;
    std::optional<Reply> reply;
    bool abandoned = false;
};

// A worker's own state, reused from one request to the next.
struct Worker {
    ReplySlot* slot = new ReplySlot;
    std::string head; // the reply's status line and header fields
    Worker() = default;
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    ~Worker();
};

struct Carrier {
    int port = 0;
    platform::SocketHandle listener = platform::kNoSocket;
    platform::Waker stopped;   // readable once stopping
    platform::Waker returning; // a worker returned a connection
    std::string token, cookieName;
    ShellContext* ctx = nullptr;

    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Job> queue = std::vector<Job>(kMaxQueued); // a ring: `first`, `queued`
    std::size_t first = 0, queued = 0;
    std::vector<Conn> returned; // kept alive by a worker, back to the reader
    std::atomic<bool> stopping{false};
    int workersLeft = 0;

    Carrier() { returned.reserve(kMaxOpen); }
};

// The reader's step for a connection with bytes waiting: receives them and, once the head is
// whole, judges it and queues the request. False when the connection left the reader (queued,
// or answered and closed).
bool readFrom(Carrier& c, Conn& conn);
// Parses what the connection holds; same result as readFrom.
bool advance(Carrier& c, Conn& conn);
// Takes the oldest queued request; false when none waits.
bool takeJob(Carrier& c, Job& job);
// One request on a worker: body, handler, reply. Returns whether the connection stays open.
bool serveOne(Carrier& c, Worker& w, Job& job);

} // namespace selvo::carrier
