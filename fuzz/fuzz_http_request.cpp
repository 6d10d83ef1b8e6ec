// The loopback carrier's request parsing on arbitrary bytes: a head, then its chunked body.
#include "shell/serve/http_parse.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    selvo::RequestHead head;
    std::size_t used = 0;
    if (selvo::parseRequestHead(bytes, head, used) != selvo::HeadStatus::complete) return 0;
    if (used > bytes.size()) __builtin_trap();
    (void)selvo::fieldValue(head, "Host");
    selvo::ChunkedDecoder chunks(4096);
    std::vector<std::uint8_t> body;
    std::string_view rest = bytes.substr(used);
    // Fed in uneven pieces, as a socket delivers them.
    std::size_t piece = 1;
    while (!rest.empty()) {
        std::size_t took = 0;
        const auto st = chunks.feed(rest.substr(0, piece), took, body);
        if (took > piece || body.size() > 4096) __builtin_trap();
        rest.remove_prefix(took);
        if (st != selvo::ChunkedDecoder::Status::more) break;
        piece = piece % 7 + 1;
    }
    return 0;
}
