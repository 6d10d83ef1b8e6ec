/*
 * Runs non-blocking loopback TCP, polling and wake-ups on Linux descriptors. Failures leave
 * through `err` as errno values, written only when a call fails. pollSockets() translates the
 * PollEvents bits to those of poll() and back. A Waker is one eventfd counter under both of its
 * handles, so it can wait in the same list as the sockets.
 */
#include "base/platform/sockets.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace selvo::platform {

SocketHandle listenLoopback(int port, int& boundPort, int& err) {
    // No SO_REUSEPORT: a port another server holds is an error, not shared traffic.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        err = errno;
        return kNoSocket;
    }
    // Lets a restarted server bind while old connections of its port are still in TIME_WAIT.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
        // Saved first, since close() may change errno.
        err = errno;
        ::close(fd);
        return kNoSocket;
    }
    // Reads the address back because with port 0 the kernel has just chosen the number.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    boundPort = ntohs(addr.sin_port);
    return fd;
}

SocketHandle acceptConnection(SocketHandle listener, int& err) {
    // accept4() sets both flags as the socket is made; on Linux they are not inherited from the
    // listener.
    const int fd = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        err = errno == EWOULDBLOCK ? EAGAIN : errno;
        return kNoSocket;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

std::int64_t receiveSome(SocketHandle s, char* into, std::size_t size, int& err) {
    const ssize_t n = ::recv(static_cast<int>(s), into, size, 0);
    if (n < 0) err = errno == EWOULDBLOCK ? EAGAIN : errno;
    return n;
}

std::int64_t sendSome(SocketHandle s, std::string_view first, std::string_view second, int& err) {
    iovec parts[2] = {{const_cast<char*>(first.data()), first.size()},
                      {const_cast<char*>(second.data()), second.size()}};
    msghdr msg{};
    // An empty first part is left out. The count covers both parts together: with 100 and 50
    // bytes, a return of 120 means `first` is gone and 20 bytes of `second` went with it.
    msg.msg_iov = first.empty() ? parts + 1 : parts;
    msg.msg_iovlen = first.empty() ? 1 : 2;
    // Without MSG_NOSIGNAL a write to a closed connection would raise SIGPIPE; with it the call
    // fails with EPIPE.
    const ssize_t n = ::sendmsg(static_cast<int>(s), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) err = errno == EWOULDBLOCK ? EAGAIN : errno;
    return n;
}

void shutdownSending(SocketHandle s) {
    ::shutdown(static_cast<int>(s), SHUT_WR);
}

void closeSocket(SocketHandle s) {
    if (s != kNoSocket) ::close(static_cast<int>(s));
}

int pollSockets(SocketPoll* items, std::size_t count, int timeoutMs, int& err) {
    thread_local std::vector<pollfd> fds;
    fds.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        const short want = items[i].want;
        // poll() ignores negative descriptors, so skipped entries keep their place and index i
        // means the same in both lists.
        fds[i] = {items[i].socket == kNoSocket ? -1 : static_cast<int>(items[i].socket),
                  static_cast<short>(((want & kReadable) ? POLLIN : 0) | ((want & kWritable) ? POLLOUT : 0)),
                  0};
    }
    const int ready = ::poll(fds.data(), fds.size(), timeoutMs);
    if (ready < 0) err = errno;
    for (std::size_t i = 0; i < count; ++i) {
        // After a timeout or a failure every `found` becomes 0, so no result of an earlier poll
        // remains.
        const short got = ready > 0 ? fds[i].revents : 0;
        items[i].found =
            static_cast<short>(((got & POLLIN) ? kReadable : 0) | ((got & POLLOUT) ? kWritable : 0) |
                               ((got & (POLLHUP | POLLERR | POLLNVAL)) ? kBroken : 0));
    }
    return ready;
}

Waker makeWaker(int& err) {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) err = errno;
    return Waker{fd < 0 ? kNoSocket : fd, fd < 0 ? kNoSocket : fd};
}

void wake(const Waker& w) {
    // An eventfd takes eight-byte writes and adds them to its counter: three wake-ups make 3.
    const std::uint64_t one = 1;
    (void)!::write(static_cast<int>(w.writable), &one, sizeof one);
}

void drain(const Waker& w) {
    // One read returns the whole count and resets it to zero; with nothing signalled it fails at
    // once instead of blocking.
    std::uint64_t n;
    (void)!::read(static_cast<int>(w.readable), &n, sizeof n);
}

void closeWaker(Waker& w) {
    // Both handles are the same descriptor, so it is closed once; the reset makes a second call
    // harmless.
    closeSocket(w.readable);
    w = Waker{};
}

} // namespace selvo::platform
