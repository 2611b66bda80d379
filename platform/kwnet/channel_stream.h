// One channel's stream: a thread that pulls it over RTSP/TCP with libavformat, reconnects while
// the channel is open, and feeds the channel's recording when there is one.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/kwnet/frame_assembler.h"
#include "platform/kwnet/key_frame_wait.h"

extern "C" {
struct AVCodecParameters;
struct AVFormatContext;
}

namespace kwnet {

class AviRecording;

// Packets must arrive at least this often for the stream to count as healthy.
inline constexpr auto kStreamSilenceLimit = std::chrono::seconds(5);
// A start of recording opens its file with the last key frame and the pictures since when that
// key frame came at most this long ago: the device loop asks once a second, so a stream that has
// just become ready (its first key frame, which may come long after PLAY) is recorded from that
// key frame, and the file's name, the time of the call, stays within this of its first picture.
// A file switch holds the key frame that opens the new file as long, at most.
inline constexpr auto kStartPreroll = std::chrono::seconds(2);

class ChannelStream {
public:
    using Clock = std::chrono::steady_clock;

    enum class RecordResult { ok, notReady, failed, file, format, unsupported };

    // url may carry percent-encoded credentials; it is never logged. label names the channel in
    // diagnostic lines ("192.168.1.64 ch 0").
    ChannelStream(std::string url, std::string label);
    ~ChannelStream();
    ChannelStream(const ChannelStream&) = delete;
    ChannelStream& operator=(const ChannelStream&) = delete;

    void start();
    // Asks the thread to end without waiting, so that several channels stop side by side.
    void requestStop();
    // Finishes the recording, stops and joins the thread. Bounded: every blocking step of the
    // thread is interruptible.
    void stop();

    // True also while the stream answers but cannot be recorded: reopening would not help.
    bool healthy();
    // Without a recording: the file starts at the next key frame (or the one of kStartPreroll).
    // While recording, a file switch: notReady until a key frame has come since the first such
    // call (the old file takes every picture before it); then the new file is made, opens with
    // that key frame, and the old one is closed. So the new file's name, the time of the call
    // that makes it, tells its first picture.
    RecordResult startRecord(const std::string& nativePath);
    // Closes the recording before returning; the pictures held for a switch go into it.
    void stopRecord();

private:
    void run();
    enum class Open { opened, failed, refused };
    Open openInput(AVFormatContext*& ic, int& videoIndex);
    // Notes why the stream cannot be recorded (empty: it can), saying each new reason once.
    void refuse(const std::string& why);
    void pull(AVFormatContext* ic, int videoIndex);
    // Takes the picture size (and rate) from the parameter sets and key frame inside the stream,
    // for a stream whose probe did not see them.
    class SizeProbe;
    void record(FrameAssembler::Frame frame, int tbNum, int tbDen);
    // Writes the pictures held for a switch into the current file, which they follow. False when
    // the write failed; the file is then closed and the channel failed.
    bool spillLocked();
    bool readyLocked() const;
    void closeInput(AVFormatContext*& ic);
    void sleepFor(Clock::duration d);
    static int interrupted(void* opaque);

    const std::string url_;
    const std::string label_;

    std::atomic<bool> stop_{false};
    std::atomic<std::int64_t> deadline_{0};  // of the blocking step in progress, coarse clock ns
    std::atomic<Clock::rep> started_{0};
    std::atomic<Clock::rep> lastPacket_{0};
    std::atomic<bool> writeFailed_{false};
    KeyFrameWait keyWait_;  // the stream's thread's

    std::mutex mutex_;  // guards params_, fps, refused_, recording_, switchWanted_ and preroll_
    std::string refused_;
    AVCodecParameters* params_ = nullptr;  // without a size until the stream has shown one
    int fpsNum_ = 0;
    int fpsDen_ = 1;
    std::unique_ptr<AviRecording> recording_;
    // A switch was asked for: the next key frame is held for the new file, not written.
    bool switchWanted_ = false;
    // Without a recording: the last key frame and the pictures since, for kStartPreroll. While a
    // switch is wanted: the key frame that opens the new file and the pictures since, as long.
    std::vector<FrameAssembler::Frame> preroll_;
    int prerollTbNum_ = 1;
    int prerollTbDen_ = 1;
    // Held while a file is finished, so that stopRecord returns after a file closed by the
    // stream's own thread (a failed write) or by a switch.
    std::mutex finishing_;

    std::mutex sleepMutex_;
    std::condition_variable sleepCv_;
    std::thread thread_;
};

}  // namespace kwnet
