#include "base/platform/process.hpp"

#include <sys/resource.h>
#include <unistd.h>

namespace selvo::platform {

void lowerThreadPriority(int niceness) {
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), niceness);
}

bool isTerminal(std::FILE* stream) {
    return ::isatty(::fileno(stream)) == 1;
}

std::vector<std::string> utf8Arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

} // namespace selvo::platform
