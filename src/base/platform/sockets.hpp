#pragma once
// TCP on the loopback address, non-blocking, and a wake-up a poll can wait on. Failures are errno
// values on both systems (EAGAIN: nothing now; the Windows sockets' codes are mapped).
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace selvo::platform {

using SocketHandle = std::intptr_t; // a descriptor, or a SOCKET
inline constexpr SocketHandle kNoSocket = -1;

// A listening socket on 127.0.0.1:`port` (0: a free one), never shared with another program:
// the handle with `boundPort` set, or kNoSocket with `err` set (EADDRINUSE when taken).
SocketHandle listenLoopback(int port, int& boundPort, int& err);
// The next waiting connection, non-blocking, with Nagle's delay off; kNoSocket with `err` set
// (EAGAIN when none waits, EMFILE or ENFILE when out of descriptors).
SocketHandle acceptConnection(SocketHandle listener, int& err);
// Up to `size` bytes: the count, 0 when the peer has closed, -1 with `err` set.
std::int64_t receiveSome(SocketHandle s, char* into, std::size_t size, int& err);
// `first` then `second` in one gathered write, as much as the socket takes now: the count sent,
// or -1 with `err` set. Never raises a signal for a peer that has gone.
std::int64_t sendSome(SocketHandle s, std::string_view first, std::string_view second, int& err);
// Ends the sending side (the peer reads the end of the stream).
void shutdownSending(SocketHandle s);
void closeSocket(SocketHandle s);

// What a poll waits for and what it found.
enum PollEvents : short { kReadable = 1, kWritable = 2, kBroken = 4 };
struct SocketPoll {
    SocketHandle socket = kNoSocket; // kNoSocket: skipped
    short want = 0;
    short found = 0;
};
// Waits until one of the sockets is ready or `timeoutMs` passes (-1: no limit): how many are
// ready, 0 on timeout, -1 with `err` set. Allocates only the first time it sees more sockets.
int pollSockets(SocketPoll* items, std::size_t count, int timeoutMs, int& err);

// A wake-up another thread signals and a poll sees as a readable socket.
struct Waker {
    SocketHandle readable = kNoSocket; // what polls wait on
    SocketHandle writable = kNoSocket; // what wake() writes to (the same on Linux)
};
// A new waker; kNoSocket in `readable` with `err` set on failure.
Waker makeWaker(int& err);
void wake(const Waker& w);
// Reads every wake-up signalled so far.
void drain(const Waker& w);
void closeWaker(Waker& w);

} // namespace selvo::platform
