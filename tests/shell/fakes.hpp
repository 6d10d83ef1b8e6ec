#pragma once
// Test doubles for the shell: scripted dialogs, a recording responder and a temporary folder.
#include "shell/file_exchange.hpp"
#include "shell/protocol.hpp"
#include "temp_dir.hpp"

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace selvo::test {

class FakeDialogs : public Dialogs {
  public:
    std::deque<std::optional<std::filesystem::path>> answers; // next choices; empty = cancelled
    std::vector<DialogSpec> shown;
    std::vector<std::string> errorBoxes;
    std::optional<std::filesystem::path> downloads;

    std::optional<std::filesystem::path> choose(const DialogSpec& spec) override {
        shown.push_back(spec);
        if (answers.empty()) return std::nullopt;
        auto a = answers.front();
        answers.pop_front();
        return a;
    }
    void showWriteError(const std::string& text) override { errorBoxes.push_back(text); }
    std::optional<std::filesystem::path> downloadsFolder() override { return downloads; }
};

// Collects replies; the handler under test runs its workers inline.
struct Replies {
    std::vector<Reply> got;
    Responder responder() {
        return [this](Reply r) { got.push_back(std::move(r)); };
    }
    // One request through handleRequest, answered before it returns (workers run inline): its
    // reply, or an empty one when there was none.
    Reply send(ShellContext& ctx, std::string method, std::string target, std::string body = {}) {
        got.clear();
        handleRequest(ctx, Request{std::move(method), std::move(target), {body.begin(), body.end()}},
                      responder());
        return got.empty() ? Reply{} : got.back();
    }
};

inline std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

inline std::string header(const Reply& r, const std::string& name) {
    if (name == "Content-Type") return r.contentType.empty() ? "<none>" : std::string(r.contentType);
    for (const auto& [k, v] : r.headers)
        if (k == name) return v;
    return "<none>";
}

} // namespace selvo::test
