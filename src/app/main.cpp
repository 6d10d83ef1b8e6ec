// selvo: the desktop program. No arguments besides --version.
#include "shell/gtk/desktop.hpp"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("selvo %s\n", SELVO_VERSION);
        return 0;
    }
    return selvo::runDesktop();
}
