#pragma once
// The private origin's request handler: one route table, shared by the web view's custom scheme
// and the loopback HTTP carrier of `selvo-cli serve`.
#include "base/outcome.hpp"
#include "intake/track.hpp"
#include "shell/file_exchange.hpp"
#include "shell/shell_state.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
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
    std::string_view contentType;                             // static text; empty: none sent
    std::vector<std::pair<std::string, std::string>> headers; // further fields, in order
    std::string body;
    // A body lent by the one who made it (the display frame, from a recycled buffer) instead of
    // `body`: the reply keeps it alive and nothing is copied.
    std::shared_ptr<const std::string> lent;

    std::string_view bytes() const { return lent ? std::string_view(*lent) : std::string_view(body); }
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
    // Without an engine's owner (the handler's own tests): decodes a track's bytes; on success the
    // track is handed to `adoptTrack`.
    std::function<Outcome<LoadedTrack>(std::span<const std::uint8_t>, std::string_view name)> decodeTrack;
    std::function<void(LoadedTrack&&)> adoptTrack;
    // The engine's owner; null without one: the /api/ routes answer 404.
    Desk* desk = nullptr;
    // Runs a job on a new worker thread (tests run it inline).
    std::function<void(std::function<void()>)> spawn;
};

// The context both programs serve with: the engine's owner `desk`, the embedded document, jobs on
// detached threads. `dialogs` is null for a host without a window.
ShellContext makeShellContext(ShellState& state, Desk& desk, Dialogs* dialogs);

// A request body that must be a JSON object (an empty body counts as {} when `emptyIsObject`).
Outcome<nlohmann::ordered_json> objectBody(std::string_view body, bool emptyIsObject);

// What the page and the engine share, from the engine's tables: {"settings": settingsSchema(),
// "frame": the frame's layout, "eq": {"points": the EQ curve's kEqPoints}, "texts": the jobs' first overlay
// texts ("analyse", "autoLevel" with
// "{}" for the target, "export" with the detail of each format value, "decode") and the engine's
// "busy", "exportCancelled" and "exportFailed"}. GET /api/schema answers it; the page's scripts import it as
// the module at kSchemaModulePath (schemaModule()'s text), which the page's node tests read from a copy the
// build writes.
nlohmann::ordered_json sharedTables();
inline constexpr std::string_view kSchemaModulePath = "/ui/schema.js";
std::string schemaModule();

// Niceness of the job threads: below the threads that keep sound and screen going.
inline constexpr int kJobNice = 10;

// Starts a detached thread for each job, at kJobNice.
std::function<void(std::function<void()>)> detachedThreads();

// Runs `job` through the context's `spawn`, or on a detached thread without one.
void spawnJob(ShellContext& ctx, std::function<void()> job);

// Entry point, on the UI thread (or a carrier thread). Answers the document and 404s at once;
// the track and save routes reply later from a worker.
void handleRequest(ShellContext& ctx, Request request, Responder respond);

// Reads the track, remembers its folder, decodes it and describes it (run on a worker).
Reply serveTrackFile(ShellContext& ctx, const std::filesystem::path& path);

// The description of a loaded track (the reply body of /open and /dropped), and its text.
nlohmann::ordered_json trackValue(const LoadedTrack& track, std::string_view name);
std::string trackJson(const LoadedTrack& track, std::string_view name);

// The desk's settings with their revision: {"rev":N,"settings":{…}} (the settings routes' reply).
nlohmann::ordered_json settingsValue(Desk& desk);
// What /api/texts answers: {"abText","matchText","engine","store","job":{…} or null}.
nlohmann::ordered_json textsValue(Desk& desk);

} // namespace selvo
