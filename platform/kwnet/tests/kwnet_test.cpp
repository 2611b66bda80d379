#include "platform/kwnet/kwnet.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/fs/fs.h"
#include "platform/kwnet/avi_layout.h"
#include "platform/kwnet/tests/test_support.h"
#include "platform/net/socket.h"
#include "platform/paths/paths.h"
#include "tools/testsupport/loopback.h"
#include "tools/testsupport/temp_dir.h"
#include "tools/testsupport/wait.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kwnet::test::framesInHeader;
using kwnet::test::TestCam;
using testsupport::eventually;

constexpr char kLoopback[] = "127.0.0.1";
constexpr char kUser[] = "admin";
constexpr char kPassword[] = "secret";
// Waits for conditions that hold within seconds on an idle machine; only a fault, or a machine
// far busier than any test run, makes a test wait this long.
constexpr auto kReadyLimit = 90s;
constexpr auto kLossLimit = 60s;
constexpr auto kPlayLimit = 90s;
constexpr int kFps = 25;
constexpr char kStamp[] = "0123456789abcdef0123456789abcdef";

// A logged-in handle, logged out and freed at the end.
class Session {
public:
    Session(int port, const char* user = kUser, const char* password = kPassword,
            const char* ip = kLoopback)
        : handle_(kw_net_initServerInfo(ip, port, user, password)) {}
    ~Session() {
        if (handle_) {
            kw_net_userLogout(handle_);
            kw_net_deinitServerInfo(handle_);
        }
    }
    KW_HANDLE get() const { return handle_; }

private:
    KW_HANDLE handle_;
};

// Logs in, asking again while the camera does not answer or says it is busy, as the device loop
// does: a camera on a busy machine may take longer than the log-in's bound to build its first
// stream, and answers 503 while a stream it is still building is asked for again.
int login(KW_HANDLE h) {
    int r = KW_NET_ERR_UNREACHABLE;
    eventually(
        [&] {
            r = kw_net_userLogin(h);
            return r != KW_NET_ERR_UNREACHABLE && r != KW_NET_ERR_BUSY;
        },
        kReadyLimit, 500ms);
    return r;
}

// Waits until the file being recorded holds at least this many frame slots.
bool waitForFrames(const fs::path& file, long frames) {
    return eventually([&] { return framesInHeader(file) >= frames; }, kReadyLimit);
}

// Opens and starts the channel, then starts recording once the stream's parameters are known.
int startRecording(KW_HANDLE h, int channel, const fs::path& file) {
    int r = kw_net_openChannelStream(h, channel, 1, 0, 0);
    if (r != KW_NET_OK) {
        return r;
    }
    r = kw_net_startChannelStream(h, channel, 1, 1);
    if (r != KW_NET_OK) {
        return r;
    }
    eventually(
        [&] {
            r = kw_net_startRecord(h, channel, file.c_str(), 1);
            return r != KW_NET_ERR_NOT_READY;
        },
        kReadyLimit);
    return r;
}

// The units of one picture in Annex B H.264 or H.265, as a file holds it.
struct PictureUnits {
    int slices = 0;
    bool startsPicture = false;  // its first slice is the first of a picture
    bool intra = false;          // its slices are IDR (H.264) or IRAP (H.265) slices
    bool parameterSets = false;  // it carries SPS and PPS
};

PictureUnits pictureUnits(const std::string& data, bool hevc) {
    PictureUnits u;
    bool sps = false;
    bool pps = false;
    for (std::size_t i = 0; i + 4 < data.size(); ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
        const auto header = static_cast<unsigned char>(data[i + 3]);
        const int type = hevc ? (header >> 1) & 0x3F : header & 0x1F;
        const std::size_t after = i + 3 + (hevc ? 2 : 1);
        const bool slice = hevc ? type <= 31 : type >= 1 && type <= 5;
        if (slice) {
            // first_mb_in_slice 0 (H.264) or first_slice_segment_in_pic_flag (H.265).
            if (u.slices++ == 0 && after < data.size()) {
                u.startsPicture = (static_cast<unsigned char>(data[after]) & 0x80) != 0;
            }
            u.intra = u.slices == 1 ? (hevc ? type >= 16 && type <= 23 : type == 5)
                                    : u.intra && (hevc ? type >= 16 && type <= 23 : type == 5);
        }
        sps = sps || type == (hevc ? 33 : 7);
        pps = pps || type == (hevc ? 34 : 8);
        i += 2;
    }
    u.parameterSets = sps && pps;
    return u;
}

// A file, or a session resumed inside it, begins with a whole key frame: every slice of the
// picture (as many as the file's other key frames hold), the first among them, and with the
// parameter sets when the camera sends them only in-band.
void expectWholeKeyFrame(const std::vector<kwnet::test::PacketData>& packets, std::size_t at,
                         bool hevc, bool inband) {
    ASSERT_LT(at, packets.size());
    int slicesPerKeyFrame = 0;
    for (const auto& p : packets) {
        if (p.key)
            slicesPerKeyFrame = std::max(slicesPerKeyFrame, pictureUnits(p.bytes, hevc).slices);
    }
    const PictureUnits u = pictureUnits(packets[at].bytes, hevc);
    EXPECT_TRUE(packets[at].key) << "packet " << at;
    EXPECT_TRUE(u.intra) << "packet " << at;
    EXPECT_TRUE(u.startsPicture) << "packet " << at;
    EXPECT_EQ(u.slices, slicesPerKeyFrame) << "packet " << at;
    EXPECT_TRUE(u.parameterSets || !inband) << "packet " << at;
}

class KwnetCamera : public ::testing::Test {
protected:
    void SetUp() override {
        // The library reads its templates and drive map from this suite, not from the machine's.
        ::setenv(platform::kSuiteDirEnv, suite_.str().c_str(), 1);
        fs::create_directories(suite_.path() / "config");
        records_ = suite_.path() / "records";
        fs::create_directories(records_);
    }
    // Points every device's clock service at this loopback port.
    void writeDeviceService(int port) {
        std::ofstream(suite_.path() / "config" / "kwnet.ini")
            << "[Default]\nDeviceService=http://{ip}:" << port << "/onvif/device_service\n";
    }

    testsupport::TempDir suite_;
    fs::path records_;
};

// A peer that gives every connection one fixed answer: by default HTTP's, as a web server on the
// device's port would.
class HttpPeer {
public:
    explicit HttpPeer(std::string reply = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n",
                      const std::string& address = kLoopback)
        : listener_(platform::listenTcp(address, 0)), reply_(std::move(reply)) {
        port_ = platform::localPort(listener_.get());
        thread_ = std::thread([this] {
            while (!stop_) {
                if (!platform::waitReadable(listener_.get(), 100ms)) {
                    continue;
                }
                platform::UniqueFd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                if (c) {
                    ++accepted_;
                    platform::sendAll(c.get(), reply_.data(), reply_.size(), 1000ms);
                    std::this_thread::sleep_for(50ms);
                }
            }
        });
    }
    ~HttpPeer() {
        stop_ = true;
        thread_.join();
    }
    int port() const { return port_; }
    int accepted() const { return accepted_; }

private:
    platform::UniqueFd listener_;
    std::string reply_;
    std::atomic<int> accepted_{0};
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(KwnetCamera, login_reports_each_kind_of_failure_distinctly) {
    TestCam digest;
    TestCam basic(TestCam::Options{1, "admin", "p:a@s%s/w", "basic", {}});
    ASSERT_TRUE(digest.ready() && basic.ready());
    kwnet::test::ClosedPort closed;
    HttpPeer http;
    // A camera still starting.
    HttpPeer busy("RTSP/1.0 503 Service Unavailable\r\nCSeq: 1\r\nContent-Length: 0\r\n\r\n");
    struct Case {
        const char* name;
        int port;
        const char* user;
        const char* password;
        int expected;
    };
    const Case cases[] = {
        {"digest, right credentials", digest.port(), kUser, kPassword, KW_NET_OK},
        {"digest, wrong password", digest.port(), kUser, "wrong", KW_NET_ERR_AUTH},
        {"digest, no credentials", digest.port(), "", "", KW_NET_ERR_AUTH},
        {"basic, password with : @ % /", basic.port(), kUser, "p:a@s%s/w", KW_NET_OK},
        {"basic, wrong password", basic.port(), kUser, "p:a@s%s", KW_NET_ERR_AUTH},
        {"port closed", closed.port(), kUser, kPassword, KW_NET_ERR_UNREACHABLE},
        {"not an RTSP device", http.port(), kUser, kPassword, KW_NET_ERR_NOT_RTSP},
        {"busy while it starts (503)", busy.port(), kUser, kPassword, KW_NET_ERR_BUSY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session s(c.port, c.user, c.password);
        ASSERT_NE(s.get(), 0u);
        const bool once = c.expected == KW_NET_ERR_UNREACHABLE || c.expected == KW_NET_ERR_BUSY;
        const int r = once ? kw_net_userLogin(s.get()) : login(s.get());
        EXPECT_EQ(r, c.expected);
        // The device loop relies on a handle that is not logged in having no heartbeat.
        EXPECT_EQ(kw_net_getHeartbeatStatus(s.get()) != 0, c.expected == KW_NET_OK);
    }
}

TEST_F(KwnetCamera, password_with_colon_and_at_reaches_the_stream) {
    TestCam cam(TestCam::Options{1, "admin", "p:a@s%s/w", "digest", {}});
    ASSERT_TRUE(cam.ready());
    Session s(cam.port(), "admin", "p:a@s%s/w");
    ASSERT_EQ(login(s.get()), KW_NET_OK);
    const fs::path file = records_ / "colon.avi";
    ASSERT_EQ(startRecording(s.get(), 0, file), KW_NET_OK);
    EXPECT_TRUE(waitForFrames(file, 1));
    kw_net_stopRecord(s.get(), 0);
    EXPECT_GT(kwnet::test::ffprobeDecodedFrames(file), 0);
}

// FFmpeg keeps at most 127 bytes of "user:password" from the stream URL: percent-encoded,
// 31 Cyrillic letters took 186 and the stream was refused for ever while the log-in passed.
TEST_F(KwnetCamera, long_non_latin_password_reaches_the_stream) {
    std::string cyrillic;
    for (int i = 0; i < 31; ++i) cyrillic += "Ж";
    ASSERT_EQ(cyrillic.size(), 62u);
    const struct {
        const char* auth;
        std::string password;
    } cases[] = {{"digest", cyrillic}, {"basic", cyrillic}, {"digest", "Пароль:с@%/знаками"}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.auth) + " " + c.password);
        TestCam cam(TestCam::Options{1, kUser, c.password, c.auth, {}});
        ASSERT_TRUE(cam.ready());
        Session s(cam.port(), kUser, c.password.c_str());
        ASSERT_NE(s.get(), 0u);
        ASSERT_EQ(login(s.get()), KW_NET_OK);
        const fs::path file = records_ / ("long" + std::to_string(n++) + ".avi");
        ASSERT_EQ(startRecording(s.get(), 0, file), KW_NET_OK);
        EXPECT_TRUE(waitForFrames(file, 1));
        kw_net_stopRecord(s.get(), 0);
    }
}

TEST_F(KwnetCamera, records_two_channels_into_files_that_play) {
    TestCam cam;
    ASSERT_TRUE(cam.ready());
    Session s(cam.port());
    ASSERT_EQ(login(s.get()), KW_NET_OK);
    const fs::path files[] = {records_ / "ch0.avi", records_ / "ch1.avi"};
    for (int ch : {0, 1}) {
        ASSERT_EQ(kw_net_openChannelStream(s.get(), ch, 1, 0, 0), KW_NET_OK);
        ASSERT_EQ(kw_net_startChannelStream(s.get(), ch, 1, 1), KW_NET_OK);
    }
    using Clock = std::chrono::steady_clock;
    Clock::time_point started[2];
    bool recording[2] = {false, false};
    ASSERT_TRUE(eventually(
        [&] {
            for (int ch : {0, 1}) {
                if (!recording[ch] && kw_net_startRecord(s.get(), ch, files[ch].c_str(), 1) == 0) {
                    recording[ch] = true;
                    started[ch] = Clock::now();
                }
            }
            return recording[0] && recording[1];
        },
        kReadyLimit));
    // Five seconds of each stream, as far as the files' headers tell.
    for (int ch : {0, 1}) {
        EXPECT_TRUE(waitForFrames(files[ch], 5 * kFps));
    }
    double seconds[2];
    long claimed[2];
    for (int ch : {0, 1}) {
        claimed[ch] = framesInHeader(files[ch]);
        EXPECT_NE(kw_net_getChannelStatus(s.get(), ch), 0);
        // The oldest-day deletion and the stamp service leave a file being written alone.
        EXPECT_TRUE(platform::isFileLocked(files[ch].string()));
        EXPECT_EQ(kw_net_stopRecord(s.get(), ch), KW_NET_OK);
        seconds[ch] = std::chrono::duration<double>(Clock::now() - started[ch]).count();
        EXPECT_FALSE(platform::isFileLocked(files[ch].string()));
    }
    for (int ch : {0, 1}) {
        const fs::path& file = files[ch];
        SCOPED_TRACE(file.string());
        const auto probe = kwnet::test::ffprobe(file);
        ASSERT_TRUE(probe.has_value());
        EXPECT_TRUE(probe->clean);
        EXPECT_EQ(probe->codec, "h264");
        EXPECT_EQ(probe->frameRate, "25/1");
        // The finished file holds at least what its header claimed while recording, and no more
        // time than passed: a file may begin with frames that a just-opened stream held back,
        // which were taken a little before the call.
        EXPECT_GE(probe->duration, static_cast<double>(claimed[ch]) / kFps);
        EXPECT_LT(probe->duration, seconds[ch] + 3.0);
        const auto play = kwnet::test::playWithVlc(file, kPlayLimit);
        EXPECT_TRUE(play.reachedEnd);
        EXPECT_FALSE(play.error);
        EXPECT_GT(play.lengthMs, (probe->duration - 1.0) * 1000);
    }
}

TEST_F(KwnetCamera, stamp_area_is_zero_junk_and_a_stamped_file_still_plays) {
    TestCam cam;
    ASSERT_TRUE(cam.ready());
    Session s(cam.port());
    ASSERT_EQ(login(s.get()), KW_NET_OK);
    const fs::path file = records_ / "stamp.avi";
    ASSERT_EQ(startRecording(s.get(), 0, file), KW_NET_OK);
    // Checked while recording, after the recorder has refreshed the header a few times.
    ASSERT_TRUE(waitForFrames(file, 4 * kFps));
    for (bool recording : {true, false}) {
        SCOPED_TRACE(recording ? "while recording" : "after stop");
        const std::string bytes = kwnet::test::readFileBytes(file);
        const auto layout = kwnet::parseAviHeader(bytes);
        ASSERT_TRUE(layout.has_value());
        ASSERT_GE(bytes.size(), static_cast<std::size_t>(kwnet::kStampedFrom));
        EXPECT_EQ(bytes.substr(kwnet::kStampOffset, kwnet::kStampSize),
                  std::string(kwnet::kStampSize, '\0'));
        // Finished files keep the stamp area inside JUNK; while recording, the same chunk holds
        // the crash index, whose unused entries players skip just the same.
        if (!recording) {
            EXPECT_TRUE(layout->stampInJunk);
        }
        kw_net_stopRecord(s.get(), 0);
    }
    const long framesBefore = kwnet::test::ffprobeDecodedFrames(file);
    ASSERT_GT(framesBefore, 0);
    {
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(kwnet::kStampOffset);
        f.write(kStamp, kwnet::kStampSize);
    }
    EXPECT_EQ(kwnet::test::ffprobeDecodedFrames(file), framesBefore);
    const auto play = kwnet::test::playWithVlc(file, kPlayLimit);
    EXPECT_TRUE(play.reachedEnd);
    EXPECT_FALSE(play.error);
}

TEST_F(KwnetCamera, camera_that_stops_answering_is_noticed_and_recovers) {
    TestCam cam;
    ASSERT_TRUE(cam.ready());
    auto s = std::make_unique<Session>(cam.port());
    const KW_HANDLE h = s->get();
    ASSERT_EQ(login(h), KW_NET_OK);
    ASSERT_EQ(startRecording(h, 0, records_ / "before.avi"), KW_NET_OK);
    ASSERT_TRUE(eventually([&] { return kw_net_getChannelStatus(h, 0) != 0; }, kReadyLimit));
    ASSERT_TRUE(waitForFrames(records_ / "before.avi", 1));

    cam.freeze();
    EXPECT_TRUE(eventually([&] { return kw_net_getHeartbeatStatus(h) == 0; }, kLossLimit));
    EXPECT_TRUE(eventually([&] { return kw_net_getChannelStatus(h, 0) == 0; }, kLossLimit));
    {
        Session other(cam.port());
        EXPECT_EQ(kw_net_userLogin(other.get()), KW_NET_ERR_UNREACHABLE);
    }
    // Each of these returns although the camera is silent (the bound itself is measured by the
    // benchmark, not here).
    kw_net_stopRecord(h, 0);
    kw_net_closeChannelStream(h, 0, 1, 0);
    kw_net_userLogout(h);
    EXPECT_GT(kwnet::test::ffprobeDecodedFrames(records_ / "before.avi"), 0);

    cam.thaw();
    // The device loop logs in again on the same handle, then reopens its channels.
    EXPECT_TRUE(eventually([&] { return kw_net_userLogin(h) == KW_NET_OK; }, kReadyLimit, 1s));
    EXPECT_NE(kw_net_getHeartbeatStatus(h), 0);
    const fs::path after = records_ / "after.avi";
    ASSERT_EQ(startRecording(h, 0, after), KW_NET_OK);
    EXPECT_TRUE(waitForFrames(after, 2 * kFps));
    EXPECT_NE(kw_net_getChannelStatus(h, 0), 0);
    kw_net_stopRecord(h, 0);
    const auto probe = kwnet::test::ffprobe(after);
    ASSERT_TRUE(probe.has_value());
    EXPECT_TRUE(probe->clean);
    EXPECT_GT(probe->duration, 1.0);
    EXPECT_TRUE(kwnet::test::playWithVlc(after, kPlayLimit).reachedEnd);
}

// The file goes on across an outage of the camera, on the wall clock's time, and the session
// resumed inside it begins with a whole key frame: with a camera that cuts its pictures into
// slices and sends its parameter sets in-band, the new session's first packet (the key frame's
// first slice, with the parameter sets) comes without a timestamp.
TEST_F(KwnetCamera, file_keeps_wall_clock_time_across_a_camera_outage) {
    using Clock = std::chrono::steady_clock;
    // Longer than the stream's read deadline, so the stream is reopened within the file.
    constexpr auto kOutage = 12s;
    const struct {
        const char* name;
        std::vector<std::string> args;
        bool inband;
    } kinds[] = {
        {"h264", {}, false},
        {"h264 in four slices, parameter sets in-band only", {"--param-sets", "inband"}, true},
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.name);
        TestCam cam(TestCam::Options{2, kUser, kPassword, "digest", kind.args});
        ASSERT_TRUE(cam.ready());
        Session s(cam.port());
        const KW_HANDLE h = s.get();
        ASSERT_EQ(login(h), KW_NET_OK);
        const fs::path file = records_ / ("outage-" + std::to_string(&kind - kinds) + ".avi");
        ASSERT_EQ(startRecording(h, 0, file), KW_NET_OK);
        const Clock::time_point begun = Clock::now();
        ASSERT_TRUE(waitForFrames(file, 2 * kFps));

        const Clock::time_point frozen = Clock::now();
        cam.freeze();
        EXPECT_TRUE(eventually([&] { return kw_net_getChannelStatus(h, 0) == 0; }, kLossLimit));
        std::this_thread::sleep_until(frozen + kOutage);
        const double outage = std::chrono::duration<double>(Clock::now() - frozen).count();
        cam.thaw();
        ASSERT_TRUE(eventually([&] { return kw_net_getChannelStatus(h, 0) != 0; }, kReadyLimit));
        // Two seconds of the reopened stream after whatever the header held at its return.
        const long resumed = framesInHeader(file);
        ASSERT_TRUE(waitForFrames(file, resumed + 1));
        ASSERT_TRUE(waitForFrames(file, framesInHeader(file) + 2 * kFps));
        EXPECT_EQ(kw_net_stopRecord(h, 0), KW_NET_OK);
        const double span = std::chrono::duration<double>(Clock::now() - begun).count();
        kw_net_closeChannelStream(h, 0, 1, 0);

        // The file name is the start time, so times inside the file must follow the wall clock:
        // the outage stays in the timeline. The file starts at the first key frame after the
        // start of recording and misses the frames still on their way at the stop, a few
        // seconds on a busy machine at most.
        const auto probe = kwnet::test::ffprobe(file);
        ASSERT_TRUE(probe.has_value());
        EXPECT_TRUE(probe->clean);
        EXPECT_GT(probe->duration, span - 6.0) << "wall clock " << span << " s";
        EXPECT_LT(probe->duration, span + 3.0) << "wall clock " << span << " s";
        // The outage shows as one jump in the frames' times. It is measured between arrivals,
        // so frames that were still on their way when the camera fell silent shorten it a
        // little.
        const auto packets = kwnet::test::ffprobePacketData(file);
        ASSERT_GT(packets.size(), 1u);
        double jump = 0;
        std::size_t resumedAt = 0;
        long adjacentKeys = 0;
        for (std::size_t i = 1; i < packets.size(); ++i) {
            EXPECT_GT(packets[i].dtsTime, packets[i - 1].dtsTime) << "packet " << i;
            if (packets[i].dtsTime - packets[i - 1].dtsTime > jump) {
                jump = packets[i].dtsTime - packets[i - 1].dtsTime;
                resumedAt = i;
            }
            adjacentKeys += packets[i].key && packets[i - 1].key ? 1 : 0;
        }
        EXPECT_GT(jump, outage / 2) << "outage " << outage << " s";
        expectWholeKeyFrame(packets, 0, false, kind.inband);
        expectWholeKeyFrame(packets, resumedAt, false, kind.inband);
        // The camera's encoder may make a key frame of its own just as a PLAY asks for one.
        EXPECT_LE(adjacentKeys, 1);
        EXPECT_EQ(kwnet::test::decodeErrors(file), "");
        const auto play = kwnet::test::playWithVlc(file, kPlayLimit);
        EXPECT_TRUE(play.reachedEnd);
        EXPECT_FALSE(play.error);
    }
}

// Captures what the process writes to stderr while it lives.
class StderrCapture {
public:
    explicit StderrCapture(const fs::path& file) : file_(file) {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StderrCapture() {
        if (saved_ >= 0) {
            finish();
        }
    }
    std::string finish() {
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
        return kwnet::test::readFileBytes(file_);
    }

private:
    fs::path file_;
    int saved_ = -1;
};

// The device loop logs in every second: the reason is said once, not at every log-in.
TEST_F(KwnetCamera, a_camera_that_answers_without_cseq_fails_login_with_a_reason_said_once) {
    HttpPeer noCseq("RTSP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n");
    constexpr int kLogins = 10;
    StderrCapture capture(suite_.path() / "stderr.txt");
    {
        Session s(noCseq.port(), kUser, kPassword);
        ASSERT_NE(s.get(), 0u);
        for (int i = 0; i < kLogins; ++i) {
            EXPECT_EQ(kw_net_userLogin(s.get()), KW_NET_ERR_NOT_RTSP);
        }
    }
    const std::string log = capture.finish();
    std::size_t lines = 0;
    for (std::size_t at = log.find("carries no CSeq"); at != std::string::npos;
         at = log.find("carries no CSeq", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 1u) << log;
    EXPECT_NE(log.find("kwNetLib: 127.0.0.1: the device's RTSP reply carries no CSeq"),
              std::string::npos)
        << log;
}

// The kinds of camera sites have, each recorded for some seconds into two files: the first
// started after the stream's first key frame, so that it opens with the key frame the channel
// keeps, the second by a file switch asked for right after a key frame, so that a switch that
// waited for the next key frame with neither file recording would lose nearly a whole key
// frame interval. The files hold the codec the camera sends, one frame per picture it sent,
// none missing between the two files, and the wall clock's time; each begins with a whole key
// frame and decodes without an error, and the switched file is made, and so named, within 2 s
// of its first picture.
TEST_F(KwnetCamera, each_kind_of_camera_is_recorded_frame_for_frame_on_the_wall_clock) {
    using Clock = std::chrono::steady_clock;
    constexpr auto kRecordFor = 5s;  // per file, at least
    // Frames lost at the start (the wait for a key frame, a second at most), the frame log's
    // granularity (a second at each end) and frames on their way at the stop.
    constexpr double kStartAndLogSeconds = 3.5;
    // The file follows the camera's clock, which runs behind the wall clock by the camera's own
    // delay. A camera whose encoder has just started on a busy machine sends its first frames
    // late and then in a burst, so the first key frame of the file may have been taken up to
    // about a second before the recording began (0.9 s seen with H.265 on two busy cores).
    constexpr double kCameraDelaySeconds = 1.5;
    // A file may open with the last key frame when it came this long before the start.
    constexpr double kPrerollSeconds = 2.0;
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* codec;
        int lowFps;      // a camera that changes its rate starts at this one
        int keySeconds;  // between key frames
        // The session joins a stream that another session keeps going, between two key frames,
        // and its camera sends no key frame for it: its first comes 10 s or more after PLAY.
        bool joinsBetweenKeyFrames;
    } kinds[] = {
        {"h264", {}, "h264", 0, 1, false},
        {"h264 in four slices, parameter sets in-band only",
         {"--param-sets", "inband"},
         "h264",
         0,
         1,
         false},
        {"h265", {"--codec", "h265"}, "hevc", 0, 1, false},
        {"h264, 12 fps then 25 fps",
         {"--fps", "12", "--rate-change", "4:25"},
         "h264",
         12,
         1,
         false},
        {"h264, key frames 10 s apart", {"--key-interval", "10"}, "h264", 0, 10, false},
        {"h264, key frames 30 s apart", {"--key-interval", "30"}, "h264", 0, 30, false},
        {"h264 in-band, joined between key frames 13 s apart",
         {"--param-sets", "inband", "--key-interval", "13", "--no-key-requests"},
         "h264",
         0,
         13,
         true},
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.name);
        const std::string n = std::to_string(&kind - kinds);
        // A log of its own: the previous camera's log must never pass for this one's.
        const fs::path log = suite_.path() / ("sent-" + n + ".txt");
        const auto sentNow = [&] { return kwnet::test::framesSent(log, "/ch0/main"); };
        const auto lastKey = [&] { return kwnet::test::lastKeyFrameSent(log, "/ch0/main"); };
        std::vector<std::string> args = kind.args;
        args.insert(args.end(), {"--frame-log", log.string()});
        TestCam cam(TestCam::Options{1, kUser, kPassword, "digest", args});
        ASSERT_TRUE(cam.ready());
        StderrCapture capture(suite_.path() / ("stderr-" + n + ".txt"));
        std::optional<Session> earlier;
        if (kind.joinsBetweenKeyFrames) {
            earlier.emplace(cam.port());
            ASSERT_EQ(login(earlier->get()), KW_NET_OK);
            ASSERT_EQ(kw_net_openChannelStream(earlier->get(), 0, 1, 0, 0), KW_NET_OK);
            ASSERT_EQ(kw_net_startChannelStream(earlier->get(), 0, 1, 1), KW_NET_OK);
            // A second into the interval, so the next key frame is more than 10 s away.
            ASSERT_TRUE(eventually([&] { return lastKey() >= 0 && sentNow() - lastKey() >= kFps; },
                                   kReadyLimit));
        }
        Session s(cam.port());
        ASSERT_EQ(login(s.get()), KW_NET_OK);
        const fs::path files[] = {records_ / (n + "-a.avi"), records_ / (n + "-b.avi")};
        ASSERT_EQ(kw_net_openChannelStream(s.get(), 0, 1, 0, 0), KW_NET_OK);
        const Clock::time_point played = Clock::now();
        ASSERT_EQ(kw_net_startChannelStream(s.get(), 0, 1, 1), KW_NET_OK);
        ASSERT_TRUE(eventually([&] { return sentNow() > 0; }, kReadyLimit));
        if (!kind.joinsBetweenKeyFrames) {
            // Some pictures after the session's first key frame: the file opens with the one
            // the channel keeps.
            ASSERT_TRUE(eventually(
                [&] { return lastKey() >= 0 && sentNow() - lastKey() >= kFps / 4; }, kReadyLimit));
        }
        long sentBefore = 0;
        long keyBefore = -1;
        Clock::time_point started;
        std::vector<int> refusals;  // anything but "not ready yet" while the stream is new
        ASSERT_TRUE(eventually(
            [&] {
                sentBefore = sentNow();
                keyBefore = lastKey();
                started = Clock::now();
                const int r = kw_net_startRecord(s.get(), 0, files[0].c_str(), 1);
                if (r != KW_NET_OK && r != KW_NET_ERR_NOT_READY) refusals.push_back(r);
                return r == KW_NET_OK;
            },
            kReadyLimit));
        EXPECT_TRUE(refusals.empty()) << ::testing::PrintToString(refusals);
        if (kind.joinsBetweenKeyFrames) {
            // Ready only with the first key frame.
            EXPECT_GE(std::chrono::duration<double>(started - played).count(), 10.0);
        }
        ASSERT_TRUE(waitForFrames(files[0], 1));
        // The first picture of the file: the key frame the stream became ready with (it may
        // open the file), or the next one.
        long first = sentBefore;
        if (keyBefore >= 0 && sentBefore - keyBefore <= kPrerollSeconds * kFps + kFps) {
            first = keyBefore;
        }
        if (kind.keySeconds >= 10) {
            first = lastKey();  // the one key frame since the start
        }
        std::this_thread::sleep_for(kRecordFor);
        // The switch, right after a key frame.
        const long key = lastKey();
        ASSERT_TRUE(eventually([&] { return lastKey() > key; }, kReadyLimit));
        const long keptInOld = lastKey();
        // The new file waits for the next key frame, which it opens with, and is made, as the
        // device loop makes it, by the first call once a second after that key frame came.
        EXPECT_EQ(kw_net_startRecord(s.get(), 0, files[1].c_str(), 1), KW_NET_ERR_NOT_READY);
        EXPECT_FALSE(fs::exists(files[1]));
        ASSERT_TRUE(eventually(
            [&] {
                const int r = kw_net_startRecord(s.get(), 0, files[1].c_str(), 1);
                EXPECT_TRUE(r == KW_NET_OK || r == KW_NET_ERR_NOT_READY) << r;
                return r != KW_NET_ERR_NOT_READY;
            },
            kReadyLimit, 1s));
        // The old file is closed by the call that made the new one.
        EXPECT_FALSE(platform::isFileLocked(files[0].string()));
        if (kind.keySeconds >= 10) {
            // Its name, the time of that call, tells its first picture, the key frame that had
            // just come: within 2 s, and the frame log's second (the log written after the call
            // counts at least the frames sent before it).
            const long sentRead = sentNow();
            ASSERT_TRUE(eventually([&] { return sentNow() > sentRead && lastKey() > keptInOld; },
                                   kReadyLimit));
            const long keyAtSwitch = lastKey();
            const long sentAtSwitch = sentNow();
            EXPECT_LE(sentAtSwitch - keyAtSwitch, (kPrerollSeconds + 1) * kFps)
                << "sent " << sentAtSwitch << ", key frame " << keyAtSwitch;
        }
        std::this_thread::sleep_for(kRecordFor);
        ASSERT_TRUE(waitForFrames(files[1], 1));
        ASSERT_EQ(kw_net_stopRecord(s.get(), 0), KW_NET_OK);
        const double span = std::chrono::duration<double>(Clock::now() - started).count();
        // The camera's count once its log has been written after the stop.
        const long sentAtStop = sentNow();
        ASSERT_TRUE(eventually([&] { return sentNow() > sentAtStop; }, kReadyLimit));
        const long sent = sentNow() - first;
        const long sentSinceCall = sentNow() - sentBefore;
        earlier.reset();
        const std::string text = capture.finish();

        long packets = 0;
        double duration = 0;
        for (const fs::path& file : files) {
            SCOPED_TRACE(file.filename().string());
            const auto probe = kwnet::test::ffprobe(file);
            ASSERT_TRUE(probe.has_value());
            EXPECT_TRUE(probe->clean);
            EXPECT_EQ(probe->codec, kind.codec);
            EXPECT_LE(kwnet::test::ffprobeDecodedFrames(file), probe->packets);
            packets += probe->packets;
            duration += probe->duration;
            // A picture is one frame: its slices never make key frames of their own, which would
            // put three beside every key frame of the four-slice camera. A camera may send two
            // key frames in a row once, when a session's PLAY asks for one just as its encoder
            // made one (the test camera's encoder starts with a key frame, and a file may open
            // with the key frame of the stream's start).
            const auto keys = kwnet::test::ffprobeKeyFlags(file);
            ASSERT_FALSE(keys.empty());
            EXPECT_TRUE(keys.front());
            long adjacentKeys = 0;
            for (std::size_t i = 1; i < keys.size(); ++i) {
                adjacentKeys += keys[i] && keys[i - 1] ? 1 : 0;
            }
            EXPECT_LE(adjacentKeys, 1);
            const bool inband =
                std::find(kind.args.begin(), kind.args.end(), "inband") != kind.args.end();
            expectWholeKeyFrame(kwnet::test::ffprobePacketData(file), 0,
                                std::string(kind.codec) == "hevc", inband);
            EXPECT_EQ(kwnet::test::decodeErrors(file), "");
            const auto play = kwnet::test::playWithVlc(file, kPlayLimit);
            EXPECT_TRUE(play.reachedEnd);
            EXPECT_FALSE(play.error);
            EXPECT_GT(play.lengthMs, (probe->duration - 1.0) * 1000);
        }
        const double highFps = kFps;
        if (kind.lowFps > 0) {
            // The rate did change while the files were written.
            ASSERT_GT(sentSinceCall, kind.lowFps * span * 1.2)
                << sentSinceCall << " frames in " << span << " s";
        }
        // One frame of the files per frame of the camera: never more than the camera sent, and
        // none lost beyond the start and the log's steps, so none at the switch. Frames the
        // camera had sent before the count was read may still have been on their way and reach
        // the file: on a busy machine as much as its delay (278 against 275 seen with eight
        // camera tests at once).
        const long onTheirWay = static_cast<long>(kCameraDelaySeconds * highFps);
        EXPECT_LE(packets, sent + onTheirWay) << "wall clock " << span << " s";
        EXPECT_GE(packets,
                  std::min(sent, sentSinceCall) - static_cast<long>(kStartAndLogSeconds * highFps))
            << "wall clock " << span << " s";
        // The files' time is the wall clock's, within 1 %, the first key frame's wait (or the
        // key frame the first file opened with) and the camera's delay.
        const double startSkew =
            kind.keySeconds >= 10 ? (first - sentBefore) / highFps : kPrerollSeconds;
        EXPECT_LT(duration, span * 1.01 + 0.5 + kCameraDelaySeconds + std::max(0.0, -startSkew))
            << "wall clock " << span << " s";
        EXPECT_GT(duration, span * 0.99 - 2.0 - std::max(0.0, startSkew))
            << "wall clock " << span << " s";
        // FFmpeg's decoder chatter stays out, and the stream is never reopened.
        for (const char* line : {"non-existing PPS", "decode_slice_header", "no frame!",
                                 "interrupted", "dimensions not set"}) {
            EXPECT_EQ(text.find(line), std::string::npos) << text;
        }
    }
}

TEST_F(KwnetCamera, a_stream_without_video_is_refused_once_and_makes_no_file) {
    TestCam cam(TestCam::Options{1, kUser, kPassword, "digest", {"--codec", "audio"}});
    ASSERT_TRUE(cam.ready());
    StderrCapture capture(suite_.path() / "stderr.txt");
    const fs::path file = records_ / "audio.avi";
    {
        Session s(cam.port());
        ASSERT_EQ(login(s.get()), KW_NET_OK);
        ASSERT_EQ(kw_net_openChannelStream(s.get(), 0, 1, 0, 0), KW_NET_OK);
        ASSERT_EQ(kw_net_startChannelStream(s.get(), 0, 1, 1), KW_NET_OK);
        int r = KW_NET_ERR_NOT_READY;
        ASSERT_TRUE(eventually(
            [&] {
                r = kw_net_startRecord(s.get(), 0, file.c_str(), 1);
                return r != KW_NET_ERR_NOT_READY;
            },
            kReadyLimit));
        EXPECT_EQ(r, KW_NET_ERR_UNSUPPORTED);
        EXPECT_FALSE(fs::exists(file));
        // Asked again, it answers the same at once, without a new line; the camera answers, so
        // the channel is not taken for a broken one that needs reopening.
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(kw_net_startRecord(s.get(), 0, file.c_str(), 1), KW_NET_ERR_UNSUPPORTED);
        }
        EXPECT_NE(kw_net_getChannelStatus(s.get(), 0), 0);
        EXPECT_FALSE(fs::exists(file));
    }
    const std::string text = capture.finish();
    std::size_t lines = 0;
    for (std::size_t at = text.find("has no video"); at != std::string::npos;
         at = text.find("has no video", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 1u) << text;
    EXPECT_NE(text.find("127.0.0.1 ch 0: not recorded: the stream has no video"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("454"), std::string::npos) << text;
}

std::size_t countOf(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// A camera that answers 503 for minutes: the device loop logs in every second and the channel
// reconnects again and again, and each failure is said once, not once a second.
TEST_F(KwnetCamera, a_busy_camera_writes_each_line_once_however_often_it_fails) {
    HttpPeer busy("RTSP/1.0 503 Service Unavailable\r\nCSeq: 1\r\nContent-Length: 0\r\n\r\n");
    TestCam cam(TestCam::Options{1, kUser, kPassword, "digest", {}});
    ASSERT_TRUE(cam.ready());
    // The log-in reaches the camera; the channel's sub stream, the busy peer.
    std::ofstream(suite_.path() / "config" / "kwnet.ini")
        << "[Default]\nSubUrl=rtsp://{ip}:" << busy.port() << "/ch{channel}/sub\n";
    constexpr int kLogins = 30;
    constexpr int kStreamTries = 4;  // 1 + 2 + 4 s of back-off between them
    StderrCapture capture(suite_.path() / "stderr.txt");
    {
        Session refused(busy.port());
        for (int i = 0; i < kLogins; ++i) {
            EXPECT_EQ(kw_net_userLogin(refused.get()), KW_NET_ERR_BUSY);
        }
        Session s(cam.port());
        ASSERT_EQ(login(s.get()), KW_NET_OK);
        ASSERT_EQ(kw_net_openChannelStream(s.get(), 0, 1, 1, 0), KW_NET_OK);
        ASSERT_EQ(kw_net_startChannelStream(s.get(), 0, 1, 1), KW_NET_OK);
        EXPECT_TRUE(
            eventually([&] { return busy.accepted() >= kLogins + kStreamTries; }, kReadyLimit));
    }
    const std::string text = capture.finish();
    EXPECT_EQ(countOf(text, "login failed: the device is busy (503 Service Unavailable)"), 1u)
        << text;
    // FFmpeg's complaint about the stream's 503, once.
    EXPECT_EQ(countOf(text, "503 Service Unavailable"), 2u) << text;
    // Each line once: the reason is there, and nothing repeats.
    std::istringstream lines(text);
    std::map<std::string, int> seen;
    for (std::string line; std::getline(lines, line);) {
        EXPECT_EQ(++seen[line], 1) << text;
    }
}

// Two cameras whose streams fail alike. FFmpeg's line names no camera of its own: it is written
// for each camera, naming it, and each camera's once.
TEST_F(KwnetCamera, the_same_stream_failure_of_two_cameras_is_written_for_each) {
    std::string ips[2] = {testsupport::privateLoopback(), testsupport::privateLoopback()};
    while (ips[1] == ips[0]) {
        ips[1] = testsupport::privateLoopback();
    }
    // Each camera takes the log-in (the answer to its first request) and answers its stream 503.
    std::vector<std::unique_ptr<HttpPeer>> logins;
    std::vector<std::unique_ptr<HttpPeer>> streams;
    std::ofstream ini(suite_.path() / "config" / "kwnet.ini");
    ini << "[Devices]\n" << ips[0] << "=Cam0\n" << ips[1] << "=Cam1\n";
    for (int i = 0; i < 2; ++i) {
        logins.push_back(std::make_unique<HttpPeer>(
            "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: 0\r\n\r\n", ips[i]));
        streams.push_back(std::make_unique<HttpPeer>(
            "RTSP/1.0 503 Service Unavailable\r\nCSeq: 1\r\nContent-Length: 0\r\n\r\n", ips[i]));
        ini << "[Cam" << i << "]\nSubUrl=rtsp://{ip}:" << streams.back()->port()
            << "/ch{channel}/sub\n";
    }
    ini.close();
    constexpr int kStreamTries = 3;  // 1 + 2 s of back-off between them
    StderrCapture capture(suite_.path() / "stderr.txt");
    {
        std::vector<std::unique_ptr<Session>> sessions;
        for (int i = 0; i < 2; ++i) {
            sessions.push_back(
                std::make_unique<Session>(logins[i]->port(), kUser, kPassword, ips[i].c_str()));
            const KW_HANDLE h = sessions.back()->get();
            ASSERT_EQ(kw_net_userLogin(h), KW_NET_OK);
            ASSERT_EQ(kw_net_openChannelStream(h, 0, 1, 1, 0), KW_NET_OK);
            ASSERT_EQ(kw_net_startChannelStream(h, 0, 1, 1), KW_NET_OK);
        }
        EXPECT_TRUE(eventually(
            [&] {
                return streams[0]->accepted() >= kStreamTries &&
                       streams[1]->accepted() >= kStreamTries;
            },
            kReadyLimit));
    }
    const std::string text = capture.finish();
    std::istringstream lines(text);
    std::map<std::string, int> seen;
    int failures[2] = {0, 0};
    for (std::string line; std::getline(lines, line);) {
        EXPECT_EQ(++seen[line], 1) << text;
        for (int i = 0; i < 2; ++i) {
            if (line.rfind("kwNetLib: " + ips[i] + " ch 0: ffmpeg: ", 0) == 0 &&
                line.find("503") != std::string::npos) {
                ++failures[i];
            }
        }
    }
    EXPECT_EQ(failures[0], 1) << text;
    EXPECT_EQ(failures[1], 1) << text;
    // No line of the library without its camera.
    for (const auto& [line, n] : seen) {
        EXPECT_TRUE(line.rfind("kwNetLib: " + ips[0], 0) == 0 ||
                    line.rfind("kwNetLib: " + ips[1], 0) == 0 || line.rfind("kwNetLib: ", 0) != 0)
            << line;
    }
}

TEST_F(KwnetCamera, recording_killed_midway_leaves_a_file_with_its_length) {
    TestCam cam;
    ASSERT_TRUE(cam.ready());
    const fs::path file = records_ / "killed.avi";
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::vector<std::string> args = {RECORD_CHILD_PATH,
                                     std::to_string(cam.port()),
                                     kUser,
                                     kPassword,
                                     "0",
                                     file.string(),
                                     "3600"};
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    pollfd fd{out[0], POLLIN, 0};
    char buf[16] = {};
    const int readyMs = static_cast<int>(std::chrono::milliseconds(kReadyLimit).count());
    const bool started = ::poll(&fd, 1, readyMs) > 0 && ::read(out[0], buf, sizeof buf - 1) > 0;
    ::close(out[0]);
    // Killed once the header claims eight seconds, so the crash index has had its entries.
    const bool recorded = started && waitForFrames(file, 8 * kFps);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ASSERT_TRUE(started);
    ASSERT_TRUE(recorded);

    const auto probe = kwnet::test::ffprobe(file);
    ASSERT_TRUE(probe.has_value());
    EXPECT_GT(probe->duration, 4.0);
    EXPECT_GT(kwnet::test::ffprobeDecodedFrames(file), 0);
    const auto play = kwnet::test::playWithVlc(file, kPlayLimit);
    EXPECT_TRUE(play.reachedEnd);
    EXPECT_GT(play.lengthMs, 3000);
    EXPECT_FALSE(platform::isFileLocked(file.string()));
}

TEST_F(KwnetCamera, eight_threads_call_every_function_at_once) {
    constexpr int kThreads = 8;
    TestCam cam(TestCam::Options{kThreads, kUser, kPassword, "digest", {}});
    ASSERT_TRUE(cam.ready());
    std::mutex failedMutex;
    std::vector<std::string> failed;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            auto check = [&](bool ok, const char* what) {
                if (!ok) {
                    std::lock_guard<std::mutex> lock(failedMutex);
                    failed.push_back("thread " + std::to_string(i) + ": " + what);
                }
            };
            const KW_HANDLE h = kw_net_initServerInfo(kLoopback, cam.port(), kUser, kPassword);
            check(h != 0, "handle");
            check(login(h) == KW_NET_OK, "log-in");
            const fs::path file = records_ / ("t" + std::to_string(i) + ".avi");
            check(startRecording(h, i, file) == KW_NET_OK, "start of recording");
            // The device loop's calls, until the file holds frames.
            for (int tick = 0; framesInHeader(file) == 0 && tick < 90; ++tick) {
                std::this_thread::sleep_for(1s);
                kw_net_getHeartbeatStatus(h);
                kw_net_getChannelStatus(h, i);
                kw_net_setSystemTime(h, __NetTime{2026, 12, 14, 10, 15, tick % 60});
            }
            // A keep-alive answer may be late on a busy machine; the next one brings it back.
            check(eventually([&] { return kw_net_getHeartbeatStatus(h) != 0; }, kLossLimit),
                  "heartbeat");
            check(kw_net_stopRecord(h, i) == KW_NET_OK, "stop of recording");
            check(kw_net_closeChannelStream(h, i, 1, 0) == KW_NET_OK, "close of the stream");
            check(kw_net_userLogout(h) == KW_NET_OK, "log-out");
            check(kw_net_deinitServerInfo(h) == KW_NET_OK, "release of the handle");
            // A freed handle is not used again.
            check(kw_net_userLogin(h) == KW_NET_ERR_HANDLE, "freed handle refused");
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_TRUE(failed.empty()) << ::testing::PrintToString(failed);
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_GT(kwnet::test::ffprobeDecodedFrames(records_ / ("t" + std::to_string(i) + ".avi")),
                  0);
    }
}

TEST_F(KwnetCamera, failed_write_closes_the_file_and_fails_the_channel) {
    TestCam cam;
    ASSERT_TRUE(cam.ready());
    Session s(cam.port());
    ASSERT_EQ(login(s.get()), KW_NET_OK);
    ASSERT_EQ(kw_net_openChannelStream(s.get(), 0, 1, 0, 0), KW_NET_OK);
    ASSERT_EQ(kw_net_startChannelStream(s.get(), 0, 1, 1), KW_NET_OK);
    ASSERT_TRUE(eventually([&] { return kw_net_getChannelStatus(s.get(), 0) != 0; }, kReadyLimit));

    // A full disk, as far as this process is concerned: writes beyond the limit fail (EFBIG).
    constexpr rlim_t kFileLimit = 96 * 1024;
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    small.rlim_cur = kFileLimit;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const fs::path file = records_ / "full.avi";
    int r = KW_NET_ERR_NOT_READY;
    eventually(
        [&] {
            r = kw_net_startRecord(s.get(), 0, file.c_str(), 1);
            return r != KW_NET_ERR_NOT_READY;
        },
        kReadyLimit);
    EXPECT_EQ(r, KW_NET_OK);
    EXPECT_TRUE(eventually([&] { return kw_net_getChannelStatus(s.get(), 0) == 0; }, kLossLimit));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_FALSE(platform::isFileLocked(file.string()));
    EXPECT_EQ(kw_net_startRecord(s.get(), 0, (records_ / "next.avi").c_str(), 1),
              KW_NET_ERR_STREAM_FAILED);
    // What the device loop does next: close, open again, new file.
    kw_net_stopRecord(s.get(), 0);
    kw_net_closeChannelStream(s.get(), 0, 1, 0);
    EXPECT_EQ(startRecording(s.get(), 0, records_ / "next.avi"), KW_NET_OK);
    EXPECT_TRUE(waitForFrames(records_ / "next.avi", 1));
    kw_net_stopRecord(s.get(), 0);
    EXPECT_GT(kwnet::test::ffprobeDecodedFrames(records_ / "next.avi"), 0);
}

TEST_F(KwnetCamera, start_record_waits_for_the_stream_and_never_replaces_a_file) {
    TestCam cam;
    ASSERT_TRUE(cam.ready());
    Session s(cam.port());
    ASSERT_EQ(login(s.get()), KW_NET_OK);
    ASSERT_EQ(kw_net_openChannelStream(s.get(), 0, 1, 0, 0), KW_NET_OK);
    EXPECT_EQ(kw_net_openChannelStream(s.get(), 0, 1, 0, 0), KW_NET_ERR_STATE);
    EXPECT_EQ(kw_net_startRecord(s.get(), 0, (records_ / "early.avi").c_str(), 1),
              KW_NET_ERR_STATE);
    ASSERT_EQ(kw_net_startChannelStream(s.get(), 0, 1, 1), KW_NET_OK);
    EXPECT_EQ(kw_net_startRecord(s.get(), 0, (records_ / "early.avi").c_str(), 1),
              KW_NET_ERR_NOT_READY);
    EXPECT_FALSE(fs::exists(records_ / "early.avi"));

    const fs::path existing = records_ / "existing.avi";
    std::ofstream(existing) << "an earlier recording";
    int r = KW_NET_ERR_NOT_READY;
    eventually(
        [&] {
            r = kw_net_startRecord(s.get(), 0, existing.c_str(), 1);
            return r != KW_NET_ERR_NOT_READY;
        },
        kReadyLimit);
    EXPECT_EQ(r, KW_NET_ERR_FILE);
    EXPECT_EQ(kwnet::test::readFileBytes(existing), "an earlier recording");
    EXPECT_EQ(kw_net_startRecord(s.get(), 0, (records_ / "missing" / "x.avi").c_str(), 1),
              KW_NET_ERR_FILE);
    const fs::path a = records_ / "a.avi";
    const fs::path b = records_ / "b.avi";
    EXPECT_EQ(kw_net_startRecord(s.get(), 0, a.c_str(), 1), KW_NET_OK);
    // On a recording channel a start is a switch: no file before the camera's next key frame,
    // which the new file opens with; then a name already taken is refused, never replaced, and
    // the old file records on.
    EXPECT_EQ(kw_net_startRecord(s.get(), 0, b.c_str(), 1), KW_NET_ERR_NOT_READY);
    EXPECT_FALSE(fs::exists(b));
    eventually(
        [&] {
            r = kw_net_startRecord(s.get(), 0, existing.c_str(), 1);
            return r != KW_NET_ERR_NOT_READY;
        },
        kReadyLimit);
    EXPECT_EQ(r, KW_NET_ERR_FILE);
    EXPECT_EQ(kwnet::test::readFileBytes(existing), "an earlier recording");
    EXPECT_TRUE(platform::isFileLocked(a.string()));
    eventually(
        [&] {
            r = kw_net_startRecord(s.get(), 0, b.c_str(), 1);
            return r != KW_NET_ERR_NOT_READY;
        },
        kReadyLimit);
    EXPECT_EQ(r, KW_NET_OK);
    // The call that made the new file closed the old one; a stop closes the new one.
    EXPECT_FALSE(platform::isFileLocked(a.string()));
    EXPECT_TRUE(platform::isFileLocked(b.string()));
    EXPECT_EQ(kw_net_stopRecord(s.get(), 0), KW_NET_OK);
    EXPECT_TRUE(!fs::exists(b) || !platform::isFileLocked(b.string()));
}

TEST_F(KwnetCamera, windows_form_path_goes_through_the_drive_map) {
    fs::create_directories(suite_.path() / "disks" / "D");
    std::ofstream(suite_.path() / "disks" / "D" / ".drive");
    std::ofstream(suite_.path() / "config" / "drives.ini") << "[Drives]\nD=disks/D\n";
    const fs::path folder =
        suite_.path() / "disks" / "D" / "RecordFiles" / "20261214" / "IP_127.0.0.1-CH_00";
    fs::create_directories(folder);
    TestCam cam;
    ASSERT_TRUE(cam.ready());
    Session s(cam.port());
    ASSERT_EQ(login(s.get()), KW_NET_OK);
    const char* path = "D:\\RecordFiles\\20261214\\IP_127.0.0.1-CH_00\\101500.avi";
    ASSERT_EQ(startRecording(s.get(), 0, path), KW_NET_OK);
    EXPECT_TRUE(fs::exists(folder / "101500.avi"));
    EXPECT_EQ(kw_net_startRecord(s.get(), 0, "Q:\\RecordFiles\\x.avi", 1), KW_NET_ERR_ARGUMENT);
    kw_net_stopRecord(s.get(), 0);
}

TEST_F(KwnetCamera, url_template_file_picks_each_devices_streams) {
    // The device is sent to a kind whose main stream is the camera's channel 1.
    std::ofstream(suite_.path() / "config" / "kwnet.ini")
        << "[Default]\nMainUrl=rtsp://{ip}:{port}/nothing/here\n"
        << "[Devices]\n127.0.0.1=Shifted\n"
        << "[Shifted]\nMainUrl=rtsp://{ip}:{port}/ch{channel1}/main\n";
    TestCam cam;
    ASSERT_TRUE(cam.ready());
    Session s(cam.port());
    // Log-in asks for channel 0, which this kind serves as the camera's ch1.
    ASSERT_EQ(login(s.get()), KW_NET_OK);
    EXPECT_EQ(startRecording(s.get(), 0, records_ / "shifted.avi"), KW_NET_OK);
    kw_net_stopRecord(s.get(), 0);

    std::ofstream(suite_.path() / "config" / "kwnet.ini")
        << "[Default]\nMainUrl=rtsp://{ip}:{port}/nothing/here\n";
    Session other(cam.port());
    EXPECT_EQ(login(other.get()), KW_NET_ERR_NO_STREAM);
}

TEST_F(KwnetCamera, handles_are_checked_and_states_are_kept) {
    EXPECT_EQ(kw_net_initServerInfo(nullptr, 554, kUser, kPassword), 0u);
    EXPECT_EQ(kw_net_initServerInfo("camera.example", 554, kUser, kPassword), 0u);
    EXPECT_EQ(kw_net_initServerInfo("127.0.0.1/x", 554, kUser, kPassword), 0u);
    EXPECT_EQ(kw_net_initServerInfo(kLoopback, 0, kUser, kPassword), 0u);
    EXPECT_EQ(kw_net_initServerInfo(kLoopback, 554, kUser, "pass\r\nX-Injected: 1"), 0u);
    // Basic authentication cannot carry a user name with a colon.
    EXPECT_EQ(kw_net_initServerInfo(kLoopback, 554, "ad:min", kPassword), 0u);
    // Addresses the resolver reads otherwise, or that name no single device.
    for (const char* ip : {"127.0.0.010", "0.0.0.0", "255.255.255.255", "224.0.0.1"})
        EXPECT_EQ(kw_net_initServerInfo(ip, 554, kUser, kPassword), 0u) << ip;
    // More than the stream URL keeps once encoded.
    EXPECT_EQ(kw_net_initServerInfo(kLoopback, 554, kUser, std::string(41, '!').c_str()), 0u);
    EXPECT_EQ(kw_net_getHeartbeatStatus(0), 0);
    EXPECT_EQ(kw_net_getHeartbeatStatus(4242), 0);
    EXPECT_EQ(kw_net_userLogin(4242), KW_NET_ERR_HANDLE);

    const KW_HANDLE h = kw_net_initServerInfo(kLoopback, 554, kUser, kPassword);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(kw_net_getHeartbeatStatus(h), 0);
    EXPECT_EQ(kw_net_getChannelStatus(h, 0), 0);
    EXPECT_EQ(kw_net_openChannelStream(h, 0, 1, 0, 0), KW_NET_ERR_NOT_LOGGED_IN);
    EXPECT_EQ(kw_net_startChannelStream(h, 0, 1, 1), KW_NET_ERR_STATE);
    EXPECT_EQ(kw_net_stopRecord(h, 0), KW_NET_ERR_STATE);
    EXPECT_EQ(kw_net_setSystemTime(h, __NetTime{2026, 12, 14, 10, 15, 0}),
              KW_NET_ERR_NOT_LOGGED_IN);
    EXPECT_EQ(kw_net_deinitServerInfo(h), KW_NET_OK);
    EXPECT_EQ(kw_net_deinitServerInfo(h), KW_NET_ERR_HANDLE);
    EXPECT_EQ(kw_net_getHeartbeatStatus(h), 0);
}

TEST_F(KwnetCamera, diagnostic_lines_never_carry_credentials) {
    const std::string password = "Zq:x@9%/w";
    TestCam cam(TestCam::Options{1, "admin", password, "basic", {}});
    ASSERT_TRUE(cam.ready());
    kwnet::test::ClosedPort noService;
    writeDeviceService(noService.port());
    StderrCapture capture(suite_.path() / "stderr.txt");
    {
        Session wrong(cam.port(), kUser, "Zq:x@9%/wrong");
        kw_net_userLogin(wrong.get());
        Session s(cam.port(), kUser, password.c_str());
        EXPECT_EQ(login(s.get()), KW_NET_OK);
        // Channel 5 does not exist: FFmpeg's complaint about its URL goes through the log.
        EXPECT_EQ(kw_net_openChannelStream(s.get(), 5, 1, 0, 0), KW_NET_OK);
        EXPECT_EQ(kw_net_startChannelStream(s.get(), 5, 1, 1), KW_NET_OK);
        EXPECT_EQ(startRecording(s.get(), 0, records_ / "c.avi"), KW_NET_OK);
        // FFmpeg's complaint about channel 5's URL.
        EXPECT_TRUE(eventually(
            [&] {
                return kwnet::test::readFileBytes(suite_.path() / "stderr.txt").find("ffmpeg") !=
                       std::string::npos;
            },
            kReadyLimit));
        kw_net_setSystemTime(s.get(), __NetTime{2026, 12, 14, 10, 15, 0});
        kw_net_setSystemTime(s.get(), __NetTime{2026, 12, 14, 10, 15, 1});
    }
    const std::string text = capture.finish();
    EXPECT_EQ(text.find("Zq"), std::string::npos) << text;
    EXPECT_EQ(text.find("rtsp://"), std::string::npos) << text;
    EXPECT_NE(text.find("ffmpeg"), std::string::npos) << text;
    std::size_t clockLines = 0;
    for (std::size_t at = text.find("device clock not set"); at != std::string::npos;
         at = text.find("device clock not set", at + 1)) {
        ++clockLines;
    }
    // The second failure is the first's again: said once, under the repeat rule.
    EXPECT_EQ(clockLines, 1u) << text;
}

// Local time now, as the server's calibration passes it.
__NetTime localNow() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    return __NetTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour,        tm.tm_min,     tm.tm_sec};
}

TEST_F(KwnetCamera, sets_the_camera_clock_to_the_local_time_in_utc) {
    // A zone east of UTC, so that a missing conversion shows (no zone database needed).
    const char* oldTz = std::getenv("TZ");
    const std::string savedTz = oldTz ? oldTz : "";
    ::setenv("TZ", "CST-8", 1);
    ::tzset();
    const fs::path log = suite_.path() / "clock.log";
    TestCam cam(
        {1, kUser, kPassword, "digest", {"--onvif-port", "0", "--clock-log", log.string()}});
    ASSERT_TRUE(cam.ready());
    ASSERT_GT(cam.onvifPort(), 0);
    writeDeviceService(cam.onvifPort());
    Session s(cam.port());
    ASSERT_EQ(login(s.get()), KW_NET_OK);
    const std::time_t before = std::time(nullptr);
    const __NetTime sent = localNow();
    const std::time_t after = std::time(nullptr);
    EXPECT_EQ(kw_net_setSystemTime(s.get(), sent), KW_NET_OK);
    ASSERT_TRUE(eventually([&] { return fs::exists(log); }, 10s));
    std::tm set{};
    const std::string line = kwnet::test::readFileBytes(log);
    ASSERT_NE(::strptime(line.c_str(), "%Y-%m-%d %H:%M:%S", &set), nullptr) << line;
    const std::time_t given = ::timegm(&set);
    EXPECT_GE(given, before) << line;
    EXPECT_LE(given, after) << line;
    if (oldTz) {
        ::setenv("TZ", savedTz.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

TEST_F(KwnetCamera, clock_service_refuses_a_wrong_password_and_the_line_never_shows_it) {
    // The streams are open to anyone; the device service checks the password.
    TestCam cam({1, kUser, "right-one", "none", {"--onvif-port", "0"}});
    ASSERT_TRUE(cam.ready());
    writeDeviceService(cam.onvifPort());
    StderrCapture capture(suite_.path() / "stderr.txt");
    int result = -1;
    {
        Session s(cam.port(), kUser, "Wr0ng-secret");
        ASSERT_EQ(login(s.get()), KW_NET_OK);
        result = kw_net_setSystemTime(s.get(), localNow());
    }
    const std::string text = capture.finish();
    EXPECT_EQ(result, KW_NET_ERR_AUTH);
    EXPECT_NE(text.find("device clock not set"), std::string::npos) << text;
    EXPECT_EQ(text.find("Wr0ng"), std::string::npos) << text;
}

TEST_F(KwnetCamera, a_camera_without_the_clock_service_is_unreachable_and_stays_logged_in) {
    TestCam cam({1, kUser, kPassword, "digest", {}});
    ASSERT_TRUE(cam.ready());
    Session s(cam.port());
    ASSERT_EQ(login(s.get()), KW_NET_OK);

    kwnet::test::ClosedPort closed;
    writeDeviceService(closed.port());
    EXPECT_EQ(kw_net_setSystemTime(s.get(), localNow()), KW_NET_ERR_UNREACHABLE);

    // A port that takes the connection and never answers.
    auto silent = platform::listenTcp(kLoopback, 0);
    ASSERT_TRUE(silent);
    writeDeviceService(platform::localPort(silent.get()));
    EXPECT_EQ(kw_net_setSystemTime(s.get(), localNow()), KW_NET_ERR_UNREACHABLE);
    EXPECT_NE(kw_net_getHeartbeatStatus(s.get()), 0);
}

TEST(KwnetLibrary, clock_needs_a_logged_in_handle) {
    const KW_HANDLE h = kw_net_initServerInfo(kLoopback, 554, kUser, kPassword);
    EXPECT_EQ(kw_net_setSystemTime(h, __NetTime{2026, 12, 14, 10, 15, 0}),
              KW_NET_ERR_NOT_LOGGED_IN);
    kw_net_deinitServerInfo(h);
}

TEST(KwnetLibrary, exports_exactly_the_twelve_functions) {
    const auto out =
        kwnet::test::runCapture(std::string("nm -D --defined-only '") + KWNET_LIBRARY_PATH + "'");
    ASSERT_TRUE(out.has_value());
    std::vector<std::string> names;
    std::istringstream lines(*out);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t sp = line.rfind(' ');
        if (sp != std::string::npos && sp >= 2 && line[sp - 1] == 'T') {
            names.push_back(line.substr(sp + 1));
        }
    }
    std::sort(names.begin(), names.end());
    const std::vector<std::string> expected = {
        "kw_net_closeChannelStream", "kw_net_deinitServerInfo",   "kw_net_getChannelStatus",
        "kw_net_getHeartbeatStatus", "kw_net_initServerInfo",     "kw_net_openChannelStream",
        "kw_net_setSystemTime",      "kw_net_startChannelStream", "kw_net_startRecord",
        "kw_net_stopRecord",         "kw_net_userLogin",          "kw_net_userLogout"};
    EXPECT_EQ(names, expected);
}

}  // namespace
