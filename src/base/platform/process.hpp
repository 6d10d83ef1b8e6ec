#pragma once
// The process and its console: threads' priority, terminals, arguments and console text in UTF-8.
#include <cstdio>
#include <string>
#include <vector>

namespace selvo::platform {

// Lowers the calling thread's priority by `niceness` steps (the Linux nice scale, 1..19); the
// threads it starts afterwards inherit it on Linux.
void lowerThreadPriority(int niceness);

// Whether the stream is an interactive terminal (a console on Windows).
bool isTerminal(std::FILE* stream);

// The command line as UTF-8 strings (on Windows the narrow argv is in the code page; the wide
// command line is read instead), and the console set to show UTF-8 output.
std::vector<std::string> utf8Arguments(int argc, char** argv);

// Sets the process's environment variable `name` (removes it when `value` is null), as seen by
// getenv() and by the libraries the program loads.
void setEnvironment(const char* name, const char* value);

} // namespace selvo::platform
