#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "platform/kwnet/avi_layout.h"
#include "platform/kwnet/avi_recording.h"
#include "platform/kwnet/diag.h"
#include "platform/kwnet/frame_assembler.h"
#include "platform/kwnet/key_frame_wait.h"
#include "platform/kwnet/rtsp_client.h"
#include "platform/kwnet/url_template.h"
#include "platform/paths/paths.h"
#include "tools/testsupport/recording_file.h"
#include "tools/testsupport/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kwnet::AviRecording;
using kwnet::FrameAssembler;

std::string readAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::uint32_t le32(const std::string& b, std::int64_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) {
        v = (v << 8) | static_cast<unsigned char>(b.at(static_cast<std::size_t>(at + i)));
    }
    return v;
}

TEST(KwnetRedactUrls, hides_every_url_and_keeps_the_rest) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"plain text", "plain text"},
        {"rtsp://admin:pw@1.2.3.4:554/ch0/main 401", "<url> 401"},
        {"open 'rtsp://a:b@c/d' failed", "open '<url>' failed"},
        {"x http://h/p and rtsp://u:p@h/q end", "x <url> and <url> end"},
        {"ends with ://", "ends with <url>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kwnet::redactUrls(c.in), c.out);
    }
}

TEST(KwnetUrlTemplate, fills_every_placeholder) {
    const kwnet::StreamAddress a{"10.0.0.7", 8554, 2, true};
    EXPECT_EQ(kwnet::expandTemplate("rtsp://{ip}:{port}/ch{channel}/{stream}", a),
              "rtsp://10.0.0.7:8554/ch2/sub");
    EXPECT_EQ(
        kwnet::expandTemplate("rtsp://{ip}:554/Streaming/Channels/{channel1}0{streamtype}", a),
        "rtsp://10.0.0.7:554/Streaming/Channels/301");
    EXPECT_EQ(kwnet::expandTemplate("rtsp://{ip}/{unknown}", a), "rtsp://10.0.0.7/{unknown}");
}

TEST(KwnetUrlTemplate, reads_the_suite_file_with_a_built_in_default) {
    testsupport::TempDir suite;
    platform::setSuiteDir(suite.path());
    const kwnet::StreamAddress a{"10.0.0.7", 5000, 0, false};
    EXPECT_EQ(kwnet::streamUrl(a), "rtsp://10.0.0.7:5000/ch0/main");
    fs::create_directories(suite.path() / "config");
    std::ofstream(suite.path() / "config" / "kwnet.ini")
        << "[Default]\nMainUrl=rtsp://{ip}:554/live{channel1}\n"
        << "[Devices]\n10.0.0.8=Other\n"
        << "[Other]\nSubUrl=rtsp://{ip}:{port}/s{channel}\n";
    EXPECT_EQ(kwnet::streamUrl(a), "rtsp://10.0.0.7:554/live1");
    EXPECT_EQ(kwnet::streamUrl({"10.0.0.8", 5000, 3, true}), "rtsp://10.0.0.8:5000/s3");
    // A kind that lacks a key falls back to the default section.
    EXPECT_EQ(kwnet::streamUrl({"10.0.0.8", 5000, 0, false}), "rtsp://10.0.0.8:554/live1");
    platform::setSuiteDir({});
}

TEST(KwnetUrlTemplate, credentials_are_percent_encoded) {
    EXPECT_EQ(kwnet::percentEncode("a:b@c%d/e f~"), "a%3Ab%40c%25d%2Fe%20f~");
    // Non-ASCII bytes stay: FFmpeg keeps only 127 bytes of the credentials.
    EXPECT_EQ(kwnet::percentEncode("Жё:"), "Жё%3A");
    EXPECT_EQ(kwnet::withCredentials("rtsp://1.2.3.4/x", "ad:min", "p@ss"),
              "rtsp://ad%3Amin:p%40ss@1.2.3.4/x");
    EXPECT_EQ(kwnet::withCredentials("rtsp://1.2.3.4/x", "", "p"), "rtsp://1.2.3.4/x");
}

TEST(KwnetRtspUrl, accepts_only_rtsp_urls_of_ipv4_hosts) {
    const auto ok = kwnet::parseRtspUrl("rtsp://127.0.0.1:8554/ch0/main");
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->host, "127.0.0.1");
    EXPECT_EQ(ok->port, 8554);
    EXPECT_EQ(kwnet::parseRtspUrl("rtsp://10.1.2.3/x")->port, kwnet::kDefaultRtspPort);
    for (const char* bad : {"http://1.2.3.4/x", "rtsp://host.example/x", "rtsp://u:p@1.2.3.4/x",
                            "rtsp://1.2.3.4:99999/x", "rtsp://1.2.3.4:/x", "rtsp://1.2.3.4:8a/x"}) {
        EXPECT_FALSE(kwnet::parseRtspUrl(bad).has_value()) << bad;
    }
}

TEST(KwnetRtspAuth, answers_digest_and_basic_challenges) {
    EXPECT_EQ(
        kwnet::authorizationFor(
            "Digest realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\"\n",
            "DESCRIBE", "rtsp://127.0.0.1/ch0/main", "Mufasa", "Circle Of Life"),
        "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
        "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"rtsp://127.0.0.1/ch0/main\", "
        "response=\"4abb1da6e14234ec32175e98c19fb557\"");
    EXPECT_EQ(kwnet::authorizationFor("Basic realm=\"cam\"\n", "DESCRIBE", "rtsp://x/", "Aladdin",
                                      "open sesame"),
              "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    // Digest is preferred when the camera offers both.
    EXPECT_EQ(kwnet::authorizationFor("Basic realm=\"c\"\nDigest realm=\"c\", nonce=\"n\"\n",
                                      "DESCRIBE", "u", "a", "b")
                  .rfind("Digest ", 0),
              0u);
    EXPECT_EQ(kwnet::authorizationFor("Bearer x\n", "DESCRIBE", "u", "a", "b"), "");
    EXPECT_EQ(kwnet::authorizationFor("Digest realm=\"c\", nonce=\"n\", algorithm=SHA-256\n",
                                      "DESCRIBE", "u", "a", "b"),
              "");
}

TEST(KwnetRtspReply, parses_each_kind_of_reply_as_far_as_it_has_arrived) {
    using State = kwnet::RtspReplyParse::State;
    const std::string longHead = "RTSP/1.0 200 OK\r\nX: " + std::string(16 * 1024, 'a');
    struct Case {
        const char* name;
        std::string bytes;
        State state;
        int status = 0;
        std::string authenticate;
        std::size_t bodyLength = 0;
        std::size_t length = 0;  // 0: the whole input when complete
    };
    const Case cases[] = {
        {"good reply", "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n", State::complete, 200, "", 0, 0},
        {"good reply with its body", "RTSP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nv=0\r\n",
         State::complete, 200, "", 5, 0},
        {"header names in any case", "RTSP/1.0 200 OK\r\ncOnTeNt-LeNgTh:2\r\n\r\nab",
         State::complete, 200, "", 2, 0},
        {"bytes after the reply are not part of it", "RTSP/1.0 200 OK\r\n\r\nRTSP/1.0 200 OK",
         State::complete, 200, "", 0, 19},
        {"content length absent leaves the rest outside", "RTSP/1.0 200 OK\r\n\r\nv=0",
         State::complete, 200, "", 0, 19},
        {"content length unreadable counts as none", "RTSP/1.0 200 OK\r\nContent-Length: x\r\n\r\n",
         State::complete, 200, "", 0, 0},
        {"content length at the limit waits for its body",
         "RTSP/1.0 200 OK\r\nContent-Length: 65536\r\n\r\n", State::incomplete, 0, "", 65536, 0},
        {"content length beyond the limit", "RTSP/1.0 200 OK\r\nContent-Length: 65537\r\n\r\n",
         State::bad, 0, "", 0, 0},
        {"content length huge", "RTSP/1.0 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n",
         State::bad, 0, "", 0, 0},
        {"content length negative", "RTSP/1.0 200 OK\r\nContent-Length: -1\r\n\r\n", State::bad, 0,
         "", 0, 0},
        {"body truncated", "RTSP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nv=0", State::incomplete, 0,
         "", 10, 0},
        {"head truncated", "RTSP/1.0 200 OK\r\nCSeq", State::incomplete, 0, "", 0, 0},
        {"too short to tell", "RTS", State::incomplete, 0, "", 0, 0},
        {"nothing yet", "", State::incomplete, 0, "", 0, 0},
        {"challenges kept one per line, duplicates too",
         "RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"a\", nonce=\"n\"\r\n"
         "www-authenticate:Basic realm=\"a\"\r\nWWW-Authenticate: Basic realm=\"a\"\r\n\r\n",
         State::complete, 401,
         "Digest realm=\"a\", nonce=\"n\"\nBasic realm=\"a\"\nBasic realm=\"a\"\n", 0, 0},
        {"folded header keeps only its first line",
         "RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"a\",\r\n "
         "nonce=\"n\"\r\n\r\n",
         State::complete, 401, "Digest realm=\"a\",\n", 0, 0},
        {"status line missing", "CSeq: 1\r\n\r\n", State::bad, 0, "", 0, 0},
        {"empty head", "\r\n\r\n", State::bad, 0, "", 0, 0},
        {"not rtsp", "HTTP/1.1 200 OK\r\n\r\n", State::bad, 0, "", 0, 0},
        {"status line without a code", "RTSP/1.0\r\n\r\n", State::bad, 0, "", 0, 0},
        {"status code not a number", "RTSP/1.0 OK\r\n\r\n", State::bad, 0, "", 0, 0},
        {"status code too small", "RTSP/1.0 99 Odd\r\n\r\n", State::bad, 0, "", 0, 0},
        {"status code too large", "RTSP/1.0 1000 Odd\r\n\r\n", State::bad, 0, "", 0, 0},
        {"bare line feeds never end the head", "RTSP/1.0 200 OK\nCSeq: 1\n\n", State::incomplete, 0,
         "", 0, 0},
        {"head without an end beyond the limit", longHead, State::bad, 0, "", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const kwnet::RtspReplyParse r = kwnet::parseRtspReply(c.bytes);
        EXPECT_EQ(r.state, c.state);
        if (c.state == State::bad) {
            continue;
        }
        EXPECT_EQ(r.bodyLength, c.bodyLength);
        if (c.state == State::complete) {
            EXPECT_EQ(r.reply.status, c.status);
            EXPECT_EQ(r.reply.authenticate, c.authenticate);
            EXPECT_EQ(r.length, c.length ? c.length : c.bytes.size());
        }
    }
}

TEST(KwnetAviLayout, refuses_a_header_whose_stamp_area_is_not_junk) {
    // RIFF AVI, LIST hdrl { avih, LIST strl { strh } }, LIST movi running to 2048 bytes.
    std::string b = "RIFF";
    auto put32 = [&b](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
        }
    };
    put32(2040);
    b += "AVI LIST";
    put32(4 + 8 + 56 + 12 + 8 + 56);
    b += "hdrlavih";
    put32(56);
    b += std::string(56, '\0');
    b += "LIST";
    put32(4 + 8 + 56);
    b += "strlstrh";
    put32(56);
    b += std::string(56, '\0');
    b += "LIST";
    put32(static_cast<std::uint32_t>(2048 - b.size() - 4));
    b += "movi";
    b.resize(2048, '\0');
    const auto layout = kwnet::parseAviHeader(b);
    ASSERT_TRUE(layout.has_value());
    EXPECT_FALSE(layout->stampInJunk);
    EXPECT_FALSE(kwnet::stampAreaClear(b, *layout));
    EXPECT_FALSE(kwnet::parseAviHeader("RIFF\x10\0\0\0WAVE").has_value());
    EXPECT_FALSE(kwnet::parseAviHeader(b.substr(0, 40)).has_value());
}

std::string crashIndexHeader(std::uint32_t entriesInUse) {
    return testsupport::withCrashIndex(std::string(4096, 'm'), entriesInUse);
}

TEST(KwnetAviLayout, a_stamp_goes_into_junk_or_the_spare_tail_of_a_crash_index_only) {
    const std::string finished = testsupport::withRecordingHeader(std::string(4096, 'm'));
    // The entries end at 196 + 16 n; the stamp area begins at 1888.
    constexpr std::uint32_t kMostEntriesBelowStamp = (1888 - 196) / 16;
    std::string stamped = crashIndexHeader(3);
    stamped.replace(kStampOffset, kStampSize, std::string(kStampSize, 'a'));
    std::string subIndex = crashIndexHeader(3);
    subIndex[172 + 3] = 1;  // bIndexType: an index of chunks, whose entries are 8 bytes
    std::string wideEntries = crashIndexHeader(3);
    wideEntries[172] = 6;
    std::string inFormat = finished;
    std::memcpy(inFormat.data() + 164, "strf", 4);
    const struct {
        const char* name;
        std::string bytes;
        bool stampable;
    } cases[] = {
        {"finished, or cut before its first index entry: the stamp area in JUNK", finished, true},
        {"cut by a crash, three index entries", crashIndexHeader(3), true},
        {"cut by a crash, entries up to the stamp area", crashIndexHeader(kMostEntriesBelowStamp),
         true},
        {"entries in use reaching into the stamp area",
         crashIndexHeader(kMostEntriesBelowStamp + 1), false},
        {"entries in use beyond the chunk", crashIndexHeader(0xFFFFFFFFu), false},
        {"a stamp-sized text in the spare tail", stamped, false},
        {"an index of chunks", subIndex, false},
        {"entries of another size", wideEntries, false},
        {"the stamp area in stream format data", inFormat, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kwnet::stampableRecording(c.bytes), c.stampable);
    }
}

// Recordings of made-up H.264 packets: the muxer copies bytes and never looks inside them.
class KwnetAviRecording : public ::testing::Test {
protected:
    static constexpr int kFps = 25;
    static constexpr int kTicksPerFrame = 3600;  // at 1/90000, as RTP gives
    static constexpr int kKeyInterval = 25;

    KwnetAviRecording() : params_(avcodec_parameters_alloc()), packet_(av_packet_alloc()) {
        params_->codec_type = AVMEDIA_TYPE_VIDEO;
        params_->codec_id = AV_CODEC_ID_H264;
        params_->width = 320;
        params_->height = 240;
        av_new_packet(packet_, 1200);
        // The muxer checks for an Annex B start code, as RTSP delivers H.264; the slice is the
        // first of its picture (first_mb_in_slice 0).
        const std::uint8_t startCode[] = {0, 0, 0, 1, 0x65, 0x88};
        std::copy(std::begin(startCode), std::end(startCode), packet_->data);
    }
    ~KwnetAviRecording() override {
        av_packet_free(&packet_);
        avcodec_parameters_free(&params_);
    }

    std::unique_ptr<AviRecording> create(const fs::path& file) {
        AviRecording::Error error;
        std::string why;
        auto r = AviRecording::create(file.string(), *params_, kFps, 1, error, why);
        start_ = AviRecording::Clock::now();
        return r;
    }

    // Writes frames [first, first + count) of a stream whose timestamps start at base.
    void feed(AviRecording& r, int first, int count, std::int64_t base,
              AviRecording::Clock::duration wallOffset = {}) {
        for (int i = first; i < first + count; ++i) {
            packet_->pts = packet_->dts = base + static_cast<std::int64_t>(i) * kTicksPerFrame;
            packet_->flags = i % kKeyInterval == 0 ? AV_PKT_FLAG_KEY : 0;
            packet_->size = 1000 + i % 7;
            ASSERT_TRUE(r.write(*packet_, 1, 90000, start_ + wallOffset + i * 40ms));
        }
    }

    testsupport::TempDir dir_;
    AVCodecParameters* params_;
    AVPacket* packet_;
    AviRecording::Clock::time_point start_;
};

TEST_F(KwnetAviRecording, finished_file_indexes_every_frame_and_keeps_junk_at_the_stamp_area) {
    const fs::path file = dir_.path() / "a.avi";
    auto r = create(file);
    ASSERT_TRUE(r);
    feed(*r, 22, 3, 0);  // before the first key frame: skipped
    EXPECT_EQ(r->framesWritten(), 0);
    feed(*r, 25, 250, 0);
    EXPECT_EQ(r->framesWritten(), 250);
    ASSERT_TRUE(r->finish());

    const std::string b = readAll(file);
    const auto layout = kwnet::parseAviHeader(b);
    ASSERT_TRUE(layout.has_value());
    EXPECT_TRUE(kwnet::stampAreaClear(b, *layout));
    EXPECT_EQ(b.substr(static_cast<std::size_t>(layout->indxChunk), 4), "JUNK");
    EXPECT_EQ(le32(b, layout->avihData + 16), 250u);
    EXPECT_EQ(le32(b, layout->strhData + 32), 250u);
    EXPECT_EQ(le32(b, 4) + 8, b.size());
    const std::size_t idx1 = b.rfind("idx1");
    ASSERT_NE(idx1, std::string::npos);
    EXPECT_EQ(le32(b, static_cast<std::int64_t>(idx1) + 4), 250u * 16);
}

TEST_F(KwnetAviRecording, header_and_crash_index_stay_current_while_recording) {
    const fs::path file = dir_.path() / "b.avi";
    auto r = create(file);
    ASSERT_TRUE(r);
    feed(*r, 0, 250, 0);  // ten seconds

    // What a crash now would leave: the file as it is on disk.
    const std::string b = readAll(file);
    const auto layout = kwnet::parseAviHeader(b);
    ASSERT_TRUE(layout.has_value());
    const std::uint32_t frames = le32(b, layout->avihData + 16);
    EXPECT_GE(frames, 200u);
    EXPECT_LE(frames, 250u);
    EXPECT_EQ(le32(b, layout->strhData + 32), frames);
    EXPECT_LE(le32(b, 4) + 8, b.size());
    EXPECT_LE(le32(b, layout->moviList + 4) + layout->moviList + 8, b.size());
    // The super index sits where the muxer reserved it and points at index chunks.
    const std::int64_t indx = layout->indxChunk;
    ASSERT_EQ(b.substr(static_cast<std::size_t>(indx), 4), "indx");
    const std::uint32_t entries = le32(b, indx + 8 + 4);
    EXPECT_GE(entries, 2u);
    std::uint32_t indexed = 0;
    for (std::uint32_t j = 0; j < entries; ++j) {
        const std::int64_t entry = indx + 8 + 24 + 16 * j;
        const std::uint32_t at = le32(b, entry);
        EXPECT_EQ(b.substr(at, 4), "ix00");
        indexed += le32(b, entry + 12);
    }
    EXPECT_GT(indexed, 150u);
    EXPECT_LE(indexed, frames);
    EXPECT_EQ(b.substr(kwnet::kStampOffset, kwnet::kStampSize),
              std::string(kwnet::kStampSize, '\0'));
    // A crash now leaves a recording whose stamp can be written, past the entries in use.
    EXPECT_TRUE(layout->stampInSpareIndex);
    EXPECT_TRUE(kwnet::stampableRecording(b));

    ASSERT_TRUE(r->finish());
    const std::string done = readAll(file);
    EXPECT_EQ(done.substr(static_cast<std::size_t>(indx), 4), "JUNK");
    EXPECT_TRUE(kwnet::stampAreaClear(done, *kwnet::parseAviHeader(done)));
}

TEST_F(KwnetAviRecording, timeline_goes_on_after_a_reopen_by_the_time_that_passed) {
    auto r = create(dir_.path() / "c.avi");
    ASSERT_TRUE(r);
    feed(*r, 0, 25, 0);  // frames 0-24, the last at 0.96 s
    r->discontinuity();
    // The new session's clock starts anywhere; its first key frame comes 3 s after the last.
    feed(*r, 24, 1, 777777, 40ms);  // not a key frame: skipped
    EXPECT_EQ(r->framesWritten(), 25);
    feed(*r, 25, 25, 555555 - 25 * kTicksPerFrame, 3s - 40ms);
    // Frame 24 is at 0.96 s, the reopened stream's first at 3.96 s: 75 slots on.
    EXPECT_EQ(r->framesWritten(), 25 + 75 + 24);
}

TEST_F(KwnetAviRecording, gap_after_a_reopen_stays_when_the_first_frames_lack_timestamps) {
    auto r = create(dir_.path() / "g.avi");
    ASSERT_TRUE(r);
    feed(*r, 0, 25, 0);  // frames 0-24, the last at 0.96 s
    r->discontinuity();
    // The reopened stream's first key frame comes 10 s after the last frame, without timestamps,
    // and its next frame 40 ms later with them.
    packet_->pts = packet_->dts = AV_NOPTS_VALUE;
    packet_->flags = AV_PKT_FLAG_KEY;
    ASSERT_TRUE(r->write(*packet_, 1, 90000, start_ + 24 * 40ms + 10s));
    EXPECT_EQ(r->framesWritten(), 25 + 250);
    packet_->pts = packet_->dts = 123456;
    packet_->flags = 0;
    ASSERT_TRUE(r->write(*packet_, 1, 90000, start_ + 24 * 40ms + 10s + 40ms));
    EXPECT_EQ(r->framesWritten(), 25 + 250 + 1);
}

TEST_F(KwnetAviRecording, each_frame_gets_a_slot_and_clock_jumps_add_no_gap) {
    auto r = create(dir_.path() / "d.avi");
    ASSERT_TRUE(r);
    feed(*r, 0, 10, 0);
    EXPECT_EQ(r->framesWritten(), 10);
    feed(*r, 9, 1, 0, 40ms);  // the same timestamp again
    EXPECT_EQ(r->framesWritten(), 11);
    feed(*r, 11, 1, 90000LL * 3600);  // an hour ahead within the session
    EXPECT_EQ(r->framesWritten(), 12);
}

// A camera's stream as the depacketizer may hand it over, fed as the channel's thread does.
struct CameraPackets {
    const char* name;
    int seconds;
    int fpsBefore;          // the frame rate the stream opened with
    int fpsAfter;           // from the middle of the stream on
    bool paramSetsApart;    // delimiter, SPS, PPS and SEI in packets of their own
    bool keyFramesUntimed;  // key frames come without timestamps, later than their time
    // Slices per picture: a key frame comes as [9 7 8 7 8 5] and [7 8 5] for each further slice,
    // a picture between key frames as one packet, as FFmpeg hands them over.
    int slices = 1;
};

TEST_F(KwnetAviRecording, file_holds_one_frame_per_picture_on_the_cameras_timeline) {
    const CameraPackets cases[] = {
        {"plain", 20, 25, 25, false, false},
        {"parameter sets apart", 20, 25, 25, true, false},
        {"untimed late key frames", 20, 25, 25, false, true},
        {"12 then 25 fps", 20, 12, 25, false, false},
        {"25 then 12 fps", 20, 25, 12, true, false},
        {"four slices, parameter sets before each key frame slice", 20, 25, 25, false, false, 4},
        {"four slices, 12 then 25 fps", 20, 12, 25, false, false, 4},
    };
    const std::uint8_t aud[] = {0, 0, 0, 1, 0x09, 0xF0};
    const std::uint8_t sps[] = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E};
    const std::uint8_t pps[] = {0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80};
    const std::uint8_t sei[] = {0, 0, 0, 1, 0x06, 0x05, 0x01, 0x00, 0x80};
    for (const CameraPackets& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir_.path() / (std::string(c.name) + ".avi");
        AviRecording::Error error;
        std::string why;
        auto r = AviRecording::create(file.string(), *params_, c.fpsBefore, 1, error, why);
        ASSERT_TRUE(r) << why;
        AVPacket* unit = av_packet_alloc();
        // Fed as the channel's thread does: packets join into pictures, pictures go to the file.
        FrameAssembler assembler(AV_CODEC_ID_H264);
        auto put = [&](const AVPacket& p, AviRecording::Clock::time_point at) {
            FrameAssembler::Frame f = assembler.push(p, at);
            return !f || r->write(*f.packet, 1, 90000, f.arrived);
        };
        std::int64_t ts = 0;
        long pictures = 0;
        auto wall = start_;
        const int frames1 = c.seconds / 2 * c.fpsBefore;
        const int frames2 = c.seconds / 2 * c.fpsAfter;
        for (int i = 0; i < frames1 + frames2; ++i) {
            const int fps = i < frames1 ? c.fpsBefore : c.fpsAfter;
            const bool key = i % fps == 0;
            if (key && c.paramSetsApart) {
                for (const auto* u : {aud, sps, pps, sei}) {
                    const std::size_t n = u == aud   ? sizeof aud
                                          : u == sei ? sizeof sei
                                                     : sizeof sps;
                    av_new_packet(unit, static_cast<int>(n));
                    std::copy(u, u + n, unit->data);
                    unit->pts = unit->dts = ts;
                    unit->flags = u == sps ? AV_PKT_FLAG_KEY : 0;
                    ASSERT_TRUE(put(*unit, wall));
                    av_packet_unref(unit);
                }
            }
            if (key && c.slices > 1) {
                for (int slice = 0; slice < c.slices; ++slice) {
                    std::vector<std::uint8_t> bytes;
                    if (slice == 0) bytes.insert(bytes.end(), std::begin(aud), std::end(aud));
                    for (int copy = 0; copy < (slice == 0 ? 2 : 1); ++copy) {
                        bytes.insert(bytes.end(), std::begin(sps), std::end(sps));
                        bytes.insert(bytes.end(), std::begin(pps), std::end(pps));
                    }
                    // An IDR slice; only the first starts at macroblock 0.
                    const std::uint8_t idr[] = {
                        0, 0, 0, 1, 0x65, static_cast<std::uint8_t>(slice == 0 ? 0x88 : 0x2C)};
                    bytes.insert(bytes.end(), std::begin(idr), std::end(idr));
                    bytes.resize(bytes.size() + 900, 0x11);
                    av_new_packet(unit, static_cast<int>(bytes.size()));
                    std::copy(bytes.begin(), bytes.end(), unit->data);
                    unit->pts = unit->dts = ts;
                    unit->flags = AV_PKT_FLAG_KEY;
                    ASSERT_TRUE(put(*unit, wall));
                    av_packet_unref(unit);
                }
                ++pictures;
                ts += 90000 / fps;
                wall += std::chrono::microseconds(1'000'000 / fps);
                continue;
            }
            packet_->data[4] = key ? 0x65 : 0x41;
            packet_->pts = packet_->dts = key && c.keyFramesUntimed ? AV_NOPTS_VALUE : ts;
            packet_->flags = key ? AV_PKT_FLAG_KEY : 0;
            // An untimed key frame comes late, and the frames after it catch up.
            ASSERT_TRUE(put(*packet_, key && c.keyFramesUntimed ? wall + 200ms : wall));
            ++pictures;
            ts += 90000 / fps;
            wall += std::chrono::microseconds(1'000'000 / fps);
        }
        av_packet_free(&unit);
        if (FrameAssembler::Frame f = assembler.flush()) {
            ASSERT_TRUE(r->write(*f.packet, 1, 90000, f.arrived));
        }
        ASSERT_TRUE(r->finish());
        const std::string b = readAll(file);
        const auto layout = kwnet::parseAviHeader(b);
        ASSERT_TRUE(layout.has_value());
        // The stream header's rate and length give the file's duration.
        const double scale = le32(b, layout->strhData + 20);
        const double rate = le32(b, layout->strhData + 24);
        const double length = le32(b, layout->strhData + 32);
        const double duration = length * scale / rate;
        EXPECT_NEAR(duration, c.seconds, c.seconds * 0.01);
        // Every picture is one chunk of its own: idx1 holds one entry per chunk, empty ones of
        // a slow stream's ticks included, and as many with data as there were pictures.
        const std::size_t idx1 = b.rfind("idx1");
        ASSERT_NE(idx1, std::string::npos);
        const std::uint32_t entries = le32(b, static_cast<std::int64_t>(idx1) + 4) / 16;
        long withData = 0;
        for (std::uint32_t j = 0; j < entries; ++j) {
            withData += le32(b, static_cast<std::int64_t>(idx1) + 8 + 16 * j + 12) > 0 ? 1 : 0;
        }
        EXPECT_EQ(withData, pictures);
    }
}

// A camera whose clock stands still still gets a frame per picture; the slices of one picture
// are one frame whatever comes between them, and the frame carries the picture's own time and
// key flag, never those of the units before it.
TEST(KwnetFrameAssembler, joins_the_slices_of_a_picture_and_nothing_else) {
    const std::uint8_t first[] = {0, 0, 0, 1, 0x41, 0x9A, 1, 2};   // first_mb_in_slice 0
    const std::uint8_t second[] = {0, 0, 0, 1, 0x41, 0x2C, 3, 4};  // a later slice
    const std::uint8_t sps[] = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E};
    constexpr std::int64_t kUntimed = AV_NOPTS_VALUE;
    struct Unit {
        const std::uint8_t* data;
        int size;
        std::int64_t ts;
        bool key = false;
    };
    struct Out {
        int size;
        std::int64_t ts;
        bool key;
    };
    const struct {
        const char* name;
        std::vector<Unit> units;
        std::vector<Out> frames;  // the last one flushed
    } cases[] = {
        {"one packet per picture",
         {{first, 8, 0, true}, {first, 8, 3600}},
         {{8, 0, true}, {8, 3600, false}}},
        {"slices with the same time",
         {{first, 8, 0}, {second, 8, 0}, {first, 8, 3600}},
         {{16, 0, false}, {8, 3600, false}}},
        {"parameter sets between slices",
         {{first, 8, 0, true}, {sps, 8, 0, true}, {second, 8, 0, true}},
         {{24, 0, true}}},
        {"a later slice at another time",
         {{first, 8, 0}, {second, 8, 3600}},
         {{8, 0, false}, {8, 3600, false}}},
        {"a new picture at the same time",
         {{first, 8, 0}, {first, 8, 0}},
         {{8, 0, false}, {8, 0, false}}},
        {"parameter sets go with the next picture, which keeps its time",
         {{sps, 8, 0, true}, {first, 8, 3600, true}},
         {{16, 3600, true}}},
        {"parameter sets of the next picture",
         {{first, 8, 0}, {sps, 8, 3600, true}, {first, 8, 3600, true}},
         {{8, 0, false}, {16, 3600, true}}},
        // The first packet of a session: FFmpeg gives the picture's first slice no time.
        {"an untimed first slice takes the time of the picture's other slices",
         {{first, 8, kUntimed, true}, {second, 8, 0, true}, {second, 8, 0, true}, {first, 8, 3600}},
         {{24, 0, true}, {8, 3600, false}}},
        {"an untimed later slice joins its picture",
         {{first, 8, 0, true}, {second, 8, kUntimed, true}, {first, 8, 3600}},
         {{16, 0, true}, {8, 3600, false}}},
        {"an untimed picture stays apart from the next picture",
         {{first, 8, kUntimed}, {first, 8, 3600}},
         {{8, kUntimed, false}, {8, 3600, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrameAssembler assembler(AV_CODEC_ID_H264);
        std::vector<Out> frames;
        const auto note = [&](const FrameAssembler::Frame& f) {
            EXPECT_EQ(f.packet->pts, f.packet->dts);
            frames.push_back(
                {f.packet->size, f.packet->dts, (f.packet->flags & AV_PKT_FLAG_KEY) != 0});
        };
        AVPacket* p = av_packet_alloc();
        for (const Unit& u : c.units) {
            av_new_packet(p, u.size);
            std::copy(u.data, u.data + u.size, p->data);
            p->pts = p->dts = u.ts;
            p->flags = u.key ? AV_PKT_FLAG_KEY : 0;
            if (FrameAssembler::Frame f = assembler.push(*p, FrameAssembler::Clock::now())) {
                note(f);
            }
            av_packet_unref(p);
        }
        if (FrameAssembler::Frame f = assembler.flush()) {
            note(f);
        }
        av_packet_free(&p);
        EXPECT_EQ(frames.size(), c.frames.size());
        for (std::size_t i = 0; i < std::min(frames.size(), c.frames.size()); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(frames[i].size, c.frames[i].size);
            EXPECT_EQ(frames[i].ts, c.frames[i].ts);
            EXPECT_EQ(frames[i].key, c.frames[i].key);
        }
    }
}

TEST(KwnetRepeatFilter, says_a_repeated_line_once_then_now_and_then_with_a_count) {
    kwnet::RepeatFilter filter;
    const auto t0 = kwnet::RepeatFilter::Clock::now();
    const std::string busy =
        "127.0.0.5: login failed: the device is busy (503 Service Unavailable)";
    EXPECT_EQ(filter.pass(busy, t0), busy);
    int said = 0;
    for (int s = 1; s < 600; ++s) {
        said += filter.pass(busy, t0 + std::chrono::seconds(s)) ? 1 : 0;
    }
    EXPECT_EQ(said, 0);
    // Another reason is said at once.
    const std::string gone = "127.0.0.5: login failed: no answer";
    EXPECT_EQ(filter.pass(gone, t0 + 600s), gone);
    // While it lasts, now and then, with the count of the lines not said.
    const auto again = filter.pass(busy, t0 + kwnet::kRepeatInterval);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->rfind(busy, 0), 0u);
    EXPECT_NE(again->find("599 more times"), std::string::npos) << *again;
}

// Faults that last, each repeating its line once a second, beside lines that come once (a camera
// added, a file started): the table holds fewer lines than come, and must still say each lasting
// fault once per kRepeatInterval.
TEST(KwnetRepeatFilter, keeps_the_lines_of_lasting_faults_when_more_lines_come_than_it_holds) {
    struct Case {
        const char* name;
        std::size_t capacity;
        int lasting;  // lines repeated every second
        int oneOff;   // new lines a second, each said once
        int seconds;
        long expected;  // lines said
    };
    const Case cases[] = {
        {"a stream of new lines beside faults that last", 8, 4, 1, 300, 4 + 300},
        {"as many lasting faults as the table holds", 8, 8, 0, 300, 8},
        {"several new lines a second", 16, 4, 10, 120, 4 + 1200},
        {"the lasting ones said again with a count after the interval", 8, 4, 1, 601, 8 + 601},
        {"300 devices that do not answer, three minutes", kwnet::repeatLinesFor(300), 300, 0, 180,
         300},
        {"4096 devices, the most the library takes", kwnet::repeatLinesFor(4096), 4096, 0, 3, 4096},
        {"one device, the table's least size", kwnet::repeatLinesFor(1), 200, 2, 60, 200 + 120},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kwnet::RepeatFilter filter(c.capacity);
        const auto t0 = kwnet::RepeatFilter::Clock::now();
        long said = 0;
        int next = 0;
        std::size_t largest = 0;
        for (int s = 0; s < c.seconds; ++s) {
            const auto now = t0 + std::chrono::seconds(s);
            auto pass = [&](const std::string& line) { said += filter.pass(line, now) ? 1 : 0; };
            for (int i = 0; i < c.lasting; ++i) {
                pass("127.0.0." + std::to_string(i) + ": login failed: no answer");
            }
            for (int i = 0; i < c.oneOff; ++i) {
                pass("127.1.0.1: recording to file " + std::to_string(next++));
            }
            largest = std::max(largest, filter.size());
        }
        EXPECT_EQ(said, c.expected);
        EXPECT_LE(largest, c.capacity);
    }
}

TEST(KwnetRepeatFilter, table_grows_with_the_devices_loaded_within_its_bound) {
    EXPECT_EQ(kwnet::repeatLinesFor(0), kwnet::kMinRepeatLines);
    EXPECT_GE(kwnet::repeatLinesFor(300), 300 * 2u);
    EXPECT_EQ(kwnet::repeatLinesFor(1'000'000), kwnet::kMaxRepeatLines);
    // A table made smaller forgets the lines seen least recently.
    kwnet::RepeatFilter filter(4);
    const auto t0 = kwnet::RepeatFilter::Clock::now();
    for (const char* line : {"a: 1", "b: 1", "c: 1", "d: 1"}) {
        filter.pass(line, t0);
    }
    EXPECT_FALSE(filter.pass("a: 1", t0 + 1s));
    filter.setCapacity(1);
    EXPECT_EQ(filter.size(), 1u);
    EXPECT_FALSE(filter.pass("a: 1", t0 + 2s));
    EXPECT_TRUE(filter.pass("d: 1", t0 + 2s));
}

// A session's pictures, by the second: when the line on a key frame that does not come is said.
TEST(KwnetKeyFrameWait, says_once_when_a_streams_key_frame_is_long_in_coming) {
    enum Kind { open, picture, key };
    struct Event {
        int second;
        Kind kind;
    };
    struct Case {
        const char* name;
        std::vector<Event> events;  // a picture every second between them, unless "none"
        bool pictures;
        std::vector<int> saidAt;  // seconds
        const char* reason;
    };
    const Case cases[] = {
        {"pictures without a key frame",
         {{0, open}, {200, picture}},
         true,
         {60},
         "61 pictures came"},
        {"a key frame within the limit", {{0, open}, {59, key}, {200, picture}}, true, {}, ""},
        {"the wait goes on across a reopen",
         {{0, open}, {25, open}, {200, picture}},
         true,
         {60},
         "no key frame 60 s"},
        {"a reopen after a key frame waits anew",
         {{0, open}, {10, key}, {20, open}, {200, picture}},
         true,
         {80},
         "no key frame 60 s"},
        {"sessions without a picture",
         {{0, open}, {6, open}, {12, open}, {54, open}, {60, open}, {66, open}},
         false,
         {60},
         "no picture came"},
        {"a second wait is told again",
         {{0, open}, {70, key}, {71, open}, {200, picture}},
         true,
         {60, 131},
         "none of them a key frame"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kwnet::KeyFrameWait wait;
        const auto t0 = kwnet::KeyFrameWait::Clock::now();
        std::vector<int> saidAt;
        std::string reasons;
        auto note = [&](int s, const std::optional<std::string>& line) {
            if (line) {
                saidAt.push_back(s);
                reasons += *line + "\n";
            }
        };
        std::size_t e = 0;
        const int end = c.events.back().second;
        for (int s = 0; s <= end; ++s) {
            const auto now = t0 + std::chrono::seconds(s);
            bool keyNow = false;
            for (; e < c.events.size() && c.events[e].second == s; ++e) {
                if (c.events[e].kind == open) {
                    note(s, wait.opened(now));
                } else if (c.events[e].kind == key) {
                    keyNow = true;
                }
            }
            if (c.pictures || keyNow) {
                note(s, wait.picture(keyNow, now));
            }
        }
        EXPECT_EQ(saidAt, c.saidAt) << reasons;
        EXPECT_NE(reasons.find(c.reason), std::string::npos) << reasons;
    }
}

TEST(KwnetAviCodec, h265_gets_its_code_and_a_codec_avi_cannot_hold_is_refused_without_a_file) {
    EXPECT_EQ(kwnet::aviCodecTag(AV_CODEC_ID_H264), MKTAG('H', '2', '6', '4'));
    EXPECT_EQ(kwnet::aviCodecTag(AV_CODEC_ID_HEVC), MKTAG('H', 'E', 'V', 'C'));
    EXPECT_EQ(kwnet::aviCodecTag(AV_CODEC_ID_MJPEG), MKTAG('M', 'J', 'P', 'G'));
    EXPECT_EQ(kwnet::aviCodecTag(AV_CODEC_ID_PCM_ALAW), 0u);  // audio is not recorded
    EXPECT_EQ(kwnet::aviCodecTag(AV_CODEC_ID_NONE), 0u);

    testsupport::TempDir dir;
    AVCodecParameters* params = avcodec_parameters_alloc();
    params->codec_type = AVMEDIA_TYPE_VIDEO;
    params->codec_id = AV_CODEC_ID_NONE;
    params->width = 320;
    params->height = 240;
    AviRecording::Error error = AviRecording::Error::none;
    std::string why;
    const fs::path file = dir.path() / "refused.avi";
    EXPECT_FALSE(AviRecording::create(file.string(), *params, 25, 1, error, why));
    EXPECT_EQ(error, AviRecording::Error::format);
    EXPECT_FALSE(fs::exists(file));
    avcodec_parameters_free(&params);
}

TEST_F(KwnetAviRecording, a_file_that_never_got_a_frame_is_removed_at_its_close) {
    const fs::path empty = dir_.path() / "empty.avi";
    auto r = create(empty);
    ASSERT_TRUE(r);
    EXPECT_TRUE(fs::exists(empty));  // the name is taken from the start
    feed(*r, 1, 3, 0);               // no key frame yet: nothing written
    EXPECT_TRUE(r->finish());
    EXPECT_FALSE(fs::exists(empty));

    const fs::path one = dir_.path() / "one.avi";
    r = create(one);
    ASSERT_TRUE(r);
    feed(*r, 0, 1, 0);
    EXPECT_TRUE(r->finish());
    EXPECT_TRUE(fs::exists(one));
}

TEST_F(KwnetAviRecording, never_replaces_an_existing_file) {
    const fs::path file = dir_.path() / "e.avi";
    std::ofstream(file) << "keep me";
    AviRecording::Error error = AviRecording::Error::none;
    std::string why;
    EXPECT_FALSE(AviRecording::create(file.string(), *params_, kFps, 1, error, why));
    EXPECT_EQ(error, AviRecording::Error::file);
    EXPECT_EQ(readAll(file), "keep me");
}

}  // namespace
