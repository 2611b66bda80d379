// Joins the packets that the depacketizer hands over into one frame per picture, as a file holds
// it.
//
// FFmpeg's parser ends a frame at every parameter set that follows a slice, so a camera that cuts
// its pictures into slices and sends the parameter sets before each key frame slice (x264's
// zero-latency mode at high resolutions, GStreamer's config-interval=-1) comes as several
// packets with the same timestamp: NAL types [9 7 8 7 8 5], [7 8 5], [7 8 5], [7 8 5]. The rule:
// every packet that carries the timestamp of the frame being built belongs to that frame, unless
// it starts a picture of its own (its first slice is the first of a picture: a camera whose
// clock stands still still gets a frame per picture); and units without a picture (parameter
// sets, SEI, delimiters alone) go with the picture after them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

extern "C" {
struct AVPacket;
}

namespace kwnet {

struct PacketFree {
    void operator()(AVPacket* p) const;
};
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

// Whether Annex B data holds a coded picture (a slice). Data without a start code (another
// packing, or another codec) counts as a picture.
bool hasPicture(int codecId, const std::uint8_t* data, int size);
// Whether its first slice is the first of a picture (H.264 first_mb_in_slice 0, H.265
// first_slice_segment_in_pic_flag). True for data that is not Annex B H.264 or H.265.
bool startsPicture(int codecId, const std::uint8_t* data, int size);

class FrameAssembler {
public:
    using Clock = std::chrono::steady_clock;
    struct Frame {
        PacketPtr packet;  // the picture's units in order; flags and timestamps of the picture
        Clock::time_point arrived;
        explicit operator bool() const { return packet != nullptr; }
    };

    explicit FrameAssembler(int codecId);

    // The frame that this packet completes, if any.
    Frame push(const AVPacket& packet, Clock::time_point now);
    // The frame being built, complete or not (the session ended).
    Frame flush();

private:
    void reset();

    const int codec_;
    // A frame of one packet (the common case) is that packet, referenced; the bytes of a frame
    // of several are copied together.
    PacketPtr first_;
    std::string joined_;
    bool hasPicture_ = false;
    int flags_ = 0;
    std::int64_t ts_;  // of the picture, else of the first unit
    std::int64_t pts_;
    std::int64_t dts_;
    Clock::time_point arrived_;
};

}  // namespace kwnet
