#pragma once
// The private origin's request handler: one route table, shared by the web view's custom scheme
// and the loopback HTTP carrier of `selvo-cli serve`.
#include "intake/track.hpp"
#include "shell/file_exchange.hpp"
#include "shell/shell_state.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace selvo {

class Desk;

struct Request {
    std::string method;
    std::string target; // path and optional query
    std::vector<std::uint8_t> body;
};

struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers; // in order
    std::string body;
};

// Accepts exactly one reply; may be called from any thread.
using Responder = std::function<void(Reply)>;

const char* reasonPhrase(int status);

Reply documentReply(std::string_view document);
Reply noContentReply();
Reply notFoundReply();
Reply jsonReply(std::string body);
// {"ok":false,"error":…} with `status`.
Reply errorReply(int status, std::string_view error);

// What the handler needs from its host. The context outlives every request and worker.
struct ShellContext {
    ShellState* state = nullptr;
    std::string_view document;  // the user-interface document, UTF-8
    Dialogs* dialogs = nullptr; // null without a window: the dialog routes answer 404
    // Decodes a track's bytes; on success the track is handed to `adoptTrack`.
    std::function<Outcome<LoadedTrack>(std::span<const std::uint8_t>, std::string_view name)> decodeTrack;
    std::function<void(LoadedTrack&&)> adoptTrack;
    // The engine's owner; null without one: the /api/ routes answer 404.
    Desk* desk = nullptr;
    // Runs a job on a new worker thread (tests run it inline).
    std::function<void(std::function<void()>)> spawn;
};

// Niceness of the job threads: below the threads that keep sound and screen going.
inline constexpr int kJobNice = 10;

// Starts a detached thread for each job, at kJobNice.
std::function<void(std::function<void()>)> detachedThreads();

// Entry point, on the UI thread (or a carrier thread). Answers the document and 404s at once;
// the track and save routes reply later from a worker.
void handleRequest(ShellContext& ctx, Request request, Responder respond);

// Reads the track, remembers its folder, decodes it and describes it (run on a worker).
Reply serveTrackFile(ShellContext& ctx, const std::filesystem::path& path);

// The JSON description of a loaded track (the reply body of /open and /dropped).
std::string trackJson(const LoadedTrack& track, std::string_view name);

} // namespace selvo
