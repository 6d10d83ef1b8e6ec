/*
 * Feeds literal bytes to the request head parser and the chunked body decoder, with no socket, and
 * checks the status they return. Both also report in `used` how many bytes they consumed, which is
 * how a caller finds the body, or the next request on the same connection. The head test therefore
 * looks at what follows the blank line, and the chunk test at what follows the last trailer.
 */
#include "shell/serve/http_parse.hpp"
#include "shell/serve/serve.hpp"

#include <gtest/gtest.h>

namespace selvo {
namespace {

TEST(RequestHead, AcceptedAndRefusedHeads) {
    struct Case {
        std::string bytes;
        HeadStatus expected;
    };
    // One rule per row. The long run of nines does not fit in 64 bits and must be refused, not
    // wrapped to a small length. A length given together with chunked coding is refused too, since
    // the two could disagree on where the body ends.
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", HeadStatus::complete},
        {"GET / HTTP/1.1\nHost: a\n\n", HeadStatus::complete},
        {"\r\nGET / HTTP/1.1\r\n\r\n", HeadStatus::complete}, // blank line between pipelined requests
        {"GET / HTTP/1.1\r\nHost: a\r\n", HeadStatus::incomplete},
        {"GET / HTTP/1.1\r\nX: " + std::string(kMaxRequestHead, 'a'), HeadStatus::tooLarge},
        {"GET / HTTP/2\r\n\r\n", HeadStatus::bad},
        {"GET http://x/ HTTP/1.1\r\n\r\n", HeadStatus::bad},
        {"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", HeadStatus::bad},
        {"GET / HTTP/1.1\r\nA: 1\r\n folded\r\n\r\n", HeadStatus::bad},
        {"POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", HeadStatus::bad},
        {"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", HeadStatus::bad},
        {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", HeadStatus::bad},
        {"POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", HeadStatus::bad},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", HeadStatus::unsupported},
        {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", HeadStatus::bad},
    };
    for (const auto& c : cases) {
        RequestHead head;
        std::size_t used = 0;
        EXPECT_EQ(parseRequestHead(c.bytes, head, used), c.expected) << c.bytes.substr(0, 60);
    }
}

TEST(RequestHead, FieldsLengthAndPipelinedRest) {
    // The field names are sent in lower case and `Close` with a capital, so the lookups below pass
    // only if case is ignored. `close` also has to be found as the second item of a list and win
    // over `keep-alive`.
    const std::string two = "POST /api/upload?x=1 HTTP/1.1\r\nhost: 127.0.0.1:5\r\ncontent-length: 4\r\n"
                            "Connection: keep-alive, Close\r\n\r\nbodyGET / HTTP/1.1\r\n\r\n";
    RequestHead head;
    std::size_t used = 0;
    ASSERT_EQ(parseRequestHead(two, head, used), HeadStatus::complete);
    EXPECT_EQ(head.method, "POST");
    EXPECT_EQ(head.target, "/api/upload?x=1");
    EXPECT_EQ(fieldValue(head, "Host").value_or(""), "127.0.0.1:5");
    EXPECT_EQ(head.contentLength, 4u);
    EXPECT_FALSE(head.keepAlive);
    EXPECT_EQ(two.substr(used, 4), "body");
    // The larger limit needs both the POST method and the upload path; the query string plays no
    // part in the match. The next two lines change the method, then the path, and fall back to the
    // general limit.
    EXPECT_EQ(bodyLimit(head.method, head.target), kMaxUploadBody);
    EXPECT_EQ(bodyLimit("GET", "/api/upload"), kMaxRequestBody);
    EXPECT_EQ(bodyLimit("POST", "/save?name=a.wav"), kMaxRequestBody);
}

TEST(ChunkedBody, DecodesInAnyPiecesAndKeepsTheLimit) {
    // Sizes are hexadecimal: `E` announces 14 bytes, a space, `in`, two line ends and `chunks.`,
    // so line ends inside the data must come through untouched. The `;ext=1` extension and the
    // trailer field are read and dropped.
    const std::string body =
        "4\r\nWiki\r\n5;ext=1\r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n0\r\nTrailer: x\r\n\r\nNEXT";
    for (std::size_t piece : {1u, 3u, 1000u}) {
        ChunkedDecoder d(1 << 20);
        std::vector<std::uint8_t> out;
        std::size_t at = 0;
        auto st = ChunkedDecoder::Status::more;
        // The next piece starts where `used` says, so the decoder has to keep its state between
        // calls. With pieces of one byte, every size line and line end arrives split.
        while (st == ChunkedDecoder::Status::more && at < body.size()) {
            std::size_t used = 0;
            st = d.feed(std::string_view(body).substr(at, piece), used, out);
            at += used;
        }
        EXPECT_EQ(st, ChunkedDecoder::Status::done) << piece;
        EXPECT_EQ(std::string(out.begin(), out.end()), "Wikipedia in\r\n\r\nchunks.");
        EXPECT_EQ(body.substr(at), "NEXT") << piece;
    }
    struct Case {
        std::string bytes;
        ChunkedDecoder::Status expected;
    };
    // The limit is 16 bytes for the whole body. 0x11 is 17 and is refused from the size line
    // alone; 8 then 9 also makes 17, refused at the second size; 0x10 is exactly 16, so the
    // decoder just waits for more data.
    const Case cases[] = {
        {"11\r\n", ChunkedDecoder::Status::tooLarge}, // 17 bytes past a 16-byte limit, before any data
        {"8\r\n12345678\r\n9\r\n", ChunkedDecoder::Status::tooLarge},
        {"ffffffffffffffffff\r\n", ChunkedDecoder::Status::tooLarge},
        {"x\r\n", ChunkedDecoder::Status::bad},
        {"2\r\nabX", ChunkedDecoder::Status::bad},
        {"10\r\nabc", ChunkedDecoder::Status::more},
    };
    for (const auto& c : cases) {
        ChunkedDecoder d(16);
        std::vector<std::uint8_t> out;
        std::size_t used = 0;
        EXPECT_EQ(d.feed(c.bytes, used, out), c.expected) << c.bytes;
    }
}

} // namespace
} // namespace selvo
