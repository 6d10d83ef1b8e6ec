/*
 * Answers the process and console calls with the matching POSIX and Linux ones, copying arguments
 * without conversion.
 */
#include "base/platform/process.hpp"

#include <cstdlib>

#include <sys/resource.h>
#include <unistd.h>

namespace selvo::platform {

// On Linux the nice value belongs to a thread, so gettid() limits the change to the caller.
void lowerThreadPriority(int niceness) {
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), niceness);
}

bool isTerminal(std::FILE* stream) {
    return ::isatty(::fileno(stream)) == 1;
}

std::vector<std::string> utf8Arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

void setEnvironment(const char* name, const char* value) {
    if (value)
        ::setenv(name, value, 1);
    else
        ::unsetenv(name);
}

} // namespace selvo::platform
