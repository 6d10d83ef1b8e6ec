#pragma once
// The system's error codes in the user's words. Every message the programs show says a system
// failure through this text, never through strerror(), whose words follow the machine's locale
// (English on most systems) and would cut a French sentence in two.
#include <string>

namespace selvo {

// A short French sentence without a final stop: ENOSPC -> "plus de place sur le disque". Codes
// without words of their own read "erreur système N".
std::string systemErrorText(int err);

} // namespace selvo
