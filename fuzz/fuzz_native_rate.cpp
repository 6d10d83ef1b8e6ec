// The header sniffing behind nativeRate on arbitrary bytes: must never read past the data and must return 0
// or a rate in range.
#include "intake/sniff.hpp"

#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An exact-size heap copy, so that AddressSanitizer sees any read past the end.
    const std::vector<std::uint8_t> bytes(data, data + size);
    const selvo::SniffResult r = selvo::sniffRate(bytes);
    if (r.rate != 0 && !selvo::usableRate(r.rate)) std::abort();
    return 0;
}
