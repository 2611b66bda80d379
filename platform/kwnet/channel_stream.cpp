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
// A camera that sends its parameter sets only inside the stream shows its picture size only at a
// key frame, which a session that joins between key frames may wait for 10-30 s; the probe would
// read on until the open deadline and end the session. Its probe reads this much and leaves the
// size to the key frame (SizeProbe).
constexpr std::int64_t kInbandProbeSize = 32768;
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

bool sized(const AVCodecParameters* p) { return p && p->width > 0 && p->height > 0; }

AVRational streamRate(const AVStream* st) {
    return usableRate(st->avg_frame_rate) ? st->avg_frame_rate
           : usableRate(st->r_frame_rate) ? st->r_frame_rate
                                          : AVRational{kDefaultFps, 1};
}

// Finishes the file, saying so when that failed.
void finishFile(std::unique_ptr<AviRecording> done, const std::string& label) {
    if (done && !done->finish()) {
        diag("%s: the recording could not be finished", label.c_str());
    }
}

}  // namespace

// FFmpeg's parser reads the picture size from the parameter sets and the slice after them, and
// the rate from the parameter sets' timing, if any. Run on whole frames until it has a size.
class ChannelStream::SizeProbe {
public:
    explicit SizeProbe(AVCodecID codec)
        : parser_(av_parser_init(codec)), context_(avcodec_alloc_context3(nullptr)) {
        if (parser_) {
            parser_->flags |= PARSER_FLAG_COMPLETE_FRAMES;
        }
    }
    ~SizeProbe() {
        av_parser_close(parser_);
        avcodec_free_context(&context_);
    }
    SizeProbe(const SizeProbe&) = delete;
    SizeProbe& operator=(const SizeProbe&) = delete;

    // True once the frame (or one before it) showed the size.
    bool feed(const AVPacket& frame) {
        if (!parser_ || !context_) {
            return false;
        }
        std::uint8_t* out = nullptr;
        int outSize = 0;
        av_parser_parse2(parser_, context_, &out, &outSize, frame.data, frame.size, frame.pts,
                         frame.dts, 0);
        return parser_->width > 0 && parser_->height > 0;
    }
    int width() const { return parser_->width; }
    int height() const { return parser_->height; }
    AVRational rate() const { return context_->framerate; }

private:
    AVCodecParserContext* parser_;
    AVCodecContext* context_;
};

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
    thread_ = std::thread([this] {
        const CameraScope camera(label_);
        run();
    });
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

bool ChannelStream::readyLocked() const { return sized(params_); }

ChannelStream::RecordResult ChannelStream::startRecord(const std::string& nativePath) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!refused_.empty()) {
        return RecordResult::unsupported;
    }
    if (writeFailed_) {
        return RecordResult::failed;
    }
    if (!readyLocked()) {
        return RecordResult::notReady;
    }
    const bool kept = !preroll_.empty() && Clock::now() - preroll_.front().arrived <= kStartPreroll;
    if (recording_ && !kept) {
        // A switch: the new file must open with a key frame and be named when it does, so the
        // old file takes every picture up to the next key frame, which is held for the next call.
        switchWanted_ = true;
        return spillLocked() ? RecordResult::notReady : RecordResult::failed;
    }
    AviRecording::Error error = AviRecording::Error::none;
    std::string why;
    auto created = AviRecording::create(nativePath, *params_, fpsNum_, fpsDen_, error, why);
    if (!created) {
        // Pictures held for a switch stay held; a stop gives them to the old file.
        diagRepeating("%s: cannot record: %s", label_.c_str(), why.c_str());
        return error == AviRecording::Error::format ? RecordResult::format : RecordResult::file;
    }
    std::unique_ptr<AviRecording> done = std::move(recording_);
    recording_ = std::move(created);
    switchWanted_ = false;
    if (kept) {
        for (const FrameAssembler::Frame& f : preroll_) {
            if (!recording_->write(*f.packet, prerollTbNum_, prerollTbDen_, f.arrived)) {
                recording_.reset();  // closed by the failed write
                writeFailed_ = true;
                break;
            }
        }
    }
    preroll_.clear();
    const RecordResult result = recording_ ? RecordResult::ok : RecordResult::failed;
    if (done) {
        // The old file ends with the picture before the key frame that opened the new one.
        std::lock_guard<std::mutex> finishing(finishing_);
        lock.unlock();
        finishFile(std::move(done), label_);
    }
    return result;
}

bool ChannelStream::spillLocked() {
    bool ok = true;
    for (const FrameAssembler::Frame& f : preroll_) {
        if (recording_ && !recording_->write(*f.packet, prerollTbNum_, prerollTbDen_, f.arrived)) {
            recording_.reset();  // closed by the failed write
            writeFailed_ = true;
            switchWanted_ = false;
            ok = false;
            diag("%s: writing the file failed; the file is closed", label_.c_str());
            break;
        }
    }
    preroll_.clear();
    return ok;
}

void ChannelStream::stopRecord() {
    std::unique_ptr<AviRecording> done;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (recording_) {
            spillLocked();
        }
        switchWanted_ = false;
        done = std::move(recording_);
    }
    std::lock_guard<std::mutex> finishing(finishing_);
    finishFile(std::move(done), label_);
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
                // Pictures held for a switch came before the outage: the old file takes them.
                if (recording_ && spillLocked() && recording_) {
                    recording_->discontinuity();
                }
                preroll_.clear();
            }
            if (!stop_) {
                diagRepeating("%s: stream interrupted, reconnecting", label_.c_str());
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
    if (ic->streams[videoIndex]->codecpar->extradata_size == 0) {
        ic->probesize = kInbandProbeSize;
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
    const AVRational fps = streamRate(st);
    std::unique_ptr<AviRecording> ended;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!sized(st->codecpar) && params_) {
            // A session that joins between key frames, from a camera that sends its parameter
            // sets only inside the stream: the size comes with the next key frame. What an
            // earlier session showed holds meanwhile.
            return Open::opened;
        }
        if (sized(params_) && !sameStream(params_, st->codecpar) && recording_) {
            // A file holds one kind of picture; the device loop starts a new one.
            diag("%s: the stream's format changed; the file is closed", label_.c_str());
            spillLocked();
            ended = std::move(recording_);
            switchWanted_ = false;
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
    const AVStream* st = ic->streams[videoIndex];
    const AVRational tb = st->time_base;
    FrameAssembler assembler(st->codecpar->codec_id);
    std::unique_ptr<SizeProbe> probe;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!readyLocked()) {
            probe = std::make_unique<SizeProbe>(st->codecpar->codec_id);
        }
    }
    if (const auto why = keyWait_.opened(Clock::now())) {
        diag("%s: %s", label_.c_str(), why->c_str());
    }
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
            FrameAssembler::Frame frame = assembler.push(*packet, now);
            if (frame) {
                const bool key = (frame.packet->flags & AV_PKT_FLAG_KEY) != 0;
                if (const auto why = keyWait_.picture(key, now)) {
                    diag("%s: %s", label_.c_str(), why->c_str());
                }
            }
            if (frame && probe && probe->feed(*frame.packet)) {
                std::lock_guard<std::mutex> lock(mutex_);
                params_->width = probe->width();
                params_->height = probe->height();
                const AVRational rate = usableRate(probe->rate()) ? probe->rate() : streamRate(st);
                fpsNum_ = rate.num;
                fpsDen_ = rate.den;
                probe.reset();
                diag("%s: the picture size (%dx%d) came with a key frame", label_.c_str(),
                     params_->width, params_->height);
            }
            if (frame) {
                record(std::move(frame), tb.num, tb.den);
            }
        }
        av_packet_unref(packet);
    }
    // The last picture of a session that ended is complete.
    if (FrameAssembler::Frame frame = assembler.flush()) {
        record(std::move(frame), tb.num, tb.den);
    }
    av_packet_free(&packet);
}

void ChannelStream::record(FrameAssembler::Frame frame, int tbNum, int tbDen) {
    const bool key = (frame.packet->flags & AV_PKT_FLAG_KEY) != 0;
    std::unique_ptr<AviRecording> done;
    std::unique_lock<std::mutex> lock(mutex_);
    if (recording_) {
        const bool hold =
            switchWanted_ && (key || (!preroll_.empty() &&
                                      frame.arrived - preroll_.front().arrived <= kStartPreroll));
        // A key frame held longer than the device loop takes to ask again goes to the old file,
        // so the memory held stays bounded; the next key frame is held instead.
        bool ok = (key || !hold) ? spillLocked() : true;
        if (ok && hold) {
            prerollTbNum_ = tbNum;
            prerollTbDen_ = tbDen;
            preroll_.push_back(std::move(frame));
        } else if (ok && !recording_->write(*frame.packet, tbNum, tbDen, frame.arrived)) {
            ok = false;
            writeFailed_ = true;
            diag("%s: writing the file failed; the file is closed", label_.c_str());
        }
        if (!ok) {
            preroll_.clear();
            switchWanted_ = false;
            done = std::move(recording_);
        }
    } else if (key) {
        preroll_.clear();
        prerollTbNum_ = tbNum;
        prerollTbDen_ = tbDen;
        preroll_.push_back(std::move(frame));
    } else if (!preroll_.empty() && frame.arrived - preroll_.front().arrived <= kStartPreroll) {
        preroll_.push_back(std::move(frame));
    } else {
        preroll_.clear();
    }
    if (!done) {
        return;
    }
    // Taken while the lock is held, so a stopRecord that follows waits for this file.
    std::lock_guard<std::mutex> finishing(finishing_);
    lock.unlock();
    finishFile(std::move(done), label_);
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
