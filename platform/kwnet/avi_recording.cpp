#include "platform/kwnet/avi_recording.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include "platform/kwnet/avi_layout.h"

namespace kwnet {

namespace {

constexpr int kIoBufferSize = 64 * 1024;

// Crash safety: the header's sizes are refreshed this often, and an index chunk is added at most
// this often, and at most every sixteenth of the file's age, so the entries that fit below the
// stamp area (about 100) cover well over an hour.
constexpr auto kHeaderRefresh = std::chrono::seconds(2);
constexpr auto kMinIndexInterval = std::chrono::seconds(2);
constexpr int kIndexIntervalAgeDivisor = 16;
// FFmpeg's muxer starts an OpenDML extension at 1e9 bytes and then maintains the super index
// itself; the recorder stops touching the header well before that.
constexpr std::int64_t kCrashSafeLimit = 900'000'000;

// Timestamps that jump further than this within one stream session are a camera clock glitch, not
// time that passed; and a gap after a reopen never adds more empty frames than this.
constexpr int kMaxJumpSeconds = 10;
constexpr int kMaxGapSeconds = 600;

// An AVI stream has one frame rate for the whole file, and each frame takes one tick of it. A
// camera that slows down (12 fps at dusk, say) is often back at 25 or 30 within the same file,
// so a slow stream gets a file rate that is a multiple of its own of at least this, where its
// frames fall on ticks of their own and a faster rate later still finds a tick per frame; the
// ticks between frames are empty chunks, which players show as the picture held.
constexpr int kSlowStreamFps = 25;
constexpr int kSlowStreamFileFps = 30;

// The muxer's own code tables lack H.265; this is the code ffmpeg's users give it ("-tag:v
// HEVC"), which FFmpeg's and libvlc's AVI readers take for H.265.
constexpr std::uint32_t kHevcTag = MKTAG('H', 'E', 'V', 'C');

// RIFF field offsets.
constexpr std::int64_t kRiffSizeAt = 4;
constexpr std::int64_t kAvihTotalFramesAt = 16;
constexpr std::int64_t kStrhLengthAt = 32;
constexpr std::int64_t kChunkHeader = 8;
// OpenDML index layouts.
constexpr std::int64_t kIndxEntriesInUseAt = 4;  // from the chunk's data
constexpr std::int64_t kIndxChunkIdAt = 8;
constexpr std::int64_t kIndxEntriesAt = 24;
constexpr std::int64_t kIndxEntrySize = 16;
constexpr std::uint8_t kIndexOfChunks = 1;
constexpr std::uint16_t kStdIndexLongsPerEntry = 2;
constexpr std::uint32_t kNotKeyFrame = 0x80000000u;

void putLe(std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
}

bool pwriteAll(int fd, std::string_view bytes, std::int64_t at) {
    while (!bytes.empty()) {
        ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), at);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
        at += n;
    }
    return true;
}

bool pwriteLe32(int fd, std::uint32_t v, std::int64_t at) {
    std::string b;
    putLe(b, v, 4);
    return pwriteAll(fd, b, at);
}

std::string preadUpTo(int fd, std::size_t size, std::int64_t at) {
    std::string out(size, '\0');
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = ::pread(fd, out.data() + got, size - got, at + static_cast<std::int64_t>(got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

AVRational fileRate(AVRational stream) {
    if (av_q2d(stream) >= kSlowStreamFps) {
        return stream;
    }
    const auto times = static_cast<int>(std::ceil(kSlowStreamFileFps / av_q2d(stream)));
    AVRational r{};
    av_reduce(&r.num, &r.den, static_cast<std::int64_t>(stream.num) * times, stream.den, 1 << 20);
    return r;
}

struct IndexEntry {
    std::int64_t dataPos;
    std::uint32_t size;
    bool key;
};

}  // namespace

struct AviRecording::Impl {
    std::string path;
    int fd = -1;
    AVFormatContext* oc = nullptr;
    AVIOContext* io = nullptr;
    AVPacket* packet = nullptr;  // reused for every write
    AviLayout layout;
    AVRational outTb{1, 25};
    double fps = 25;

    std::int64_t lastDts = -1;
    std::int64_t offset = 0;
    bool anchored = false;
    bool needKey = true;
    Clock::time_point lastWriteWall;

    bool crashSafe = true;
    Clock::time_point started;
    Clock::time_point lastHeaderPatch;
    Clock::time_point lastIndexChunk;
    std::vector<IndexEntry> pending;
    std::string chunkId;
    int indexEntries = 0;
    int indexBudget = 0;
    bool closed = false;
    bool failed = false;

    ~Impl() { release(); }

    void release() {
        av_packet_free(&packet);
        if (oc) {
            avformat_free_context(oc);
            oc = nullptr;
        }
        if (io) {
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
        if (fd >= 0) {
            ::close(fd);  // also drops the flock
            fd = -1;
        }
        closed = true;
    }

    static int writeIo(void* opaque, uint8_t* buf, int size) {
        auto* self = static_cast<Impl*>(opaque);
        int left = size;
        while (left > 0) {
            ssize_t n = ::write(self->fd, buf, static_cast<std::size_t>(left));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return n < 0 ? AVERROR(errno) : AVERROR(EIO);
            }
            buf += n;
            left -= static_cast<int>(n);
        }
        return size;
    }

    static int64_t seekIo(void* opaque, int64_t offset, int whence) {
        auto* self = static_cast<Impl*>(opaque);
        if (whence & AVSEEK_SIZE) {
            struct stat st {};
            return ::fstat(self->fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : AVERROR(errno);
        }
        off_t r = ::lseek(self->fd, offset, whence & ~AVSEEK_FORCE);
        return r < 0 ? AVERROR(errno) : static_cast<int64_t>(r);
    }

    std::int64_t gapFrames(Clock::time_point now) const {
        double seconds = std::chrono::duration<double>(now - lastWriteWall).count();
        auto frames = static_cast<std::int64_t>(seconds * fps + 0.5);
        return std::clamp<std::int64_t>(frames, 1, static_cast<std::int64_t>(kMaxGapSeconds * fps));
    }

    std::int64_t nextDts(const AVPacket& p, AVRational tb, Clock::time_point now) {
        const std::int64_t ts = p.dts != AV_NOPTS_VALUE ? p.dts : p.pts;
        const std::int64_t first = lastDts < 0 ? 0 : lastDts + gapFrames(now);
        if (ts == AV_NOPTS_VALUE) {
            // Within a session the frame simply follows the last one; the timeline stays tied
            // to the camera's timestamps. After a reopen it is placed by the wall clock: the
            // first packets of a reopened stream often come without timestamps, and the gap of
            // the outage must not be lost with them.
            return anchored ? lastDts + 1 : first;
        }
        const std::int64_t scaled = av_rescale_q_rnd(
            ts, tb, outTb, static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
        if (!anchored) {
            offset = first - scaled;
            anchored = true;
        }
        std::int64_t out = scaled + offset;
        const auto maxJump = static_cast<std::int64_t>(kMaxJumpSeconds * fps);
        if (lastDts >= 0 && (out - lastDts > maxJump || lastDts - out > maxJump)) {
            out = first;
            offset = out - scaled;
        }
        // Every frame needs a tick of its own. A frame pushed to a later tick leaves the offset
        // alone, so the frames after it go back to the camera's timeline as soon as the file
        // rate leaves room.
        return std::max(out, lastDts + 1);
    }

    bool writeFrame(const AVPacket& packet, AVRational tb, Clock::time_point now) {
        const bool key = (packet.flags & AV_PKT_FLAG_KEY) != 0;
        if (needKey && !key) {
            return true;
        }
        needKey = false;
        const std::int64_t dts = nextDts(packet, tb, now);
        const std::int64_t empties = lastDts < 0 ? 0 : dts - lastDts - 1;
        if (!this->packet) {
            this->packet = av_packet_alloc();
        }
        AVPacket* p = this->packet;
        if (!p || av_packet_ref(p, &packet) < 0) {
            return false;
        }
        p->stream_index = 0;
        p->pts = p->dts = dts;
        p->duration = 1;
        p->pos = -1;
        const std::int64_t before = avio_tell(io);
        const int r = av_write_frame(oc, p);
        const int size = p->size;
        av_packet_unref(p);
        if (r < 0 || io->error < 0) {
            return false;
        }
        noteChunks(before, avio_tell(io), empties, size, key);
        lastDts = dts;
        lastWriteWall = now;
        return refresh(now);
    }

    // A file that never got a frame (its camera was away the whole time) cannot play: it is
    // removed, while still locked, rather than left for the player and the stamp service.
    bool removeIfFrameless() {
        if (lastDts >= 0 || fd < 0) {
            return false;
        }
        ::unlink(path.c_str());
        release();
        return true;
    }

    bool fail() {
        failed = true;
        if (removeIfFrameless()) {
            return false;
        }
        // The last refreshed header still describes the file up to that point.
        release();
        return false;
    }

    void noteChunks(std::int64_t before, std::int64_t after, std::int64_t empties, int packetSize,
                    bool key) {
        const std::int64_t size = packetSize;
        if (!crashSafe || after - before != kChunkHeader * (empties + 1) + size + (size & 1) ||
            after > kCrashSafeLimit) {
            crashSafe = false;
            pending.clear();
            return;
        }
        for (std::int64_t i = 0; i < empties; ++i) {
            pending.push_back({before + kChunkHeader * i + kChunkHeader, 0, false});
        }
        pending.push_back(
            {before + kChunkHeader * (empties + 1), static_cast<std::uint32_t>(size), key});
    }

    // Appends an index chunk for the pending frames and adds it to the super index.
    bool writeIndexChunk() {
        const std::int64_t base = layout.moviList;
        std::string chunk = "ix00";
        const std::uint32_t dataSize = 24 + 8 * static_cast<std::uint32_t>(pending.size());
        putLe(chunk, dataSize, 4);
        putLe(chunk, kStdIndexLongsPerEntry, 2);
        putLe(chunk, 0, 1);  // bIndexSubType
        putLe(chunk, kIndexOfChunks, 1);
        putLe(chunk, pending.size(), 4);
        chunk += chunkId;
        putLe(chunk, static_cast<std::uint64_t>(base), 8);
        putLe(chunk, 0, 4);
        for (const IndexEntry& e : pending) {
            putLe(chunk, static_cast<std::uint64_t>(e.dataPos - base), 4);
            putLe(chunk, e.size | (e.key ? 0u : kNotKeyFrame), 4);
        }
        const std::int64_t at = avio_tell(io);
        avio_write(io, reinterpret_cast<const unsigned char*>(chunk.data()),
                   static_cast<int>(chunk.size()));
        avio_flush(io);
        if (io->error < 0) {
            return false;
        }
        // The chunk is in the file before the super index points at it.
        const std::int64_t indxData = layout.indxChunk + kChunkHeader;
        std::string entry;
        putLe(entry, static_cast<std::uint64_t>(at), 8);
        putLe(entry, chunk.size(), 4);
        putLe(entry, pending.size(), 4);
        if (!pwriteAll(fd, entry, indxData + kIndxEntriesAt + kIndxEntrySize * indexEntries)) {
            return false;
        }
        if (indexEntries == 0 && !pwriteAll(fd, "indx", layout.indxChunk)) {
            return false;
        }
        ++indexEntries;
        pending.clear();
        return pwriteLe32(fd, static_cast<std::uint32_t>(indexEntries),
                          indxData + kIndxEntriesInUseAt);
    }

    bool refresh(Clock::time_point now) {
        if (!crashSafe || now - lastHeaderPatch < kHeaderRefresh) {
            return true;
        }
        lastHeaderPatch = now;
        const auto indexInterval = std::max<Clock::duration>(
            kMinIndexInterval, (now - started) / kIndexIntervalAgeDivisor);
        if (!pending.empty() && indexEntries < indexBudget &&
            now - lastIndexChunk >= indexInterval) {
            lastIndexChunk = now;
            if (!writeIndexChunk()) {
                return false;
            }
        } else {
            avio_flush(io);
            if (io->error < 0) {
                return false;
            }
        }
        const std::int64_t length = avio_tell(io);
        const auto frames = static_cast<std::uint32_t>(lastDts + 1);
        return pwriteLe32(fd, static_cast<std::uint32_t>(length - kChunkHeader), kRiffSizeAt) &&
               pwriteLe32(fd, static_cast<std::uint32_t>(length - layout.moviList - kChunkHeader),
                          layout.moviList + 4) &&
               pwriteLe32(fd, frames, layout.avihData + kAvihTotalFramesAt) &&
               pwriteLe32(fd, frames, layout.strhData + kStrhLengthAt);
    }

    // A closed non-OpenDML file gets back the plain JUNK that the muxer reserved, so the finished
    // file is exactly what the muxer makes; idx1 indexes every frame.
    void restoreIndexJunk() {
        if (indexEntries == 0 || layout.odmlChunk < 0 ||
            preadUpTo(fd, 4, layout.odmlChunk) != "JUNK") {
            return;
        }
        const std::int64_t indxData = layout.indxChunk + kChunkHeader;
        pwriteLe32(fd, 0, indxData + kIndxEntriesInUseAt);
        pwriteAll(fd, std::string(static_cast<std::size_t>(kIndxEntrySize * indexEntries), '\0'),
                  indxData + kIndxEntriesAt);
        pwriteAll(fd, "JUNK", layout.indxChunk);
    }
};

std::uint32_t aviCodecTag(int codecId) {
    const auto codec = static_cast<AVCodecID>(codecId);
    if (codec == AV_CODEC_ID_HEVC) {
        return kHevcTag;
    }
    const AVOutputFormat* avi = av_guess_format("avi", nullptr, nullptr);
    if (!avi || !avi->codec_tag || avcodec_get_type(codec) != AVMEDIA_TYPE_VIDEO) {
        return 0;
    }
    return av_codec_get_tag(avi->codec_tag, codec);
}

AviRecording::AviRecording(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

AviRecording::~AviRecording() { finish(); }

std::unique_ptr<AviRecording> AviRecording::create(const std::string& nativePath,
                                                   const AVCodecParameters& params, int fpsNum,
                                                   int fpsDen, Error& error, std::string& why) {
    if (aviCodecTag(params.codec_id) == 0) {
        error = Error::format;
        why = std::string("AVI cannot hold ") + avcodec_get_name(params.codec_id) + " video";
        return nullptr;
    }
    auto impl = std::make_unique<Impl>();
    impl->path = nativePath;
    error = Error::file;
    // O_EXCL: a recording that already has this name is never replaced.
    impl->fd = ::open(nativePath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (impl->fd < 0) {
        why = std::string("cannot create the file: ") + std::strerror(errno);
        return nullptr;
    }
    auto discard = [&](Error e, std::string text) {
        impl->release();
        ::unlink(nativePath.c_str());
        error = e;
        why = std::move(text);
        return nullptr;
    };
    if (::flock(impl->fd, LOCK_EX | LOCK_NB) != 0) {
        return discard(Error::file, std::string("cannot lock the file: ") + std::strerror(errno));
    }
    if (avformat_alloc_output_context2(&impl->oc, nullptr, "avi", nullptr) < 0 || !impl->oc) {
        return discard(Error::format, "no AVI muxer");
    }
    auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
    impl->io = buffer ? avio_alloc_context(buffer, kIoBufferSize, 1, impl.get(), nullptr,
                                           &Impl::writeIo, &Impl::seekIo)
                      : nullptr;
    if (!impl->io) {
        av_free(buffer);
        return discard(Error::file, "out of memory");
    }
    impl->oc->pb = impl->io;
    impl->oc->flags |= AVFMT_FLAG_CUSTOM_IO;
    // Left to itself the muxer flushes the I/O context after every packet (our I/O has no
    // packet size of its own): a write() per frame. The buffer fills instead, and the header
    // refresh every kHeaderRefresh flushes it, which bounds what a crash can cut off.
    impl->oc->flush_packets = 0;
    AVStream* st = avformat_new_stream(impl->oc, nullptr);
    if (!st || avcodec_parameters_copy(st->codecpar, &params) < 0) {
        return discard(Error::file, "out of memory");
    }
    st->codecpar->codec_tag = aviCodecTag(params.codec_id);
    const AVRational rate = fileRate(AVRational{fpsNum, fpsDen});
    st->time_base = av_inv_q(rate);
    st->avg_frame_rate = st->r_frame_rate = rate;
    if (avformat_write_header(impl->oc, nullptr) < 0) {
        return discard(Error::format, "the muxer refused the stream");
    }
    avio_flush(impl->io);
    if (impl->io->error < 0) {
        return discard(Error::file, "cannot write the header");
    }
    const std::string header = preadUpTo(impl->fd, kAviHeaderReadSize, 0);
    const auto layout = parseAviHeader(header);
    if (!layout || !stampAreaClear(header, *layout)) {
        return discard(Error::format,
                       "the header does not leave bytes 1888-1919 as zero JUNK padding");
    }
    impl->layout = *layout;
    impl->outTb = st->time_base;
    impl->fps = av_q2d(av_inv_q(st->time_base));
    if (impl->layout.indxChunk >= 0) {
        const std::int64_t entries = impl->layout.indxChunk + kChunkHeader + kIndxEntriesAt;
        impl->indexBudget = static_cast<int>(
            std::min((kStampOffset - entries) / kIndxEntrySize,
                     (impl->layout.indxDataSize - kIndxEntriesAt) / kIndxEntrySize));
        impl->chunkId = header.substr(
            static_cast<std::size_t>(impl->layout.indxChunk + kChunkHeader + kIndxChunkIdAt), 4);
    }
    if (impl->indexBudget <= 0) {
        impl->crashSafe = false;
    }
    impl->started = impl->lastHeaderPatch = impl->lastIndexChunk = Clock::now();
    error = Error::none;
    return std::unique_ptr<AviRecording>(new AviRecording(std::move(impl)));
}

bool AviRecording::write(const AVPacket& packet, int tbNum, int tbDen, Clock::time_point now) {
    Impl& d = *impl_;
    if (d.closed) {
        return false;
    }
    return d.writeFrame(packet, AVRational{tbNum, tbDen}, now) || d.fail();
}

void AviRecording::discontinuity() {
    impl_->anchored = false;
    impl_->needKey = true;
}

bool AviRecording::finish() {
    Impl& d = *impl_;
    if (d.closed) {
        return !d.failed;
    }
    if (d.removeIfFrameless()) {
        return true;
    }
    bool ok = av_write_trailer(d.oc) >= 0;
    avio_flush(d.io);
    ok = ok && d.io->error >= 0;
    if (ok) {
        d.restoreIndexJunk();
    }
    d.failed = !ok;
    d.release();
    return ok;
}

std::int64_t AviRecording::framesWritten() const { return impl_->lastDts + 1; }

}  // namespace kwnet
