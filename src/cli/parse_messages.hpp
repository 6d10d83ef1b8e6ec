#pragma once
// The command-line parser's own texts in French: its error messages and the labels of the help.
#include <CLI/CLI.hpp>

#include <string>

namespace selvo::cli {

// The French text of a parse error (without the program name or a final newline).
std::string parseErrorText(const CLI::Error& e);

// Installs the French help labels and the French failure message on `app`; call before adding
// the subcommands, which inherit them.
void useFrenchParserTexts(CLI::App& app);

} // namespace selvo::cli
