// Peers of the library's tests: the loopback test camera, ffprobe and libvlc.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace kwnet::test {

// The test camera's address and account, unless a test asks for others.
inline constexpr char kCameraIp[] = "127.0.0.1";
inline constexpr char kCameraUser[] = "admin";
inline constexpr char kCameraPassword[] = "secret";

// tools/testcam on a free loopback port, ended (and woken first) when the object goes.
class TestCam {
public:
    struct Options {
        int channels = 2;
        std::string user = kCameraUser;
        std::string password = kCameraPassword;
        std::string auth = "digest";
        std::vector<std::string> extra;
    };
    explicit TestCam(const Options& options);
    TestCam() : TestCam(Options{}) {}
    ~TestCam();
    TestCam(const TestCam&) = delete;
    TestCam& operator=(const TestCam&) = delete;

    bool ready() const { return port_ > 0; }
    int port() const { return port_; }
    // The port of its ONVIF device service (started with "--onvif-port 0" in extra), else 0.
    int onvifPort() const { return onvifPort_; }
    // The camera stops answering, as with a pulled cable (SIGSTOP), and comes back (SIGCONT).
    void freeze();
    void thaw();

private:
    pid_t pid_ = -1;
    int port_ = 0;
    int onvifPort_ = 0;
};

// Runs a command (through sh) and returns its standard output; none when it could not run.
std::optional<std::string> runCapture(const std::string& command);

struct ProbeInfo {
    double duration = 0;    // seconds, from the container
    std::string frameRate;  // r_frame_rate, such as "25/1"
    long frames = -1;       // nb_frames of the stream (frame slots, empty ones included)
    long packets = -1;      // packets with data, counted by reading the file
    std::string codec;
    bool clean = false;  // ffprobe printed no error
};
std::optional<ProbeInfo> ffprobe(const std::filesystem::path& file);
// The frames a camera started with --frame-log has sent on the stream (such as "/ch0/main") so
// far, as its log file says (rewritten every second); -1 when the log does not tell.
long framesSent(const std::filesystem::path& log, const std::string& stream);
// The frames it had sent before its latest key frame (the key frame's number from 0); -1 when
// the log does not tell.
long lastKeyFrameSent(const std::filesystem::path& log, const std::string& stream);

// Decodes every frame; the count of decoded frames, or -1 when ffprobe reported an error.
long ffprobeDecodedFrames(const std::filesystem::path& file);
// The frame slots that a recording's main header claims (0 when it has no header yet). The
// library keeps the header current while it records, so this grows as the file does.
long framesInHeader(const std::filesystem::path& file);

// The decoding times (seconds) of the video packets that have one, in file order.
std::vector<double> ffprobePacketTimes(const std::filesystem::path& file);

// Whether each video packet, in file order, is a key frame.
std::vector<bool> ffprobeKeyFlags(const std::filesystem::path& file);

struct PacketData {
    double dtsTime = -1;  // -1 when the packet has no time
    bool key = false;
    std::string bytes;
};
// Every video packet of the file in file order, with its bytes.
std::vector<PacketData> ffprobePacketData(const std::filesystem::path& file);

// What FFmpeg's decoder says of the file's video: empty when it decodes without an error.
std::string decodeErrors(const std::filesystem::path& file);

struct PlayInfo {
    bool reachedEnd = false;
    bool error = false;
    long long lengthMs = 0;  // the largest length libvlc reported while playing
    long long lastTimeMs = 0;
};
// Plays the file with libvlc (no audio or video output, faster than real time) until its end.
PlayInfo playWithVlc(const std::filesystem::path& file, std::chrono::seconds limit);

// A free TCP port on the loopback address that refuses connections: bound, never listening, and
// held for the object's lifetime so no one else takes it.
class ClosedPort {
public:
    ClosedPort();
    ~ClosedPort();
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

std::string readFileBytes(const std::filesystem::path& file);

}  // namespace kwnet::test
