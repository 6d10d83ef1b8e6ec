#pragma once
// Native file choosers and the write-failure box on the GTK thread, waited for from workers.
#include "shell/file_exchange.hpp"

namespace selvo {

class GtkDialogs : public Dialogs {
  public:
    std::optional<std::filesystem::path> choose(const DialogSpec& spec) override;
    void showWriteError(const std::string& text) override;
    std::optional<std::filesystem::path> downloadsFolder() override;
};

// A file-name pattern that matches the extension in any letter case ("wav" -> "*.[wW][aA][vV]").
std::string caseFreePattern(const std::string& extension);

} // namespace selvo
