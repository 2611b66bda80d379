// Feeds bytes to the control port's framer as the reads of one connection.
//
// Odd first byte: the rest is raw bytes, cut into reads by its own values; the framer must
// account for every byte (run, dropped or pending) and run only frames that can start a command.
// Even first byte: the rest is a script of writes: whole commands (one or two in a write), runs of
// stray writes, and commands split over two or three writes, delivered in reads that end where a
// write ended. Beyond the accounting: a read that holds any write that is not whole commands runs
// nothing, a read of whole commands runs each of them, and so every command that runs is one the
// client wrote, in order, once.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "server/core/control_port.h"

namespace {

struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos = 0;
    bool empty() const { return pos >= size; }
    std::uint8_t next() { return pos < size ? data[pos++] : 0; }
};

struct Fed {
    ControlFramer framer;
    std::vector<ControlFrame> frames;
    std::size_t bytesIn = 0;
    std::size_t dropped = 0;

    // One read as ControlPort::Read sees it: receives of at most kControlReadBytes, at rest only
    // after the last.
    void read(std::span<const std::uint8_t> bytes) {
        for (std::size_t used = 0; used < bytes.size();) {
            const std::size_t n = std::min(kControlReadBytes, bytes.size() - used);
            used += n;
            const auto r = framer.Feed(bytes.subspan(used - n, n), used == bytes.size());
            bytesIn += n;
            dropped += r.stray + r.partial + r.flooded;
            for (const ControlFrame& f : r.frames) {
                if (!StartsControlCommand(f)) std::abort();
                frames.push_back(f);
            }
        }
        if (frames.size() * kControlCommandSize + dropped + framer.Pending() != bytesIn) {
            std::abort();
        }
    }
};

ControlFrame goodFrame(Input& in) {
    __ControlCommand c;
    c.nCommand = static_cast<std::int8_t>(in.next() % 4 + 1);
    c.DevID = static_cast<std::int32_t>(in.next() | in.next() << 8 | in.next() << 16);
    const std::string ip = "127.0.0." + std::to_string(in.next() % 254 + 1);
    ip.copy(c.IPAddr, ip.size());
    const std::size_t user = in.next() % 8;
    for (std::size_t i = 0; i < user; ++i) c.UserName[i] = static_cast<char>('a' + in.next() % 26);
    return EncodeControlCommand(c);
}

void rawBytes(Input& in) {
    Fed fed;
    while (!in.empty()) {
        const std::size_t want = in.next() % 200 + 1;
        const std::size_t n = std::min(want, in.size - in.pos);
        fed.read(std::span<const std::uint8_t>(in.data + in.pos, n));
        in.pos += n;
    }
}

void wholeWriter(Input& in) {
    struct Write {
        std::vector<std::uint8_t> bytes;
        bool whole = true;  // one or two commands the client wrote
    };
    std::vector<Write> writes;
    std::vector<ControlFrame> written;
    while (!in.empty() && writes.size() < 64) {
        const std::uint8_t op = in.next() % 5;
        if (op == 0) {
            // Stray bytes, often the start of a command, never a whole number of frames.
            Write w{std::vector<std::uint8_t>(in.next() % 255 + 1), false};
            if (w.bytes.size() % kControlCommandSize == 0) w.bytes.pop_back();
            for (auto& b : w.bytes) b = in.next();
            if (in.next() & 1) w.bytes[0] = static_cast<std::uint8_t>(in.next() % 4 + 1);
            writes.push_back(std::move(w));
            continue;
        }
        const ControlFrame f = goodFrame(in);
        if (op == 2) {
            const ControlFrame g = goodFrame(in);
            written.push_back(f);
            written.push_back(g);
            Write w{{f.begin(), f.end()}, true};
            w.bytes.insert(w.bytes.end(), g.begin(), g.end());
            writes.push_back(std::move(w));
        } else if (op == 3) {
            // A command in two or three pieces: as far as the server can know, stray writes.
            std::size_t from = 0;
            const int pieces = in.next() % 2 + 2;
            for (int p = 1; p < pieces && from < kControlCommandSize - 1; ++p) {
                const std::size_t cut = from + in.next() % (kControlCommandSize - 1 - from) + 1;
                writes.push_back({{f.begin() + static_cast<std::ptrdiff_t>(from),
                                   f.begin() + static_cast<std::ptrdiff_t>(cut)},
                                  false});
                from = cut;
            }
            writes.push_back({{f.begin() + static_cast<std::ptrdiff_t>(from), f.end()}, false});
        } else {
            written.push_back(f);
            writes.push_back({{f.begin(), f.end()}, true});
        }
    }

    // Reads end where a write ended and may join writes that follow one another. Left out is the
    // one read the framer cannot tell from a client's write: writes that are not all whole but
    // together make whole frames (stray writes the server read as one, say).
    struct Read {
        std::vector<std::uint8_t> bytes;
        bool whole = true;
    };
    std::vector<Read> reads;
    for (const Write& w : writes) {
        if (!reads.empty() && (in.next() & 1)) {
            Read& last = reads.back();
            const bool whole = last.whole && w.whole;
            const bool framesOnly = (last.bytes.size() + w.bytes.size()) % kControlCommandSize == 0;
            if (whole || !framesOnly) {
                last.bytes.insert(last.bytes.end(), w.bytes.begin(), w.bytes.end());
                last.whole = whole;
                continue;
            }
        }
        reads.push_back({w.bytes, w.whole});
    }

    Fed fed;
    for (const Read& r : reads) {
        const std::size_t before = fed.frames.size();
        fed.read(r.bytes);
        const std::size_t ran = fed.frames.size() - before;
        if (!r.whole && ran != 0) std::abort();
        if (r.whole) {
            if (ran * kControlCommandSize != r.bytes.size()) std::abort();
            for (std::size_t i = 0; i < ran; ++i) {
                if (!std::equal(
                        fed.frames[before + i].begin(), fed.frames[before + i].end(),
                        r.bytes.begin() + static_cast<std::ptrdiff_t>(i * kControlCommandSize))) {
                    std::abort();
                }
            }
        }
    }
    // What ran is the client's commands in order, none twice, nothing else.
    std::size_t k = 0;
    for (const ControlFrame& ran : fed.frames) {
        while (k < written.size() && written[k] != ran) ++k;
        if (k == written.size()) std::abort();
        ++k;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    Input in{data + 1, size - 1};
    if (data[0] & 1) {
        rawBytes(in);
    } else {
        wholeWriter(in);
    }
    return 0;
}
