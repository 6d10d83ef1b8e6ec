#include "intake/ffmpeg_api.hpp"

#include <dlfcn.h>

#include <cassert>
#include <string>

namespace selvo::ffmpeg {
namespace {

// The sonames of the versions whose headers this build uses: a library of another major version
// has another ABI.
constexpr const char* kAvutil = "libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR);
constexpr const char* kAvcodec = "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR);
constexpr const char* kAvformat = "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR);

Api table;

Outcome<const Api*> open() {
    // Kept open for the rest of the run: decoders may be in use on other threads.
    void* avutil = dlopen(kAvutil, RTLD_NOW | RTLD_LOCAL);
    void* avcodec = avutil ? dlopen(kAvcodec, RTLD_NOW | RTLD_LOCAL) : nullptr;
    void* avformat = avcodec ? dlopen(kAvformat, RTLD_NOW | RTLD_LOCAL) : nullptr;
    if (!avformat) {
        const char* why = dlerror();
        return Outcome<const Api*>::failure("FFmpeg introuvable", why ? why : "cannot open FFmpeg");
    }
    std::string missing;
    const auto resolve = [&](void* lib, const char* name, auto& fn) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
        if (!fn && missing.empty()) missing = name;
    };
#define SELVO_FFMPEG_RESOLVE(lib, name) resolve(lib, #name, table.name);
    SELVO_FFMPEG_FUNCTIONS(SELVO_FFMPEG_RESOLVE)
#undef SELVO_FFMPEG_RESOLVE
    if (!missing.empty())
        return Outcome<const Api*>::failure("FFmpeg introuvable", "FFmpeg lacks " + missing);
    table.av_log_set_level(AV_LOG_QUIET);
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
