#include "platform/kwnet/frame_assembler.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace kwnet {

namespace {

// Unit types of the coded pictures (slices) in H.264 and H.265.
constexpr std::uint8_t kH264UnitTypeMask = 0x1F;
constexpr std::uint8_t kH264FirstSlice = 1;
constexpr std::uint8_t kH264LastSlice = 5;
constexpr std::uint8_t kHevcUnitTypeMask = 0x3F;
constexpr std::uint8_t kHevcLastSlice = 31;
// The first bit after the unit header: first_mb_in_slice is ue(v), and a leading 1 is 0; H.265's
// first_slice_segment_in_pic_flag is that bit itself.
constexpr std::uint8_t kFirstBit = 0x80;
constexpr int kH264HeaderBytes = 1;
constexpr int kHevcHeaderBytes = 2;

bool annexB(int codecId) { return codecId == AV_CODEC_ID_H264 || codecId == AV_CODEC_ID_HEVC; }

// The offset of the first slice's unit header, -1 when there is none, -2 when the data has no
// start code at all.
int firstSlice(int codecId, const std::uint8_t* data, int size) {
    bool sawUnit = false;
    for (int i = 0; i + 3 < size; ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) {
            continue;
        }
        sawUnit = true;
        const std::uint8_t header = data[i + 3];
        const bool slice = codecId == AV_CODEC_ID_H264
                               ? (header & kH264UnitTypeMask) >= kH264FirstSlice &&
                                     (header & kH264UnitTypeMask) <= kH264LastSlice
                               : ((header >> 1) & kHevcUnitTypeMask) <= kHevcLastSlice;
        if (slice) {
            return i + 3;
        }
        i += 2;
    }
    return sawUnit ? -1 : -2;
}

}  // namespace

void PacketFree::operator()(AVPacket* p) const { av_packet_free(&p); }

bool hasPicture(int codecId, const std::uint8_t* data, int size) {
    return !annexB(codecId) || firstSlice(codecId, data, size) != -1;
}

bool startsPicture(int codecId, const std::uint8_t* data, int size) {
    if (!annexB(codecId)) {
        return true;
    }
    const int at = firstSlice(codecId, data, size);
    if (at < 0) {
        return at == -2;
    }
    const int header = codecId == AV_CODEC_ID_H264 ? kH264HeaderBytes : kHevcHeaderBytes;
    return at + header < size && (data[at + header] & kFirstBit) != 0;
}

FrameAssembler::FrameAssembler(int codecId) : codec_(codecId) { reset(); }

void FrameAssembler::reset() {
    first_.reset();
    joined_.clear();
    hasPicture_ = false;
    flags_ = 0;
    ts_ = pts_ = dts_ = AV_NOPTS_VALUE;
}

FrameAssembler::Frame FrameAssembler::push(const AVPacket& packet, Clock::time_point now) {
    const bool picture = hasPicture(codec_, packet.data, packet.size);
    const std::int64_t ts = packet.dts != AV_NOPTS_VALUE ? packet.dts : packet.pts;
    // FFmpeg hands over the first packet of a session without a timestamp, also when it holds
    // the first slice of a picture whose other slices carry one: a slice that does not start a
    // picture joins the one being built unless both carry timestamps that differ.
    const bool sameTime =
        ts == AV_NOPTS_VALUE || ts_ == AV_NOPTS_VALUE || (hasPicture_ && ts == ts_);
    const bool pending = first_ != nullptr;
    const bool joins =
        pending && (!hasPicture_ || (sameTime && !startsPicture(codec_, packet.data, packet.size)));
    Frame done;
    if (pending && !joins) {
        done = flush();
    }
    const bool fresh = !first_;
    if (fresh) {
        first_.reset(av_packet_alloc());
        if (!first_ || av_packet_ref(first_.get(), &packet) < 0) {
            reset();
            return done;
        }
    } else {
        if (joined_.empty()) {
            joined_.assign(reinterpret_cast<const char*>(first_->data),
                           static_cast<std::size_t>(first_->size));
        }
        joined_.append(reinterpret_cast<const char*>(packet.data),
                       static_cast<std::size_t>(packet.size));
    }
    if (fresh || (!hasPicture_ && picture)) {
        // The picture's own timestamps, not those of the units before it.
        ts_ = ts;
        pts_ = packet.pts;
        dts_ = packet.dts;
        arrived_ = now;
    } else if (ts_ == AV_NOPTS_VALUE && ts != AV_NOPTS_VALUE) {
        // The picture's first slice came untimed; its later slices tell its time.
        ts_ = ts;
        pts_ = packet.pts;
        dts_ = packet.dts;
    }
    hasPicture_ = hasPicture_ || picture;
    flags_ |= packet.flags & AV_PKT_FLAG_KEY;
    return done;
}

FrameAssembler::Frame FrameAssembler::flush() {
    Frame frame;
    // Units without a picture at the end of a session have nothing to go with.
    if (first_ && hasPicture_) {
        PacketPtr p = std::move(first_);
        if (!joined_.empty()) {
            av_packet_unref(p.get());
            if (av_new_packet(p.get(), static_cast<int>(joined_.size())) < 0) {
                p.reset();
            } else {
                std::memcpy(p->data, joined_.data(), joined_.size());
            }
        }
        if (p) {
            p->pts = pts_;
            p->dts = dts_;
            p->flags = flags_;
            frame.packet = std::move(p);
            frame.arrived = arrived_;
        }
    }
    reset();
    return frame;
}

}  // namespace kwnet
