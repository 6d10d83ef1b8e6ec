#pragma once
// The desk's long jobs on the loaded track: the assistant's analysis, plan and apply, auto-level
// and export (with the save dialog in the program, a kept download under `serve`).
#include "shell/protocol.hpp"

#include <string>
#include <string_view>

namespace selvo {

inline constexpr const char* kNoTrack = "Aucune piste chargée";
inline constexpr const char* kNotAnalysed = "Le morceau n’est pas encore analysé";

// Answers the route when it is one of these (true), now or later from a worker.
bool handleJobRoute(ShellContext& ctx, const std::string& path, Request& request, Responder& respond);

// The Content-Disposition of a download named `name` (RFC 6266): an ASCII fallback in `filename`,
// the exact UTF-8 name in `filename*`.
std::string attachmentDisposition(std::string_view name);

} // namespace selvo
