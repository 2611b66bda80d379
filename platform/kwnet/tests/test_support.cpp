/*
 * Support code for the kwnet tests: it starts and stops the loopback camera process, runs ffprobe,
 * ffmpeg and libvlc on recorded files and turns their output into plain values, reads the camera's
 * frame log and an AVI main header, and holds a loopback port that refuses connections. TestCam
 * learns its ports only from the first line the camera prints, so a camera that never prints one
 * leaves them unset. Each ffprobe helper shells out through runCapture and parses text, returning
 * -1, 0, an empty result or nullopt when the tool fails or prints something unexpected.
 * playWithVlc keeps its event flags in statics that it resets on each call.
 */
#include "platform/kwnet/tests/test_support.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vlc/vlc.h>

// Passed to posix_spawn so the camera inherits the test process's environment.
extern char** environ;

namespace kwnet::test {

namespace {

// How long the constructor waits for the camera's READY line; the stop limit is how long the
// destructor waits after SIGTERM before it sends SIGKILL.
constexpr auto kCameraStartLimit = std::chrono::seconds(30);
constexpr auto kCameraStopLimit = std::chrono::seconds(5);
// At four times speed, a 10 s recording plays in about 2.5 s of the caller's limit.
constexpr float kPlaybackRate = 4.0f;

}  // namespace

// If the pipe or the spawn fails, the constructor returns early and no ports are read; a failed
// spawn also sets pid_ to -1 so the destructor does nothing.
TestCam::TestCam(const Options& o) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        return;
    }
    // Port 0 lets the camera pick a free port, which it then reports on its READY line.
    std::vector<std::string> args = {TESTCAM_PATH, "--port", "0", "--channels",
                                     std::to_string(o.channels)};
    if (!o.user.empty()) {
        args.insert(args.end(), {"--user", o.user, "--password", o.password});
    }
    args.insert(args.end(), {"--auth", o.auth});
    args.insert(args.end(), o.extra.begin(), o.extra.end());
    // These pointers point into the strings in args, so args must stay alive until posix_spawn
    // returns.
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout goes into the pipe, which is how the READY line reaches the parent, and
    // its stderr is thrown away.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const int r = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (r != 0) {
        pid_ = -1;
        ::close(out[0]);
        return;
    }
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + kCameraStartLimit;
    // Each poll waits at most 200 ms, so the deadline is still checked when the camera prints
    // nothing; a read of 0 or less means the camera closed stdout or failed.
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd fd{out[0], POLLIN, 0};
        if (::poll(&fd, 1, 200) <= 0) {
            continue;
        }
        char buf[64];
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    // "READY <port>", or "READY <port> ONVIF <port>" with the device service on.
    if (line.rfind("READY ", 0) == 0) {
        // sscanf fills only the fields that match, so "READY 5000" sets port_ and leaves
        // onvifPort_ as it was.
        std::sscanf(line.c_str(), "READY %d ONVIF %d", &port_, &onvifPort_);
    }
}

TestCam::~TestCam() {
    // pid_ is -1 after a failed spawn, so nothing is signalled or waited for.
    if (pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kCameraStopLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        // Polls every 20 ms for up to five seconds, then falls back to SIGKILL and a blocking
        // waitpid so the child is always reaped.
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

// SIGSTOP halts the camera until thaw() or the destructor sends SIGCONT.
void TestCam::freeze() { ::kill(pid_, SIGSTOP); }
void TestCam::thaw() { ::kill(pid_, SIGCONT); }

// The command runs through the shell; a nonzero exit status still returns the output, and nullopt
// comes only from a failed popen or pclose.
std::optional<std::string> runCapture(const std::string& command) {
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) {
        return std::nullopt;
    }
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    const int status = ::pclose(p);
    if (status == -1) {
        return std::nullopt;
    }
    return out;
}

// stderr is merged into the output, so any error text makes a line with no '=' or an unknown key,
// and that clears clean; "nb_frames=N/A" gives frames -1.
std::optional<ProbeInfo> ffprobe(const std::filesystem::path& file) {
    const auto out = runCapture(
        "ffprobe -v error -count_packets -select_streams v:0 -show_entries "
        "format=duration:stream=r_frame_rate,nb_frames,nb_read_packets,codec_name "
        "-of default=nw=1 '" +
        file.string() + "' 2>&1");
    if (!out) {
        return std::nullopt;
    }
    ProbeInfo info;
    info.clean = true;
    std::istringstream lines(*out);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) {
            info.clean = false;
            continue;
        }
        const std::string key = line.substr(0, eq);
        const std::string value = line.substr(eq + 1);
        if (key == "duration") {
            info.duration = std::atof(value.c_str());
        } else if (key == "r_frame_rate") {
            info.frameRate = value;
        } else if (key == "nb_frames") {
            info.frames = value == "N/A" ? -1 : std::atol(value.c_str());
        } else if (key == "nb_read_packets") {
            info.packets = value == "N/A" ? -1 : std::atol(value.c_str());
        } else if (key == "codec_name") {
            info.codec = value;
        } else {
            info.clean = false;
        }
    }
    return info;
}

namespace {

// The "<frames> <key>" of the stream's line in the camera's frame log.
std::pair<long, long> frameLogLine(const std::filesystem::path& log, const std::string& stream) {
    // Each line reads "<path> <frames> <key>". The first line whose path matches wins, so "ch1 250
    // 240" gives {250, 240}, and a missing stream gives {-1, -1}.
    std::istringstream lines(readFileBytes(log));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string path;
        long frames = -1;
        long key = -1;
        if (fields >> path >> frames >> key && path == stream) {
            return {frames, key};
        }
    }
    return {-1, -1};
}

}  // namespace

long framesSent(const std::filesystem::path& log, const std::string& stream) {
    return frameLogLine(log, stream).first;
}

// This is -1 when the stream has no line in the log.
long lastKeyFrameSent(const std::filesystem::path& log, const std::string& stream) {
    return frameLogLine(log, stream).second;
}

long ffprobeDecodedFrames(const std::filesystem::path& file) {
    const auto out = runCapture(
        "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
        "-of default=nw=1:nk=1 '" +
        file.string() + "' 2>&1");
    // Output that is not purely digits, such as merged error text, gives -1; empty output passes
    // this check, and atol then returns 0.
    if (!out || out->find_first_not_of("0123456789\n") != std::string::npos) {
        return -1;
    }
    return std::atol(out->c_str());
}

long framesInHeader(const std::filesystem::path& file) {
    // The main header (avih) opens the header list; its dwTotalFrames is 16 bytes into its data.
    constexpr std::size_t kHeadBytes = 256;
    // The 8 skips the "avih" id and its four-byte size field.
    constexpr std::size_t kTotalFramesAt = 8 + 16;
    std::ifstream in(file, std::ios::binary);
    std::string head(kHeadBytes, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(in.gcount()));
    const std::size_t avih = head.find("avih");
    // The file must start with "RIFF", and all four bytes of the field must lie inside the first
    // 256 bytes; otherwise the result is 0.
    if (head.rfind("RIFF", 0) != 0 || avih == std::string::npos ||
        avih + kTotalFramesAt + 4 > head.size()) {
        return 0;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(head.data() + avih + kTotalFramesAt);
    // The field is little-endian, so the bytes 2C 01 00 00 give 300.
    return static_cast<long>(
        static_cast<unsigned long>(p[0]) | (static_cast<unsigned long>(p[1]) << 8) |
        (static_cast<unsigned long>(p[2]) << 16) | (static_cast<unsigned long>(p[3]) << 24));
}

std::vector<double> ffprobePacketTimes(const std::filesystem::path& file) {
    const auto out = runCapture(
        "ffprobe -v error -select_streams v:0 -show_entries packet=dts_time "
        "-of default=nw=1:nk=1 '" +
        file.string() + "' 2>/dev/null");
    std::vector<double> times;
    if (!out) {
        return times;
    }
    // A packet without a time reads "N/A" and is left out.
    std::istringstream lines(*out);
    for (std::string line; std::getline(lines, line);) {
        char* end = nullptr;
        const double t = std::strtod(line.c_str(), &end);
        // The whole line must parse as a number, so "N/A" and partly numeric lines are skipped.
        if (end != line.c_str() && *end == '\0') {
            times.push_back(t);
        }
    }
    return times;
}

std::vector<bool> ffprobeKeyFlags(const std::filesystem::path& file) {
    const auto out = runCapture(
        "ffprobe -v error -select_streams v:0 -show_entries packet=flags "
        "-of default=nw=1:nk=1 '" +
        file.string() + "' 2>/dev/null");
    std::vector<bool> keys;
    std::istringstream lines(out ? *out : std::string());
    for (std::string line; std::getline(lines, line);) {
        // Each output line is one packet; a 'K' in its flags marks a keyframe. A failed run gives
        // an empty vector.
        keys.push_back(line.find('K') != std::string::npos);
    }
    return keys;
}

std::vector<PacketData> ffprobePacketData(const std::filesystem::path& file) {
    const auto out = runCapture(
        "ffprobe -v error -select_streams v:0 -show_packets -show_data -show_entries "
        "packet=dts_time,flags,data '" +
        file.string() + "' 2>/dev/null");
    std::vector<PacketData> packets;
    std::istringstream lines(out ? *out : std::string());
    bool inData = false;
    // The parser moves through each packet block; lines before the first "[PACKET]" are ignored
    // because packets is empty.
    for (std::string line; std::getline(lines, line);) {
        if (line == "[PACKET]") {
            packets.emplace_back();
            inData = false;
        } else if (packets.empty() || line == "[/PACKET]") {
            inData = false;
        } else if (line.rfind("dts_time=", 0) == 0) {
            char* end = nullptr;
            const double t = std::strtod(line.c_str() + 9, &end);
            // For "dts_time=N/A", strtod consumes nothing, so dtsTime is -1.
            packets.back().dtsTime = end != line.c_str() + 9 ? t : -1;
        } else if (line.rfind("flags=", 0) == 0) {
            packets.back().key = line.find('K') != std::string::npos;
        } else if (line == "data=") {
            inData = true;
        } else if (inData) {
            // "00000000: 0000 0001 0910 ...  ................": eight groups of two bytes at most
            // between the offset and the text.
            const std::size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            // Eight groups of four hex digits plus their spaces take up to 40 characters, so the
            // text column is cut off.
            std::istringstream groups(line.substr(colon + 1, 40));
            for (std::string g; groups >> g;) {
                // Parsing stops at the first group that is not lowercase hex. Two hex digits make
                // one byte, so "0000 0001 09" adds 00 00 00 01 09.
                if (g.find_first_not_of("0123456789abcdef") != std::string::npos) break;
                for (std::size_t i = 0; i + 1 < g.size(); i += 2) {
                    packets.back().bytes.push_back(
                        static_cast<char>(std::stoi(g.substr(i, 2), nullptr, 16)));
                }
            }
        }
    }
    return packets;
}

std::string decodeErrors(const std::filesystem::path& file) {
    const auto out =
        runCapture("ffmpeg -nostdin -v error -i '" + file.string() + "' -map 0:v:0 -f null - 2>&1");
    // An empty string means ffmpeg decoded the stream and reported no errors.
    return out ? *out : std::string("ffmpeg did not run");
}

PlayInfo playWithVlc(const std::filesystem::path& file, std::chrono::seconds limit) {
    // The callbacks are captureless lambdas, so they can only reach static state; the flags are
    // reset here so an earlier playback does not end this one.
    static std::atomic<int> ended;
    static std::atomic<int> failed;
    ended = 0;
    failed = 0;
    PlayInfo info;
    const char* args[] = {"--aout=dummy", "--vout=dummy", "--no-audio", "--quiet"};
    libvlc_instance_t* vlc = libvlc_new(4, args);
    if (!vlc) {
        info.error = true;
        return info;
    }
    libvlc_media_t* media = libvlc_media_new_path(vlc, file.c_str());
    libvlc_media_player_t* player = libvlc_media_player_new_from_media(media);
    libvlc_event_manager_t* events = libvlc_media_player_event_manager(player);
    libvlc_event_attach(
        events, libvlc_MediaPlayerEndReached, [](const libvlc_event_t*, void*) { ended = 1; },
        nullptr);
    libvlc_event_attach(
        events, libvlc_MediaPlayerEncounteredError,
        [](const libvlc_event_t*, void*) { failed = 1; }, nullptr);
    libvlc_media_player_play(player);
    libvlc_media_player_set_rate(player, kPlaybackRate);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Length and time are polled every 20 ms, and the largest value seen is kept, since the player
    // can report -1 or 0 before it knows them.
    while (!ended && !failed && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        info.lengthMs = std::max<long long>(info.lengthMs, libvlc_media_player_get_length(player));
        info.lastTimeMs =
            std::max<long long>(info.lastTimeMs, libvlc_media_player_get_time(player));
    }
    // If the deadline passes before playback ends or fails, both reachedEnd and error stay false.
    info.reachedEnd = ended;
    info.error = failed;
    libvlc_media_player_stop(player);
    libvlc_media_player_release(player);
    libvlc_media_release(media);
    libvlc_release(vlc);
    return info;
}

// The socket is bound to a loopback port but never listens, so connections to port_ are refused
// while this socket keeps the port from being handed to another socket; if any step fails, port_
// is not set.
ClosedPort::ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port_ = ntohs(addr.sin_port);
    }
}

ClosedPort::~ClosedPort() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::string readFileBytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    // A file that cannot be opened gives an empty string.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace kwnet::test
