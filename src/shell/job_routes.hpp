#pragma once
// The desk's long jobs on the loaded track: the assistant's analysis, plan and apply, auto-level
// and export (with the save dialog in the program, a kept download under `serve`).
#include "shell/protocol.hpp"

#include <string>
#include <string_view>

namespace selvo {

inline constexpr const char* kNoTrack = "Aucune piste chargée";
inline constexpr const char* kNotAnalysed = "Le morceau n’est pas encore analysé";

inline constexpr const char* kExportFileRoute = "/api/export/file";

// Texts of the jobs the page also shows (it reads them from the shared tables, sharedTables()).
inline constexpr const char* kAnalyseTitle = "Analyse du morceau…";
inline constexpr const char* kAnalyseDetail = "tempo · spectre · dynamique · stéréo";
inline constexpr const char* kDecodeTitle = "Décodage du fichier…";
inline constexpr const char* kExportCancelled = "Export annulé";
inline constexpr const char* kExportFailed = "Échec de l’export";

// The routes of the long jobs (the route table in protocol.cpp names their paths). Each answers
// at once, or later from a worker.
void analysisRoute(ShellContext& ctx, Request& request, Responder& respond);   // the kept analysis
void exportFileRoute(ShellContext& ctx, Request& request, Responder& respond); // the kept master
void analyzeRoute(ShellContext& ctx, Request& request, Responder& respond);
void planRoute(ShellContext& ctx, Request& request, Responder& respond);
void assistantApplyRoute(ShellContext& ctx, Request& request, Responder& respond);
void autolevelRoute(ShellContext& ctx, Request& request, Responder& respond);
void exportRoute(ShellContext& ctx, Request& request, Responder& respond);

// The Content-Disposition of a download named `name` (RFC 6266): an ASCII fallback in `filename`,
// the exact UTF-8 name in `filename*`.
std::string attachmentDisposition(std::string_view name);

} // namespace selvo
