// Feeds bytes to the control port's framer as the reads of one connection.
//
// Odd first byte: the rest is raw bytes, cut into reads by its own values; the framer must
// account for every byte (run, dropped or pending) and run only frames that can start a command.
// Even first byte: the rest is a script for a client that writes whole commands, single stray
// writes between them, and commands split over two writes, delivered in reads that end where a
// write ended. Beyond the accounting, every command that runs must be one the client wrote, in
// order, each at most once, and a command that arrives in a read of its own must run.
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
            dropped += r.stray + r.unsure + r.flooded;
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
        bool stray = false;
        bool splitHead = false;
        bool alone = false;  // to be read in a read of its own
    };
    std::vector<Write> writes;
    std::vector<ControlFrame> written;
    bool lastStray = false;
    while (!in.empty() && writes.size() < 64) {
        const std::uint8_t op = in.next() % 4;
        if (op == 0 && !lastStray) {
            Write w;
            w.stray = true;
            w.bytes.resize(in.next() % 127 + 1);
            for (auto& b : w.bytes) b = in.next();
            writes.push_back(std::move(w));
            lastStray = true;
            continue;
        }
        lastStray = false;
        const ControlFrame f = goodFrame(in);
        written.push_back(f);
        if (op == 2) {
            const ControlFrame g = goodFrame(in);
            written.push_back(g);
            Write w;
            w.bytes.assign(f.begin(), f.end());
            w.bytes.insert(w.bytes.end(), g.begin(), g.end());
            writes.push_back(std::move(w));
        } else if (op == 3) {
            const std::size_t cut = in.next() % (kControlCommandSize - 1) + 1;
            writes.push_back(
                {{f.begin(), f.begin() + static_cast<std::ptrdiff_t>(cut)}, false, true, false});
            writes.push_back(
                {{f.begin() + static_cast<std::ptrdiff_t>(cut), f.end()}, false, false, false});
        } else {
            writes.push_back({{f.begin(), f.end()}, false, false, false});
        }
    }

    // Reads end where a write ended. Three cases are left out, as the framer cannot tell them
    // from a client's own bytes: a split command's first piece read together with what came
    // before it, a split command's second piece read apart from its first and together with a
    // stray write after it, and two stray writes in one read.
    std::vector<std::vector<std::uint8_t>> reads;
    std::vector<bool> readAlone;
    std::vector<bool> readHasStray;
    std::vector<bool> readHasLoneTail;
    for (std::size_t i = 0; i < writes.size(); ++i) {
        const bool join = !reads.empty() && (in.next() & 1) && !writes[i].splitHead &&
                          !(writes[i].stray && (readHasStray.back() || readHasLoneTail.back()));
        if (join) {
            reads.back().insert(reads.back().end(), writes[i].bytes.begin(), writes[i].bytes.end());
            readAlone.back() = false;
            readHasStray.back() = readHasStray.back() || writes[i].stray;
        } else {
            reads.push_back(writes[i].bytes);
            readHasStray.push_back(writes[i].stray);
            // A first piece always begins a read, so a second piece that begins one is apart.
            readHasLoneTail.push_back(i > 0 && writes[i - 1].splitHead);
            readAlone.push_back(!writes[i].stray && writes[i].bytes.size() == kControlCommandSize &&
                                !writes[i].splitHead);
        }
    }

    Fed fed;
    for (std::size_t r = 0; r < reads.size(); ++r) {
        const std::size_t before = fed.frames.size();
        fed.read(reads[r]);
        if (readAlone[r]) {
            ControlFrame f;
            std::copy(reads[r].begin(), reads[r].end(), f.begin());
            if (fed.frames.size() == before || fed.frames.back() != f) std::abort();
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
