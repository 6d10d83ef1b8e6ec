#pragma once
// FFmpeg's libraries, opened on first use rather than linked: they and the hundred-odd libraries
// they pull in cost every process a few tenths of a second to map and bind, and most runs of
// `selvo-cli` (a WAV measured, a preset listed) never touch them. The entry points keep FFmpeg's
// own names and types (taken from its headers), resolved with dlsym.
#include "base/outcome.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/mem.h>
#include <libavutil/samplefmt.h>
}

namespace selvo::ffmpeg {

// Every FFmpeg function the decoders call, with the library that exports it.
#define SELVO_FFMPEG_FUNCTIONS(X)                                                                            \
    X(avutil, av_strerror)                                                                                   \
    X(avutil, av_log_set_level)                                                                              \
    X(avutil, av_max_alloc)                                                                                  \
    X(avutil, av_malloc)                                                                                     \
    X(avutil, av_free)                                                                                       \
    X(avutil, av_freep)                                                                                      \
    X(avutil, av_rescale)                                                                                    \
    X(avutil, av_rescale_q)                                                                                  \
    X(avutil, av_sample_fmt_is_planar)                                                                       \
    X(avutil, av_get_packed_sample_fmt)                                                                      \
    X(avutil, av_get_bytes_per_sample)                                                                       \
    X(avutil, av_frame_alloc)                                                                                \
    X(avutil, av_frame_free)                                                                                 \
    X(avutil, av_frame_unref)                                                                                \
    X(avcodec, av_packet_alloc)                                                                              \
    X(avcodec, av_packet_free)                                                                               \
    X(avcodec, av_packet_unref)                                                                              \
    X(avcodec, av_shrink_packet)                                                                             \
    X(avcodec, avcodec_descriptor_get)                                                                       \
    X(avcodec, avcodec_alloc_context3)                                                                       \
    X(avcodec, avcodec_free_context)                                                                         \
    X(avcodec, avcodec_parameters_to_context)                                                                \
    X(avcodec, avcodec_open2)                                                                                \
    X(avcodec, avcodec_send_packet)                                                                          \
    X(avcodec, avcodec_receive_frame)                                                                        \
    X(avformat, avio_alloc_context)                                                                          \
    X(avformat, avio_context_free)                                                                           \
    X(avformat, avformat_alloc_context)                                                                      \
    X(avformat, avformat_open_input)                                                                         \
    X(avformat, avformat_find_stream_info)                                                                   \
    X(avformat, avformat_close_input)                                                                        \
    X(avformat, av_find_best_stream)                                                                         \
    X(avformat, av_read_frame)

struct Api {
#define SELVO_FFMPEG_POINTER(lib, name) decltype(&::name) name = nullptr;
    SELVO_FFMPEG_FUNCTIONS(SELVO_FFMPEG_POINTER)
#undef SELVO_FFMPEG_POINTER
};

// Opens libavutil, libavcodec and libavformat (the major versions built against) once per run
// and resolves every entry point; FFmpeg's log is silenced, every failure being reported as a
// value. Thread-safe. The failure names the library the system could not open.
Outcome<const Api*> loadApi();

// The table after a successful loadApi() (a precondition: asserted).
const Api& api();

} // namespace selvo::ffmpeg
