// The display frame is polled once per screen refresh: once warm, serving it must not reach the
// heap, neither in the request handler nor in the loopback carrier that carries it to a browser.
#include "alloc_counter.hpp"
#include "desk_fixture.hpp"
#include "shell/access.hpp"
#include "shell/serve/carrier.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace selvo::test {
namespace {

using heap::countedOnThisThread;

struct FrameAllocations : DeskRoutes {
    void SetUp() override {
        ASSERT_EQ(countedOnThisThread([] { delete new int(1); }), 2) << "the counter works";
        ASSERT_EQ(send("POST", "/api/upload?name=a.wav", toneWav(0.5)).status, 200);
        ASSERT_EQ(send("POST", "/api/transport", R"({"op":"play"})").status, 204);
        // Steady state: the engine publishes frames of the loaded track.
        frameWhere([](const std::string& f) { return frameSlot(f, kSlotTrackRev) == 1; });
    }
};

TEST_F(FrameAllocations, NoneThroughTheHandlerOnceWarm) {
    Reply held;
    const Responder keep = [&held](Reply r) { held = std::move(r); };
    const auto poll = [&] { handleRequest(ctx, Request{"GET", "/api/frame", {}}, keep); };
    for (int i = 0; i < 10; ++i) poll();
    EXPECT_EQ(countedOnThisThread([&] {
                  for (int i = 0; i < 2000; ++i) poll();
              }),
              0);
    EXPECT_EQ(held.status, 200);
    EXPECT_EQ(held.contentType, "application/octet-stream");
    ASSERT_EQ(held.bytes().size(), kFrameBytes);
    EXPECT_EQ(frameSlot(held.bytes(), kSlotVersion), kFrameVersion);
    EXPECT_EQ(frameSlot(held.bytes(), kSlotTrackRev), 1);
}

TEST_F(FrameAllocations, AFrameStillHeldIsNeverOverwritten) {
    // Readers that keep their frame while others poll (slow serve workers, the web view still
    // reading its stream) see the bytes they were given.
    std::vector<std::shared_ptr<const std::string>> kept;
    std::vector<std::string> copies;
    for (int i = 0; i < 12; ++i) {
        desk->resetMeter(); // the frames differ from one to the next
        desk->settle();
        kept.push_back(desk->frame());
        copies.emplace_back(*kept.back());
    }
    for (int i = 0; i < 50; ++i) (void)desk->frame();
    for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(*kept[i], copies[i]) << i;
}

TEST_F(FrameAllocations, NoneThroughTheServeCarrierOnceWarm) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ::fcntl(sv[1], F_SETFL, ::fcntl(sv[1], F_GETFL) | O_NONBLOCK);
    carrier::Carrier c;
    c.port = 41234;
    c.token = "0123456789abcdef0123456789abcdef";
    c.cookieName = tokenCookieName(c.port);
    c.ctx = &ctx;
    int err = 0;
    c.stopped = platform::makeWaker(err);
    c.returning = platform::makeWaker(err);
    carrier::Conn conn;
    conn.fd = sv[1];
    conn.deadline = carrier::Clock::now() + std::chrono::hours(1);
    carrier::Worker worker;

    // As a browser asks: the token in the cookie, the usual long fields.
    const std::string request =
        "GET /api/frame HTTP/1.1\r\nHost: 127.0.0.1:41234\r\n"
        "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/120\r\n"
        "Accept: */*\r\nAccept-Language: fr-FR,fr;q=0.9,en;q=0.8\r\n"
        "Cookie: " +
        c.cookieName + "=" + c.token + "\r\nConnection: keep-alive\r\n\r\n";
    static std::array<char, 64 * 1024> got;
    std::size_t bodyAt = 0, have = 0;
    // One request written by the client, read, judged, queued, served and answered; then the
    // whole reply read back. False at the first step that goes wrong.
    const auto roundTrip = [&] {
        if (::write(sv[0], request.data(), request.size()) != static_cast<ssize_t>(request.size()))
            return false;
        if (carrier::readFrom(c, conn)) return false; // the head should be whole and queued
        carrier::Job job;
        if (!carrier::takeJob(c, job)) return false;
        const bool keep = carrier::serveOne(c, worker, job);
        conn = std::move(job.conn);
        if (!keep) return false;
        have = 0;
        bodyAt = 0;
        while (bodyAt == 0 || have < bodyAt + kFrameBytes) {
            const ssize_t n = ::recv(sv[0], got.data() + have, got.size() - have, 0);
            if (n <= 0) return false;
            have += static_cast<std::size_t>(n);
            const auto end = std::string_view(got.data(), have).find("\r\n\r\n");
            if (bodyAt == 0 && end != std::string_view::npos) bodyAt = end + 4;
        }
        return true;
    };
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(roundTrip());
    bool allAnswered = true;
    EXPECT_EQ(countedOnThisThread([&] {
                  for (int i = 0; i < 300; ++i) allAnswered = roundTrip() && allAnswered;
              }),
              0);
    EXPECT_TRUE(allAnswered);
    const std::string_view reply(got.data(), have);
    EXPECT_EQ(reply.substr(0, bodyAt), "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                       "Content-Length: " +
                                           std::to_string(kFrameBytes) + "\r\n\r\n");
    ASSERT_EQ(have, bodyAt + kFrameBytes);
    EXPECT_EQ(frameSlot(reply.substr(bodyAt), kSlotVersion), kFrameVersion);
    ::close(sv[0]);
    ::close(static_cast<int>(conn.fd));
    platform::closeWaker(c.stopped);
    platform::closeWaker(c.returning);
}

} // namespace
} // namespace selvo::test
