#include "engine/state_store.hpp"

#include "base/atomic_file.hpp"
#include "base/platform/files.hpp"
#include "base/system_error.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string_view>

namespace selvo {

namespace fs = std::filesystem;

namespace {

using Json = nlohmann::ordered_json;

// The record nests three deep (eq.bands[i].f); anything far deeper is not one of ours, and is
// refused before the parser builds it.
constexpr int kMaxDepth = 16;

bool nestsDeeperThan(std::string_view text, int limit) {
    int depth = 0;
    bool inString = false, escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

// Whether every value given for a key the record knows has the record's type (any number for a
// number), with lists no longer than the record's. Unknown keys are left to assign(), which
// ignores them.
bool fitsRecord(const Json& record, const Json& given) {
    if (record.is_number()) return given.is_number();
    if (record.type() != given.type()) return false;
    if (record.is_object()) {
        for (const auto& item : given.items()) {
            const auto known = record.find(item.key());
            if (known != record.end() && !fitsRecord(*known, item.value())) return false;
        }
    } else if (record.is_array()) {
        if (given.size() > record.size()) return false;
        for (std::size_t i = 0; i < given.size(); ++i)
            if (!fitsRecord(record[i], given[i])) return false;
    }
    return true;
}

// Why the entry at `file` is not a regular file that can be read or replaced; empty when it is
// one (or a link to one) or when nothing is there.
std::string entryProblem(const fs::path& file) {
    platform::FileKind kind{};
    bool link = false;
    const int err = platform::entryKind(file, kind, link);
    if (err == ENOENT && link) return "lien symbolique vers un fichier qui n’existe pas";
    if (err == ENOENT) return {};
    if (err == ELOOP) return "lien symbolique en boucle";
    if (err != 0) return systemErrorText(err);
    if (kind == platform::FileKind::folder) return "c’est un dossier";
    if (kind != platform::FileKind::regular) return "pas un fichier ordinaire (périphérique, tube ou socket)";
    return {};
}

// At most kMaxStateBytes + 1 bytes of the regular file, read without waiting on anything; an
// error text instead when reading fails. The size is the opened file's.
bool readBounded(const fs::path& file, std::string& text, std::string& problem) {
    platform::InputFile in;
    if (const int err = in.open(file); err != 0) {
        problem = "lecture impossible : " + systemErrorText(err);
        return false;
    }
    platform::FileKind kind{};
    std::uint64_t size = 0;
    if (const int err = in.status(kind, size); err != 0) {
        problem = "lecture impossible : " + systemErrorText(err);
        return false;
    }
    // What was opened is what was looked at.
    if (kind != platform::FileKind::regular) {
        problem = "pas un fichier ordinaire (périphérique, tube ou socket)";
        return false;
    }
    if (size > kMaxStateBytes) {
        problem = "fichier de plus de 1 Mio";
        return false;
    }
    text.resize(static_cast<std::size_t>(kMaxStateBytes) + 1);
    std::size_t have = 0;
    while (have < text.size()) {
        const std::int64_t got = in.readAt(text.data() + have, text.size() - have, have);
        if (got < 0) {
            problem = "lecture impossible : " + systemErrorText(in.error());
            return false;
        }
        if (got == 0) break;
        have += static_cast<std::size_t>(got);
    }
    text.resize(have);
    if (text.size() > kMaxStateBytes) {
        problem = "fichier de plus de 1 Mio";
        return false;
    }
    return true;
}

// "20261214T184833Z": the time a kept-aside file is named after (UTC, so that names sort).
std::string utcStamp() {
    using namespace std::chrono;
    const auto now = floor<seconds>(system_clock::now());
    const auto day = floor<days>(now);
    const year_month_day date{day};
    const hh_mm_ss time{now - day};
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02u%02uT%02d%02d%02dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return text;
}

// Renames `file` to a free "<file>.bad-<time>" name; the new name, or empty with `why` set.
fs::path keepAside(const fs::path& file, std::string& why) {
    const std::string stamp = ".bad-" + utcStamp();
    for (int n = 1; n < 100; ++n) {
        fs::path aside = file;
        aside += n == 1 ? stamp : stamp + "-" + std::to_string(n);
        platform::FileKind kind{};
        bool link = false;
        if (platform::entryKind(aside, kind, link) != ENOENT || link) continue;
        if (const int err = platform::renameEntry(file, aside); err != 0) {
            why = systemErrorText(err);
            return {};
        }
        return aside;
    }
    why = systemErrorText(EEXIST);
    return {};
}

constexpr const char* kDefaultsLead = "Réglages par défaut : ";
constexpr const char* kPartialLead = "Réglages repris en partie : ";
constexpr const char* kNotSavedLead = "Réglages non enregistrés : ";

} // namespace

StoredRead readStoredSettings(const fs::path& file) {
    StoredRead r{DEFAULT(), {}, false};
    r.problem = entryProblem(file);
    if (!r.problem.empty()) return r;
    platform::FileKind kind{};
    bool link = false;
    if (platform::entryKind(file, kind, link) != 0) return r; // nothing there: the defaults, nothing to say
    // From here on the entry is a regular file: unusable content is kept aside.
    r.keepAside = true;
    std::string text;
    if (!readBounded(file, text, r.problem)) return r;
    if (text.empty()) {
        r.problem = "fichier vide";
        return r;
    }
    if (nestsDeeperThan(text, kMaxDepth)) {
        r.problem = "contenu illisible (imbrication trop profonde)";
        return r;
    }
    const auto parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) {
        r.problem = "contenu illisible (pas du JSON, ou coupé)";
        return r;
    }
    if (!parsed.is_object()) {
        r.problem = "contenu illisible (pas un objet JSON)";
        return r;
    }
    const bool fits = fitsRecord(toJson(r.settings), parsed);
    assign(r.settings, parsed);
    if (!fits) {
        // Lenient: the values that fit are kept, and the file is kept aside with what was left out.
        r.problem = "une valeur n’a pas le type du réglage, laissée de côté";
        r.partial = true;
        return r;
    }
    r.keepAside = false;
    return r;
}

MasteringSettings loadStoredSettings(const fs::path& file) {
    return readStoredSettings(file).settings;
}

std::string storedText(const MasteringSettings& s) {
    return toJson(s).dump();
}

StateStore::StateStore(fs::path file, std::chrono::milliseconds delay) : file_(std::move(file)) {
    debounce_.delay = delay;
    worker_ = std::thread([this] { run(); });
}

StateStore::~StateStore() {
    {
        std::lock_guard lock(m_);
        stop_ = true;
    }
    cv_.notify_all();
    worker_.join();
}

MasteringSettings StateStore::load() {
    StoredRead r = readStoredSettings(file_);
    if (r.problem.empty()) return std::move(r.settings);
    const std::string name = platform::pathText(file_.filename());
    std::string text = r.partial ? kPartialLead + name + " (" + r.problem + ")"
                                 : kDefaultsLead + name + " inutilisable (" + r.problem + ")";
    std::lock_guard lock(m_);
    if (r.keepAside) {
        std::string why;
        const fs::path aside = keepAside(file_, why);
        if (aside.empty()) {
            // Never written over unseen: the store writes nothing this session.
            blocked_ = true;
            text += " ; " + std::string(kNotSavedLead) + "impossible de le mettre de côté (" + why + ")";
        } else {
            text += ", gardé sous " + platform::pathText(aside.filename());
        }
    }
    setNoticeLocked(std::move(text));
    return std::move(r.settings);
}

void StateStore::changed(const MasteringSettings& s) {
    std::string text = storedText(s);
    {
        std::lock_guard lock(m_);
        pending_ = std::move(text);
        debounce_.changed(SaveDebounce::Clock::now());
    }
    cv_.notify_all();
}

void StateStore::flush() {
    std::unique_lock lock(m_);
    if (debounce_.pending) {
        debounce_.pending = false;
        writeLocked(lock);
    }
}

std::size_t StateStore::writes() const {
    std::lock_guard lock(m_);
    return writes_;
}

std::string StateStore::notice() const {
    std::lock_guard lock(m_);
    return notice_;
}

void StateStore::setNoticeLocked(std::string text) {
    if (text == notice_) return;
    notice_ = std::move(text);
    noticeRev_.fetch_add(1, std::memory_order_release);
    if (!notice_.empty()) std::fprintf(stderr, "%s\n", notice_.c_str());
}

void StateStore::writeLocked(std::unique_lock<std::mutex>&) {
    // Written under the lock so that two writes never race on the file; the text is small.
    ++writes_;
    if (blocked_) return; // the notice already says why
    std::error_code ec;
    if (file_.has_parent_path()) fs::create_directories(file_.parent_path(), ec);
    const Status written = writeFileAtomically(file_, pending_);
    if (written.ok()) {
        if (notice_.starts_with(kNotSavedLead)) setNoticeLocked({});
        return;
    }
    // Something other than a regular file in the way is named for what it is.
    const std::string problem = entryProblem(file_);
    setNoticeLocked(kNotSavedLead +
                    (problem.empty() ? withReason(written) : file_.filename().string() + " : " + problem));
}

void StateStore::run() {
    std::unique_lock lock(m_);
    while (true) {
        if (debounce_.fire(SaveDebounce::Clock::now())) writeLocked(lock);
        if (stop_) break;
        if (debounce_.pending)
            cv_.wait_until(lock, debounce_.due);
        else
            cv_.wait(lock);
    }
    if (debounce_.pending) {
        debounce_.pending = false;
        writeLocked(lock);
    }
}

} // namespace selvo
