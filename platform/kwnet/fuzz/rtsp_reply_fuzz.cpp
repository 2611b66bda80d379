// Feeds bytes to the RTSP reply parser, whole and as the reads of one connection.
//
// The parser must never crash, and what it says must hold together: a complete reply lies inside
// the bytes, carries a status the client accepts and a body within the limit, and reads the same
// from its own bytes alone; the connection's way of calling it after every read comes to the same
// answer as reading everything at once whenever the reply was complete by then.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/kwnet/rtsp_client.h"

namespace {

using State = kwnet::RtspReplyParse::State;

constexpr std::size_t kMaxBody = 64 * 1024;

bool same(const kwnet::RtspReplyParse& a, const kwnet::RtspReplyParse& b) {
    return a.state == b.state && a.reply.status == b.reply.status &&
           a.reply.authenticate == b.reply.authenticate && a.bodyLength == b.bodyLength &&
           a.length == b.length;
}

void check(std::string_view bytes, const kwnet::RtspReplyParse& r) {
    if (r.bodyLength > kMaxBody && r.state != State::bad) std::abort();
    if (r.state != State::complete) return;
    if (r.length > bytes.size() || r.reply.status < 100 || r.reply.status > 999) std::abort();
    if (!same(kwnet::parseRtspReply(bytes.substr(0, r.length)), r)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte sets the read size, as a peer that sends in small pieces would.
    const std::size_t chunk = (data[0] % 64 + 1) * 16;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

    const kwnet::RtspReplyParse whole = kwnet::parseRtspReply(bytes);
    check(bytes, whole);
    for (std::size_t have = 0;;) {
        const kwnet::RtspReplyParse r = kwnet::parseRtspReply(bytes.substr(0, have));
        check(bytes.substr(0, have), r);
        if (r.state == State::complete) {
            // A complete reply stays the same reply whatever follows it.
            if (!same(whole, r)) std::abort();
            break;
        }
        if (r.state == State::bad || have == bytes.size()) break;
        have = std::min(bytes.size(), have + chunk);
    }
    return 0;
}
