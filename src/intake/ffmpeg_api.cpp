#include "intake/ffmpeg_api.hpp"

#include "base/platform/library.hpp"

#include <cassert>
#include <string>

namespace selvo::ffmpeg {
namespace {

// The file names of the versions whose headers this build uses: a library of another major
// version has another ABI.
constexpr platform::LibraryFile kAvutil{"libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR),
                                        "avutil-" AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR) ".dll"};
constexpr platform::LibraryFile kAvcodec{"libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR),
                                         "avcodec-" AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR) ".dll"};
constexpr platform::LibraryFile kAvformat{"libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR),
                                          "avformat-" AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR) ".dll"};

Api table;

constexpr std::size_t kMaxFfmpegAllocation = std::size_t(64) << 20;

Outcome<const Api*> open() {
    // Kept open for the rest of the run: decoders may be in use on other threads.
    using platform::libraryFileName, platform::openLibrary;
    void* avutil = openLibrary(libraryFileName(kAvutil));
    void* avcodec = avutil ? openLibrary(libraryFileName(kAvcodec)) : nullptr;
    void* avformat = avcodec ? openLibrary(libraryFileName(kAvformat)) : nullptr;
    if (!avformat) {
        const std::string why = platform::libraryError();
        return Outcome<const Api*>::failure("FFmpeg introuvable", why.empty() ? "cannot open FFmpeg" : why);
    }
    std::string missing;
    const auto resolve = [&](void* lib, const char* name, auto& fn) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(platform::librarySymbol(lib, name));
        if (!fn && missing.empty()) missing = name;
    };
#define SELVO_FFMPEG_RESOLVE(lib, name) resolve(lib, #name, table.name);
    SELVO_FFMPEG_FUNCTIONS(SELVO_FFMPEG_RESOLVE)
#undef SELVO_FFMPEG_RESOLVE
    if (!missing.empty())
        return Outcome<const Api*>::failure("FFmpeg introuvable", "FFmpeg lacks " + missing);
    table.av_log_set_level(AV_LOG_QUIET);
    // FFmpeg believes the sizes a file states: a 3 KB WAV whose INFO chunk claims 2 GB gets a
    // 2 GB zeroed buffer before the read that fails. No audio packet, frame or tag this program
    // needs comes near this bound; anything beyond it fails as memory refused.
    table.av_max_alloc(kMaxFfmpegAllocation);
    return Outcome<const Api*>::success(&table);
}

} // namespace

Outcome<const Api*> loadApi() {
    static const Outcome<const Api*> loaded = open();
    return loaded;
}

const Api& api() {
    assert(table.av_read_frame != nullptr);
    return table;
}

} // namespace selvo::ffmpeg
