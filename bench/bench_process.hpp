#pragma once
// Running the built programs from a benchmark, as whole processes.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace selvo::bench {

namespace fs = std::filesystem;

// The selvo-cli of the build this benchmark belongs to.
inline fs::path cliPath() {
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "src" / "cli" / "selvo-cli";
}

// Runs argv with standard output and error discarded; returns the exit status and the child's
// peak resident memory in MB.
inline std::pair<int, double> run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int err = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (err != 0) return {-1, 0};
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, static_cast<double>(usage.ru_maxrss) / 1024};
}

} // namespace selvo::bench
