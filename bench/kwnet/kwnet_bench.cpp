// Benchmark of kwNetLib against ffmpeg: records N loopback test-camera streams for a while in one
// process through the library, then the same streams with one `ffmpeg -c copy` process each, and
// reports CPU seconds per stream-minute and resident memory per stream for both.
//
// Usage: kwnet_bench [--streams 32] [--seconds 60] [--kbps 2000] [--size 640x360]
//                    [--per-camera 8] [--out DIR] [--skip-ffmpeg] [--frames]
//                    [--lib-cpus LIST] [--ffmpeg-cpus LIST] [--camera-cpus LIST]
//                    [--camera-arg ARG]... [--instructions] [--partial]
// CPU and memory are read from /proc for the recording processes only (not the cameras), over
// the time when every stream records. The library logs in once a second until each camera
// answers (as the server does) and the retries are reported. --frames counts the frames of each
// of the library's files (ffprobe) against 25 per second of the time it recorded, and reports
// the smallest ratio. The *-cpus options pin each side to CPUs (taskset -c LIST); scale_bench.sh
// uses them for its 2-core scale run and reads the last line, which starts with "SCALE".
// Each --camera-arg goes to every test camera (such as "--param-sets" "inband"). The write calls
// of each side are counted from /proc/PID/io (syscw, every thread's); --instructions also
// counts the library's user-space instructions with `perf stat`, steadier than CPU time on a
// busy machine. --partial measures the streams that record when not all of them start (the run at
// the library's limit): once no stream has started for a while, the run goes on with those that
// record, and the per-stream figures are theirs.
#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/kwnet/login.h"
#include "platform/kwnet/kwnet.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kUser[] = "admin";
constexpr char kPassword[] = "secret";
// How long every stream may take to start recording: more streams, and a busy machine, take
// longer to open and probe; the measurement begins only once all record.
std::chrono::milliseconds startLimit(std::size_t streams) {
    return 60s + 500ms * static_cast<long>(streams);
}
constexpr auto kRssSampleEvery = 2s;
// With --partial, how long without a new stream recording ends the wait for the rest.
constexpr auto kPartialPatience = 30s;

struct Options {
    int streams = 32;
    int seconds = 60;
    int kbps = 2000;
    std::string size = "640x360";
    int perCamera = 8;
    fs::path out = fs::temp_directory_path() / "kwnet_bench";
    bool ffmpeg = true;
    bool frames = false;
    std::string libCpus, ffmpegCpus, cameraCpus;  // taskset lists; empty: not pinned
    std::vector<std::string> cameraArgs;
    bool instructions = false;
    bool partial = false;
};

// The camera's frame rate: a file of S seconds should hold 25 * S frames.
constexpr double kFramesPerSecond = 25;
// Lengths of the library's recordings, written by the recording child beside them.
constexpr char kLengthsFile[] = "lengths.txt";

// The command, pinned to the CPUs when a list is given.
std::vector<std::string> pinned(const std::string& cpus, std::vector<std::string> args) {
    if (!cpus.empty()) args.insert(args.begin(), {"taskset", "-c", cpus});
    return args;
}

struct Camera {
    pid_t pid = -1;
    int port = 0;
    int channels = 0;
};

struct Figures {
    double cpuSeconds = 0;   // over the measured time, all processes
    double rssMiB = 0;       // peak resident memory, all processes together
    double baselineMiB = 0;  // resident memory before any stream (library only)
    double measuredSeconds = 0;
    std::uintmax_t bytes = 0;
    double writeCalls = 0;     // over the measured time, all processes
    double instructions = -1;  // user-space, library only; -1: not counted
};

// The write-class system calls a process has made so far (every thread's).
double writeCallsOf(pid_t pid) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    double value = 0;
    while (io >> key >> value) {
        if (key == "syscw:") return value;
    }
    return 0;
}

pid_t spawn(const std::vector<std::string>& args, int stdoutFd = -1, bool quiet = true) {
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdoutFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
    }
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Reads one line from the descriptor within the time.
std::string readLine(int fd, std::chrono::milliseconds limit) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) {
            continue;
        }
        char c;
        if (::read(fd, &c, 1) != 1) {
            break;
        }
        line += c;
    }
    return line;
}

double cpuSecondsOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) {
            utime = std::stoull(f);
        } else if (i == 15) {
            stime = std::stoull(f);
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double rssMiBOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::atof(line.c_str() + 6) / 1024.0;
        }
    }
    return 0;
}

// p<port>_ch<channel>.avi
std::string fileName(int port, int channel) {
    std::ostringstream name;
    name << 'p' << port << "_ch" << channel << ".avi";
    return name.str();
}

std::uintmax_t bytesIn(const fs::path& dir) {
    std::uintmax_t total = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        total += e.file_size(ec);
    }
    return total;
}

void endAll(const std::vector<pid_t>& pids, int signal) {
    for (pid_t p : pids) {
        ::kill(p, signal);
    }
    for (pid_t p : pids) {
        ::waitpid(p, nullptr, 0);
    }
}

std::vector<std::string> cameraCommand(const Options& o, int channels) {
    std::vector<std::string> args = {TESTCAM_PATH,
                                     "--channels",
                                     std::to_string(channels),
                                     "--user",
                                     kUser,
                                     "--password",
                                     kPassword,
                                     "--auth",
                                     "digest",
                                     "--size",
                                     o.size,
                                     "--kbps",
                                     std::to_string(o.kbps),
                                     "--pattern",
                                     "snow"};
    args.insert(args.end(), o.cameraArgs.begin(), o.cameraArgs.end());
    return args;
}

std::vector<Camera> startCameras(const Options& o) {
    std::vector<Camera> cameras;
    for (int left = o.streams; left > 0; left -= o.perCamera) {
        int pipeFd[2];
        if (::pipe2(pipeFd, O_CLOEXEC) != 0) {
            break;
        }
        Camera c;
        c.channels = std::min(left, o.perCamera);
        c.pid = spawn(pinned(o.cameraCpus, cameraCommand(o, c.channels)), pipeFd[1]);
        ::close(pipeFd[1]);
        const std::string line = readLine(pipeFd[0], 30s);
        ::close(pipeFd[0]);
        if (line.rfind("READY ", 0) == 0) {
            c.port = std::atoi(line.c_str() + 6);
        }
        cameras.push_back(c);
    }
    return cameras;
}

// The child: records every channel of the cameras through the library until SIGTERM.
std::atomic<bool> g_stop{false};

int recordChild(const fs::path& dir, const std::vector<std::pair<int, int>>& cameras,
                bool partial) {
    ::signal(SIGTERM, [](int) { g_stop = true; });
    std::printf("BASELINE\n");
    std::fflush(stdout);
    // The parent samples the baseline now.
    std::this_thread::sleep_for(500ms);
    struct Channel {
        KW_HANDLE handle;
        int channel;
        std::string file;
        bool recording = false;
        std::chrono::steady_clock::time_point since;
        double seconds = 0;  // recorded, once stopped
    };
    std::vector<KW_HANDLE> handles;
    std::vector<Channel> channels;
    int retries = 0;
    for (const auto& [port, count] : cameras) {
        const KW_HANDLE h = kw_net_initServerInfo("127.0.0.1", port, kUser, kPassword);
        if (!h || !bench::loginWithRetries(h, retries)) {
            std::fprintf(stderr, "login to port %d failed\n", port);
            return 1;
        }
        handles.push_back(h);
        for (int ch = 0; ch < count; ++ch) {
            kw_net_openChannelStream(h, ch, 1, 0, 0);
            kw_net_startChannelStream(h, ch, 1, 1);
            channels.push_back({h, ch, (dir / fileName(port, ch)).string(), false, {}, 0});
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + startLimit(channels.size());
    std::size_t started = 0;
    auto lastStart = std::chrono::steady_clock::now();
    auto waitedEnough = [&] {
        return partial && started > 0 &&
               std::chrono::steady_clock::now() - lastStart > kPartialPatience;
    };
    while (started < channels.size() && std::chrono::steady_clock::now() < deadline && !g_stop &&
           !waitedEnough()) {
        for (Channel& c : channels) {
            if (!c.recording && kw_net_startRecord(c.handle, c.channel, c.file.c_str(), 1) == 0) {
                c.recording = true;
                c.since = lastStart = std::chrono::steady_clock::now();
                ++started;
            }
        }
        std::this_thread::sleep_for(100ms);
    }
    const bool enough = started == channels.size() || (partial && started > 0);
    std::printf(enough ? "RECORDING %d %zu\n" : "FAILED %d %zu\n", retries, started);
    std::fflush(stdout);
    while (!g_stop) {
        std::this_thread::sleep_for(50ms);
    }
    // The devices close side by side, as the server's device threads do: one after another,
    // hundreds of streams on a busy library take minutes to close.
    std::vector<std::thread> closers;
    for (KW_HANDLE h : handles) {
        closers.emplace_back([h, &channels] {
            for (Channel& c : channels) {
                if (c.handle != h) continue;
                c.seconds =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - c.since)
                        .count();
                kw_net_stopRecord(c.handle, c.channel);
                kw_net_closeChannelStream(c.handle, c.channel, 1, 0);
            }
            kw_net_userLogout(h);
            kw_net_deinitServerInfo(h);
        });
    }
    for (std::thread& t : closers) t.join();
    std::ofstream lengths(dir / kLengthsFile);
    for (const Channel& c : channels) {
        if (c.recording) lengths << c.file << '\t' << c.seconds << '\n';
    }
    return enough ? 0 : 1;
}

// Samples CPU and memory of the processes over the measured time.
// A group of recording processes whose CPU and memory are measured together.
struct Group {
    std::vector<pid_t> pids;
    double cpuAtStart = 0;
    double writesAtStart = 0;
    Figures figures;
};

double writesOf(const Group& g) {
    double total = 0;
    for (pid_t p : g.pids) total += writeCallsOf(p);
    return total;
}

double cpuOf(const Group& g) {
    double total = 0;
    for (pid_t p : g.pids) {
        total += cpuSecondsOf(p);
    }
    return total;
}

// Measures the groups over the same seconds, so a busy machine weighs on both alike.
void measure(std::vector<Group*> groups, int seconds) {
    for (Group* g : groups) {
        g->cpuAtStart = cpuOf(*g);
        g->writesAtStart = writesOf(*g);
    }
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            kRssSampleEvery, end - std::chrono::steady_clock::now()));
        for (Group* g : groups) {
            double rss = 0;
            for (pid_t p : g->pids) {
                rss += rssMiBOf(p);
            }
            g->figures.rssMiB = std::max(g->figures.rssMiB, rss);
        }
    }
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (Group* g : groups) {
        g->figures.cpuSeconds = cpuOf(*g) - g->cpuAtStart;
        g->figures.writeCalls = writesOf(*g) - g->writesAtStart;
        g->figures.measuredSeconds = elapsed;
    }
}

// Starts the library's recording process; false unless every stream records (with partial: at
// least one). recording: the streams that record.
bool startLibrary(const std::vector<Camera>& cameras, const fs::path& dir, const char* self,
                  const std::string& cpus, bool partial, Group& g, int& retries, int& recording) {
    fs::create_directories(dir);
    std::vector<std::string> args = pinned(cpus, {self, "--child", dir.string()});
    if (partial) args.push_back("--partial");
    for (const Camera& c : cameras) {
        args.push_back(std::to_string(c.port) + ":" + std::to_string(c.channels));
    }
    int pipeFd[2];
    if (::pipe2(pipeFd, O_CLOEXEC) != 0) {
        return false;
    }
    const pid_t child = spawn(args, pipeFd[1], false);
    ::close(pipeFd[1]);
    g.pids = {child};
    bool ok = readLine(pipeFd[0], 10s) == "BASELINE\n";
    if (ok) {
        std::this_thread::sleep_for(200ms);
        g.figures.baselineMiB = rssMiBOf(child);
        std::size_t streams = 0;
        for (const Camera& c : cameras) streams += static_cast<std::size_t>(c.channels);
        const std::string line = readLine(pipeFd[0], bench::kLoginLimit + startLimit(streams) + 5s);
        ok = std::sscanf(line.c_str(), "RECORDING %d %d", &retries, &recording) == 2;
    }
    ::close(pipeFd[0]);
    if (!ok) {
        std::fprintf(stderr, "kwnet_bench: the library did not start every stream\n");
    }
    return ok;
}

// Starts one ffmpeg per stream; false unless every one records.
bool startFfmpeg(const std::vector<Camera>& cameras, const fs::path& dir, const std::string& cpus,
                 Group& g) {
    fs::create_directories(dir);
    std::vector<fs::path> files;
    std::vector<std::vector<std::string>> commands;
    for (const Camera& c : cameras) {
        for (int ch = 0; ch < c.channels; ++ch) {
            const fs::path file = dir / fileName(c.port, ch);
            std::ostringstream url;
            url << "rtsp://" << kUser << ':' << kPassword << "@127.0.0.1:" << c.port << "/ch" << ch
                << "/main";
            commands.push_back(
                pinned(cpus, {"ffmpeg", "-nostdin", "-loglevel", "error", "-rtsp_transport", "tcp",
                              "-i", url.str(), "-c", "copy", "-y", file.string()}));
            g.pids.push_back(spawn(commands.back()));
            files.push_back(file);
        }
    }
    // An ffmpeg records once its file has grown past the header and its first buffer.
    auto recording = [&](std::size_t i) {
        std::error_code ec;
        return fs::file_size(files[i], ec) >= 64 * 1024 && !ec;
    };
    std::size_t started = 0;
    int restarts = 0;
    const auto deadline = std::chrono::steady_clock::now() + startLimit(files.size());
    while (started < files.size() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
        started = 0;
        for (std::size_t i = 0; i < files.size(); ++i) {
            if (recording(i)) {
                ++started;
            } else if (::waitpid(g.pids[i], nullptr, WNOHANG) == g.pids[i]) {
                // Gave up on a busy camera, as the library would have retried: start it again.
                g.pids[i] = spawn(commands[i]);
                ++restarts;
            }
        }
    }
    if (restarts > 0) std::printf("ffmpeg processes started again: %d\n", restarts);
    if (started < files.size()) {
        std::fprintf(stderr, "kwnet_bench: only %zu of %zu ffmpeg processes record\n", started,
                     files.size());
        return false;
    }
    return true;
}

// ffprobe's count of the video frames in a file; -1 when it could not count.
long countFrames(const std::string& file) {
    FILE* p = ::popen(("ffprobe -v error -count_packets -select_streams v:0 -show_entries "
                       "stream=nb_read_packets -of csv=p=0 '" +
                       file + "'")
                          .c_str(),
                      "r");
    long frames = -1;
    if (p) {
        if (std::fscanf(p, "%ld", &frames) != 1) frames = -1;
        ::pclose(p);
    }
    return frames;
}

// Over the library's files, the ratio of the frames a file holds to 25 per second of the time it
// recorded: the smallest and the mean; -1 when a file could not be counted (a file that is gone
// had no frame). Files are counted a few at a time.
struct FrameRatios {
    double smallest = -1;
    double mean = -1;
};

FrameRatios frameRatios(const fs::path& dir) {
    constexpr int kCounters = 4;
    std::vector<std::pair<std::string, double>> files;
    std::ifstream lengths(dir / kLengthsFile);
    std::string file;
    double seconds = 0;
    while (std::getline(lengths, file, '\t') && lengths >> seconds) {
        lengths.ignore(1);
        files.emplace_back(file, seconds);
    }
    std::vector<double> ratios(files.size(), -1);
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> counters;
    for (int i = 0; i < kCounters; ++i) {
        counters.emplace_back([&] {
            for (std::size_t k; (k = next++) < files.size();) {
                // The library removes a file that never got a frame.
                const long frames = fs::exists(files[k].first) ? countFrames(files[k].first) : 0;
                if (frames >= 0 && files[k].second > 0) {
                    ratios[k] = static_cast<double>(frames) / (kFramesPerSecond * files[k].second);
                }
            }
        });
    }
    for (std::thread& t : counters) t.join();
    if (ratios.empty() || std::any_of(ratios.begin(), ratios.end(), [](double r) { return r < 0; }))
        return {};
    double sum = 0;
    for (double r : ratios) sum += r;
    return {*std::min_element(ratios.begin(), ratios.end()),
            sum / static_cast<double>(ratios.size())};
}

void report(const char* name, const Figures& f, int streams, bool perStreamFromBaseline) {
    const double streamMinutes = streams * f.measuredSeconds / 60.0;
    const double perStreamMiB =
        perStreamFromBaseline ? (f.rssMiB - f.baselineMiB) / streams : f.rssMiB / streams;
    std::printf("%-9s %9.2f %14.3f %10.1f %12.2f %12.1f\n", name, f.cpuSeconds,
                f.cpuSeconds / streamMinutes, f.rssMiB, perStreamMiB,
                static_cast<double>(f.bytes) / (1024.0 * 1024.0));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "--child") {
        std::vector<std::pair<int, int>> cameras;
        for (int i = 3; i < argc; ++i) {
            int port = 0, count = 0;
            if (std::sscanf(argv[i], "%d:%d", &port, &count) == 2) {
                cameras.emplace_back(port, count);
            }
        }
        const bool partial = argc > 3 && std::string(argv[3]) == "--partial";
        return recordChild(argv[2], cameras, partial);
    }
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--streams" && hasValue) {
            o.streams = std::atoi(argv[++i]);
        } else if (a == "--seconds" && hasValue) {
            o.seconds = std::atoi(argv[++i]);
        } else if (a == "--kbps" && hasValue) {
            o.kbps = std::atoi(argv[++i]);
        } else if (a == "--size" && hasValue) {
            o.size = argv[++i];
        } else if (a == "--per-camera" && hasValue) {
            o.perCamera = std::atoi(argv[++i]);
        } else if (a == "--out" && hasValue) {
            o.out = argv[++i];
        } else if (a == "--skip-ffmpeg") {
            o.ffmpeg = false;
        } else if (a == "--frames") {
            o.frames = true;
        } else if (a == "--lib-cpus" && hasValue) {
            o.libCpus = argv[++i];
        } else if (a == "--ffmpeg-cpus" && hasValue) {
            o.ffmpegCpus = argv[++i];
        } else if (a == "--camera-cpus" && hasValue) {
            o.cameraCpus = argv[++i];
        } else if (a == "--camera-arg" && hasValue) {
            o.cameraArgs.push_back(argv[++i]);
        } else if (a == "--instructions") {
            o.instructions = true;
        } else if (a == "--partial") {
            o.partial = true;
        } else {
            std::fprintf(stderr,
                         "usage: kwnet_bench [--streams N] [--seconds S] [--kbps K] [--size WxH] "
                         "[--per-camera N] [--out DIR] [--skip-ffmpeg] [--frames] "
                         "[--lib-cpus LIST] [--ffmpeg-cpus LIST] [--camera-cpus LIST] "
                         "[--camera-arg ARG]... [--instructions] [--partial]\n");
            return 2;
        }
    }
    std::error_code ec;
    fs::remove_all(o.out, ec);
    fs::create_directories(o.out);
    std::printf(
        "kwnet_bench: %d streams of %s H.264 at %d kbit/s, both recorders side by side "
        "for %d s\n",
        o.streams, o.size.c_str(), o.kbps, o.seconds);
    const std::vector<Camera> cameras = startCameras(o);
    std::vector<pid_t> cameraPids;
    bool ok = !cameras.empty();
    for (const Camera& c : cameras) {
        cameraPids.push_back(c.pid);
        ok = ok && c.port > 0;
    }
    Group lib;
    Group ff;
    int retries = 0;
    int recording = 0;
    ok = ok && startLibrary(cameras, o.out / "kwnet", argv[0], o.libCpus, o.partial, lib, retries,
                            recording);
    ok = ok && (!o.ffmpeg || startFfmpeg(cameras, o.out / "ffmpeg", o.ffmpegCpus, ff));
    if (ok) {
        std::vector<Group*> groups = {&lib};
        if (o.ffmpeg) {
            groups.push_back(&ff);
        }
        // perf runs beside the library for the measured time and prints its count when
        // interrupted.
        const fs::path perfOut = o.out / "perf.txt";
        pid_t perf = -1;
        if (o.instructions) {
            perf = spawn({"perf", "stat", "-x", ",", "-e", "instructions:u", "-o", perfOut.string(),
                          "-p", std::to_string(lib.pids.front())});
        }
        measure(groups, o.seconds);
        if (perf > 0) {
            ::kill(perf, SIGINT);
            ::waitpid(perf, nullptr, 0);
            std::ifstream in(perfOut);
            for (std::string line; std::getline(in, line);) {
                // "<not supported>" where the machine has no hardware counters (most VMs).
                if (line.find("instructions") != std::string::npos && !line.empty() &&
                    std::isdigit(static_cast<unsigned char>(line[0]))) {
                    lib.figures.instructions = std::atof(line.c_str());
                }
            }
        }
    }
    endAll(lib.pids, SIGTERM);
    endAll(ff.pids, SIGINT);
    endAll(cameraPids, SIGTERM);
    if (!ok) {
        std::fprintf(stderr, "kwnet_bench: the run failed\n");
        return 1;
    }
    lib.figures.bytes = bytesIn(o.out / "kwnet");
    ff.figures.bytes = bytesIn(o.out / "ffmpeg");
    std::printf("\n%-9s %9s %14s %10s %12s %12s\n", "recorder", "CPU s", "CPU s/str-min", "RSS MiB",
                "RSS MiB/str", "written MiB");
    report("kwNetLib", lib.figures, recording, true);
    if (o.ffmpeg) {
        report("ffmpeg", ff.figures, o.streams, false);
    }
    std::printf(
        "\nkwNetLib: one process, %.1f MiB resident before any stream; its memory per "
        "stream is the growth over that.\nffmpeg: one process per stream; its memory per "
        "stream is a whole process.\n",
        lib.figures.baselineMiB);
    std::printf("kwNetLib log-in retries (once a second): %d\n", retries);
    std::printf("kwNetLib streams recording: %d of %d\n", recording, o.streams);
    const FrameRatios frameRatio = o.frames ? frameRatios(o.out / "kwnet") : FrameRatios{};
    if (o.frames) {
        std::printf(
            "kwNetLib frames against 25 per second recorded, smallest over files: %.3f, mean: "
            "%.3f\n",
            frameRatio.smallest, frameRatio.mean);
    }
    const double libCpuPct = 100 * lib.figures.cpuSeconds / lib.figures.measuredSeconds;
    const double ffCpuPct = o.ffmpeg ? 100 * ff.figures.cpuSeconds / ff.figures.measuredSeconds : 0;
    const double streamSeconds = recording * lib.figures.measuredSeconds;
    const double libWrites = lib.figures.writeCalls / streamSeconds;
    // Giga-instructions per stream-minute; -1 when not counted.
    const double libGinstr =
        lib.figures.instructions < 0 ? -1 : lib.figures.instructions / 1e9 / (streamSeconds / 60);
    std::printf("kwNetLib: %.2f write calls per stream-second, CPU %.3f s per stream-minute",
                libWrites, lib.figures.cpuSeconds / (streamSeconds / 60));
    if (libGinstr >= 0) std::printf(", %.3f G user instructions per stream-minute", libGinstr);
    std::printf("\n");
    std::printf(
        "SCALE streams=%d lib_cpu_pct=%.1f lib_rss_mib=%.1f min_frame_ratio=%.3f "
        "ffmpeg_cpu_pct=%.1f cpu_ratio=%.2f retries=%d lib_cpu_s_per_stream_min=%.4f "
        "lib_writes_per_stream_s=%.2f lib_ginstr_per_stream_min=%.3f recording=%d "
        "mean_frame_ratio=%.3f\n",
        o.streams, libCpuPct, lib.figures.rssMiB, frameRatio.smallest, ffCpuPct,
        ffCpuPct > 0 ? libCpuPct / ffCpuPct : 0.0, retries,
        lib.figures.cpuSeconds / (streamSeconds / 60), libWrites, libGinstr, recording,
        frameRatio.mean);
    return 0;
}
