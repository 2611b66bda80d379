#include "platform/kwnet/channel_stream.h"

#include <cstdint>

#include <time.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include "platform/kwnet/avi_recording.h"
#include "platform/kwnet/diag.h"

namespace kwnet {

namespace {

// Opening covers connect, DESCRIBE, SETUP, PLAY and the short probe of the stream's parameters.
constexpr auto kOpenTimeout = std::chrono::seconds(8);
// A read that brings nothing for this long ends the session; the thread then reconnects.
constexpr auto kReadTimeout = kStreamSilenceLimit;
constexpr auto kCloseTimeout = std::chrono::seconds(1);
// A stream that keeps failing to open (a channel the camera lacks) is tried less and less often,
// up to the longest delay, so it does not fill the log; the device loop reopens it anyway.
constexpr auto kReconnectDelay = std::chrono::seconds(1);
constexpr auto kLongestReconnectDelay = std::chrono::seconds(8);
// A stream that answers but cannot be recorded (no video, or a codec AVI cannot hold) is asked
// again this seldom: the camera may be set up anew, but nothing changes in seconds.
constexpr auto kRefusedRetryDelay = std::chrono::seconds(60);
// Probing kept short: the parameters of H.264 come with the first key frame.
constexpr char kProbeSize[] = "262144";
constexpr char kAnalyzeDuration[] = "1500000";  // microseconds
constexpr char kSocketTimeout[] = "3000000";    // microseconds
// Frame rates outside this range are taken for a guess gone wrong.
constexpr int kMinFps = 1;
constexpr int kMaxFps = 120;
constexpr int kDefaultFps = 25;

// FFmpeg asks whether to give up before every wait on a socket, many times a second per stream;
// the coarse clock (a few milliseconds' resolution) is cheaper to read and precise enough for
// deadlines of seconds.
std::int64_t coarseNowNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::int64_t deadlineIn(std::chrono::nanoseconds d) { return coarseNowNs() + d.count(); }

bool usableRate(AVRational r) {
    return r.num > 0 && r.den > 0 && av_q2d(r) >= kMinFps && av_q2d(r) <= kMaxFps;
}

bool sameStream(const AVCodecParameters* a, const AVCodecParameters* b) {
    return a->codec_id == b->codec_id && a->width == b->width && a->height == b->height;
}

}  // namespace

ChannelStream::ChannelStream(std::string url, std::string label)
    : url_(std::move(url)), label_(std::move(label)) {}

ChannelStream::~ChannelStream() {
    stop();
    avcodec_parameters_free(&params_);
}

void ChannelStream::start() {
    if (thread_.joinable()) {
        return;
    }
    started_ = Clock::now().time_since_epoch().count();
    thread_ = std::thread([this] { run(); });
}

void ChannelStream::requestStop() {
    {
        std::lock_guard<std::mutex> lock(sleepMutex_);
        stop_ = true;
    }
    sleepCv_.notify_all();
}

void ChannelStream::stop() {
    requestStop();
    if (thread_.joinable()) {
        thread_.join();
    }
    stopRecord();
}

bool ChannelStream::healthy() {
    if (!thread_.joinable() || writeFailed_) {
        return false;
    }
    {
        // The camera answers; reopening the channel would not make its stream recordable.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!refused_.empty()) {
            return true;
        }
    }
    const Clock::rep last = std::max(lastPacket_.load(), started_.load());
    return Clock::now() - Clock::time_point(Clock::duration(last)) < kStreamSilenceLimit;
}

ChannelStream::RecordResult ChannelStream::startRecord(const std::string& nativePath) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!refused_.empty()) {
        return RecordResult::unsupported;
    }
    if (writeFailed_) {
        return RecordResult::failed;
    }
    if (recording_) {
        return RecordResult::busy;
    }
    if (!params_) {
        return RecordResult::notReady;
    }
    AviRecording::Error error = AviRecording::Error::none;
    std::string why;
    recording_ = AviRecording::create(nativePath, *params_, fpsNum_, fpsDen_, error, why);
    if (!recording_) {
        diag("%s: cannot record: %s", label_.c_str(), why.c_str());
        return error == AviRecording::Error::format ? RecordResult::format : RecordResult::file;
    }
    return RecordResult::ok;
}

void ChannelStream::stopRecord() {
    std::unique_ptr<AviRecording> done;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        done = std::move(recording_);
    }
    if (done && !done->finish()) {
        diag("%s: the recording could not be finished", label_.c_str());
    }
}

int ChannelStream::interrupted(void* opaque) {
    auto* self = static_cast<ChannelStream*>(opaque);
    return self->stop_ || coarseNowNs() > self->deadline_ ? 1 : 0;
}

void ChannelStream::sleepFor(Clock::duration d) {
    std::unique_lock<std::mutex> lock(sleepMutex_);
    sleepCv_.wait_for(lock, d, [this] { return stop_.load(); });
}

void ChannelStream::run() {
    bool wasOpen = false;
    Clock::duration failedDelay = kReconnectDelay;
    while (!stop_) {
        AVFormatContext* ic = nullptr;
        int videoIndex = -1;
        Clock::duration delay = kReconnectDelay;
        const Open opened = openInput(ic, videoIndex);
        if (opened == Open::refused) {
            delay = kRefusedRetryDelay;
            failedDelay = kReconnectDelay;
        } else if (opened == Open::failed) {
            refuse({});
            delay = failedDelay;
            failedDelay = std::min<Clock::duration>(failedDelay * 2, kLongestReconnectDelay);
        } else {
            refuse({});
            failedDelay = kReconnectDelay;
            if (!wasOpen) {
                diag("%s: stream opened", label_.c_str());
            }
            wasOpen = true;
            pull(ic, videoIndex);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (recording_) {
                    recording_->discontinuity();
                }
            }
            if (!stop_) {
                diag("%s: stream interrupted, reconnecting", label_.c_str());
            }
        }
        closeInput(ic);
        if (!stop_) {
            sleepFor(delay);
        }
    }
}

void ChannelStream::refuse(const std::string& why) {
    bool say = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        say = !why.empty() && why != refused_;
        refused_ = why;
    }
    if (say) {
        diag("%s: not recorded: %s; asked again every %d s", label_.c_str(), why.c_str(),
             static_cast<int>(kRefusedRetryDelay.count()));
    }
}

ChannelStream::Open ChannelStream::openInput(AVFormatContext*& ic, int& videoIndex) {
    ic = avformat_alloc_context();
    if (!ic) {
        return Open::failed;
    }
    ic->interrupt_callback.callback = &ChannelStream::interrupted;
    ic->interrupt_callback.opaque = this;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "rtsp_transport", "tcp", 0);
    av_dict_set(&options, "timeout", kSocketTimeout, 0);
    av_dict_set(&options, "probesize", kProbeSize, 0);
    av_dict_set(&options, "analyzeduration", kAnalyzeDuration, 0);
    av_dict_set(&options, "allowed_media_types", "video", 0);
    // PLAY waits until the session is known to have video: a session without any stream would
    // be refused by the camera ("454 Session Not Found") and look like a broken camera.
    av_dict_set(&options, "initial_pause", "1", 0);
    deadline_ = deadlineIn(kOpenTimeout);
    int r = avformat_open_input(&ic, url_.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (r < 0) {
        ic = nullptr;  // freed by avformat_open_input
        return Open::failed;
    }
    videoIndex = av_find_best_stream(ic, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (videoIndex < 0) {
        refuse("the stream has no video");
        return Open::refused;
    }
    const AVCodecID codec = ic->streams[videoIndex]->codecpar->codec_id;
    if (aviCodecTag(codec) == 0) {
        refuse(std::string("the camera sends ") + avcodec_get_name(codec) +
               " video, which an AVI file cannot hold");
        return Open::refused;
    }
    if (av_read_play(ic) < 0 || avformat_find_stream_info(ic, nullptr) < 0) {
        return Open::failed;
    }
    videoIndex = av_find_best_stream(ic, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (videoIndex < 0) {
        return Open::failed;
    }
    for (unsigned i = 0; i < ic->nb_streams; ++i) {
        ic->streams[i]->discard =
            static_cast<int>(i) == videoIndex ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    }
    const AVStream* st = ic->streams[videoIndex];
    AVRational fps = usableRate(st->avg_frame_rate) ? st->avg_frame_rate
                     : usableRate(st->r_frame_rate) ? st->r_frame_rate
                                                    : AVRational{kDefaultFps, 1};
    std::unique_ptr<AviRecording> ended;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (params_ && !sameStream(params_, st->codecpar) && recording_) {
            // A file holds one kind of picture; the device loop starts a new one.
            diag("%s: the stream's format changed; the file is closed", label_.c_str());
            ended = std::move(recording_);
            writeFailed_ = true;
        }
        if (!params_) {
            params_ = avcodec_parameters_alloc();
        }
        if (!params_ || avcodec_parameters_copy(params_, st->codecpar) < 0) {
            avcodec_parameters_free(&params_);
            return Open::failed;
        }
        fpsNum_ = fps.num;
        fpsDen_ = fps.den;
    }
    return Open::opened;
}

void ChannelStream::pull(AVFormatContext* ic, int videoIndex) {
    AVPacket* packet = av_packet_alloc();
    if (!packet) {
        return;
    }
    const AVRational tb = ic->streams[videoIndex]->time_base;
    while (!stop_) {
        deadline_ = deadlineIn(kReadTimeout);
        int r = av_read_frame(ic, packet);
        if (r == AVERROR(EAGAIN)) {
            continue;
        }
        if (r < 0) {
            break;
        }
        if (packet->stream_index == videoIndex) {
            const Clock::time_point now = Clock::now();
            lastPacket_ = now.time_since_epoch().count();
            std::unique_ptr<AviRecording> failed;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (recording_ && !recording_->write(*packet, tb.num, tb.den, now)) {
                    failed = std::move(recording_);
                    writeFailed_ = true;
                }
            }
            if (failed) {
                diag("%s: writing the file failed; the file is closed", label_.c_str());
            }
        }
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
}

void ChannelStream::closeInput(AVFormatContext*& ic) {
    if (!ic) {
        return;
    }
    // The TEARDOWN may go out, but is not waited for long.
    deadline_ = deadlineIn(kCloseTimeout);
    avformat_close_input(&ic);
}

}  // namespace kwnet
