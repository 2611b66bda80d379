// One AVI file being written from a stream's packets, without decoding.
//
// The file is created new (an existing file is never replaced) and held under an exclusive
// flock until it is closed, so the oldest-day deletion and the stamp service leave it alone.
// FFmpeg's AVI muxer writes it through our own I/O on that descriptor. While recording, the
// header's sizes and frame counts are kept current and an OpenDML index (a super index in the
// JUNK that the muxer reserves for it, pointing to index chunks inside movi) grows every few
// seconds, so a file cut short by a crash plays with its length known; the muxer's own idx1
// replaces both when the file is closed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

extern "C" {
struct AVCodecParameters;
struct AVPacket;
struct AVRational;
}

namespace kwnet {

// The AVI four-character code of a video codec (an AVCodecID); 0 when AVI cannot hold it.
std::uint32_t aviCodecTag(int codecId);

class AviRecording {
public:
    using Clock = std::chrono::steady_clock;

    // Result of create(): the recording, or an error and a diagnostic text without the path's
    // credentials (paths never hold any).
    enum class Error { none, file, format };

    // fpsNum/fpsDen: the stream's frame rate. The file's rate is the same, or for a slow stream a
    // multiple of it, so that a camera that speeds up later keeps a tick per frame.
    static std::unique_ptr<AviRecording> create(const std::string& nativePath,
                                                const AVCodecParameters& params, int fpsNum,
                                                int fpsDen, Error& error, std::string& why);
    ~AviRecording();
    AviRecording(const AviRecording&) = delete;
    AviRecording& operator=(const AviRecording&) = delete;

    // Writes one picture (a frame of FrameAssembler) whose timestamps are in tbNum/tbDen, as one
    // chunk. Frames before the first key frame (of the file, and after each discontinuity) are
    // skipped. False when the write failed; the file is then finished as far
    // as it can be and closed.
    bool write(const AVPacket& packet, int tbNum, int tbDen, Clock::time_point now);
    // The stream was reopened: its timestamps start anew. The file's timeline goes on after the
    // time that passed, and the next written frame is a key frame.
    void discontinuity();
    // Writes the index and the final header, closes the file. A file without a frame is removed
    // instead. False when that failed.
    bool finish();

    std::int64_t framesWritten() const;  // frame slots, counting the empty ones of gaps

private:
    struct Impl;
    explicit AviRecording(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace kwnet
