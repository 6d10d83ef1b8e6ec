/*
 * Provides the loopback sockets, polling and wake-ups on Winsock, with its codes mapped to errno
 * values. Sockets made by openSocket() start the library on first use, while accepted ones get
 * their settings after accept(). pollSockets() hands WSAPoll a compact list and carries the
 * results back to the caller's entries. A Waker is a UDP socket connected to itself, since WSAPoll
 * can wait only on sockets.
 */
#include "base/platform/sockets.hpp"
#include "base/platform/windows_error.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cerrno>
#include <vector>

namespace selvo::platform {
namespace {

// SOCKET is unsigned and SocketHandle signed, both as wide as a pointer. INVALID_SOCKET has all
// bits set, so it converts to -1, the value of kNoSocket, and back.
SOCKET asSocket(SocketHandle s) {
    return static_cast<SOCKET>(s);
}

// Call it right after the failed call: a later socket call may replace the code.
int lastSocketErrno() {
    return errnoFromWindows(static_cast<unsigned long>(WSAGetLastError()));
}

// The sockets library, started once for the process.
bool started() {
    // The language runs this initialiser once even when threads race to it, and the result is
    // kept: a failed start is not tried again.
    static const bool ok = [] {
        WSADATA data{};
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ok;
}

// A socket that child processes do not inherit, non-blocking.
SOCKET openSocket(int type, int protocol) {
    if (!started()) return INVALID_SOCKET;
    // The no-inherit flag applies from creation, so no child process started in between can
    // receive the handle.
    const SOCKET s =
        WSASocketW(AF_INET, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return s;
    u_long nonBlocking = 1;
    ioctlsocket(s, FIONBIO, &nonBlocking);
    return s;
}

// Both address and port are stored in network byte order; port 0 asks bind() for a free one.
sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<u_short>(port));
    return addr;
}

} // namespace

SocketHandle listenLoopback(int port, int& boundPort, int& err) {
    const SOCKET s = openSocket(SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        err = lastSocketErrno();
        return kNoSocket;
    }
    // Windows' SO_REUSEADDR would let another program take the port over; exclusive use instead.
    const BOOL one = TRUE;
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
    sockaddr_in addr = loopback(port);
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s, 128) != 0) {
        // The code is taken before closesocket(), which could replace it.
        err = lastSocketErrno();
        closesocket(s);
        return kNoSocket;
    }
    int len = sizeof addr;
    // Fetches the port really bound, which differs from `port` when that was 0.
    getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    boundPort = ntohs(addr.sin_port);
    return static_cast<SocketHandle>(s);
}

SocketHandle acceptConnection(SocketHandle listener, int& err) {
    const SOCKET s = accept(asSocket(listener), nullptr, nullptr);
    if (s == INVALID_SOCKET) {
        err = lastSocketErrno();
        return kNoSocket;
    }
    u_long nonBlocking = 1;
    ioctlsocket(s, FIONBIO, &nonBlocking);
    // accept() has no flag for inheritance, so it is switched off on the finished socket.
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    const BOOL one = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    return static_cast<SocketHandle>(s);
}

std::int64_t receiveSome(SocketHandle s, char* into, std::size_t size, int& err) {
    // recv() takes an int length. A larger request is cut to 0x40000000 bytes, which the caller
    // sees as an ordinary short read.
    const int want = size > 0x40000000u ? 0x40000000 : static_cast<int>(size);
    const int n = recv(asSocket(s), into, want, 0);
    if (n == SOCKET_ERROR) {
        err = lastSocketErrno();
        return -1;
    }
    return n;
}

std::int64_t sendSome(SocketHandle s, std::string_view first, std::string_view second, int& err) {
    // WSABUF holds the length before the pointer, the reverse of an iovec. The casts drop const
    // only to fit the type: sending does not write to the data.
    WSABUF parts[2] = {{static_cast<ULONG>(first.size()), const_cast<char*>(first.data())},
                       {static_cast<ULONG>(second.size()), const_cast<char*>(second.data())}};
    DWORD sent = 0;
    // With no OVERLAPPED given, the call finishes before it returns and `sent` is valid at once.
    // It may be less than both parts together.
    if (WSASend(asSocket(s), first.empty() ? parts + 1 : parts, first.empty() ? 1 : 2, &sent, 0, nullptr,
                nullptr) == SOCKET_ERROR) {
        err = lastSocketErrno();
        return -1;
    }
    return static_cast<std::int64_t>(sent);
}

void shutdownSending(SocketHandle s) {
    shutdown(asSocket(s), SD_SEND);
}

void closeSocket(SocketHandle s) {
    if (s != kNoSocket) closesocket(asSocket(s));
}

int pollSockets(SocketPoll* items, std::size_t count, int timeoutMs, int& err) {
    // WSAPoll refuses an invalid socket in its list: the skipped entries are left out.
    thread_local std::vector<WSAPOLLFD> fds;
    // at[k] is the index in `items` of the k-th polled socket. If the second of three entries is
    // skipped, `at` is {0, 2} and the result in fds[1] goes to items[2].
    thread_local std::vector<std::size_t> at;
    fds.clear();
    at.clear();
    for (std::size_t i = 0; i < count; ++i) {
        // Cleared before the skip and before the poll, so skipped entries, timeouts and failures
        // all leave 0.
        items[i].found = 0;
        if (items[i].socket == kNoSocket) continue;
        const short want = items[i].want;
        fds.push_back({asSocket(items[i].socket),
                       static_cast<short>(((want & kReadable) ? POLLRDNORM : 0) |
                                          ((want & kWritable) ? POLLWRNORM : 0)),
                       0});
        at.push_back(i);
    }
    if (fds.empty()) {
        // WSAPoll needs a socket: a plain wait instead.
        Sleep(timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
        // Reported as a timeout, since there was no socket to become ready.
        return 0;
    }
    const int ready = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeoutMs);
    if (ready == SOCKET_ERROR) {
        err = lastSocketErrno();
        return -1;
    }
    for (std::size_t k = 0; k < fds.size(); ++k) {
        const short got = fds[k].revents;
        // Broken connections are reported even when `want` did not ask for them.
        items[at[k]].found = static_cast<short>(((got & (POLLRDNORM | POLLRDBAND)) ? kReadable : 0) |
                                                ((got & POLLWRNORM) ? kWritable : 0) |
                                                ((got & (POLLHUP | POLLERR | POLLNVAL)) ? kBroken : 0));
    }
    return ready;
}

Waker makeWaker(int& err) {
    // A datagram socket on the loopback address that sends to itself: each wake-up is a datagram
    // the poll sees as readable.
    const SOCKET s = openSocket(SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) {
        err = lastSocketErrno();
        return {};
    }
    sockaddr_in addr = loopback(0);
    int len = sizeof addr;
    // The order matters: bind() picks a free port, getsockname() learns it, and connect() then
    // aims the socket at its own address. Once connected, it also drops datagrams from other
    // senders.
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        err = lastSocketErrno();
        closesocket(s);
        return {};
    }
    return Waker{static_cast<SocketHandle>(s), static_cast<SocketHandle>(s)};
}

void wake(const Waker& w) {
    // One byte, not an empty datagram: recv() would return 0 for that and end the loop in drain()
    // early.
    const char one = 1;
    send(asSocket(w.writable), &one, 1, 0);
}

void drain(const Waker& w) {
    char buf[64];
    // Each call takes one datagram. The loop ends when the queue is empty because the socket is
    // non-blocking; a blocking one would hang here.
    while (recv(asSocket(w.readable), buf, sizeof buf, 0) > 0) {
    }
}

void closeWaker(Waker& w) {
    // One socket stands behind both handles, so closing `readable` is enough.
    closeSocket(w.readable);
    w = Waker{};
}

} // namespace selvo::platform
