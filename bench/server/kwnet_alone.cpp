// The device network library alone, recording every channel of the devices into files, as the
// server's device threads would but without the server: the baseline of the server benchmark.
//
// usage: kwnet_alone SECONDS FOLDER IP:PORT:CHANNELS...
// Logs in once a second until each device answers (as the server does) and says how many
// retries that took; then records until the given time has passed or SIGTERM comes.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/kwnet/login.h"
#include "platform/kwnet/kwnet.h"

namespace {

constexpr int kLinkMode = 1;
constexpr int kMainStream = 0;
constexpr int kFileTypeAvi = 0;
constexpr auto kPollPeriod = std::chrono::seconds(1);

std::atomic<bool> g_stop{false};

}  // namespace

int main(int argc, char** argv) {
    struct Device {
        std::string ip;
        int port = 0;
        int channels = 0;
        KW_HANDLE handle = 0;
    };
    std::vector<Device> devices;
    for (int i = 3; i < argc; ++i) {
        char ip[64] = {};
        Device d;
        if (std::sscanf(argv[i], "%63[^:]:%d:%d", ip, &d.port, &d.channels) != 3) break;
        d.ip = ip;
        devices.push_back(d);
    }
    if (argc < 4 || devices.size() != static_cast<std::size_t>(argc - 3)) {
        std::fprintf(stderr, "usage: kwnet_alone SECONDS FOLDER IP:PORT:CHANNELS...\n");
        return 2;
    }
    const int seconds = std::atoi(argv[1]);
    const std::filesystem::path folder = argv[2];
    std::filesystem::create_directories(folder);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::signal(SIGTERM, [](int) { g_stop = true; });

    int retries = 0;
    for (Device& d : devices) {
        d.handle = kw_net_initServerInfo(d.ip.c_str(), d.port, "", "");
        if (d.handle == 0 || !bench::loginWithRetries(d.handle, retries)) {
            std::fprintf(stderr, "kwnet_alone: log-in to %s failed\n", d.ip.c_str());
            return 1;
        }
        for (int c = 0; c < d.channels; ++c) {
            if (kw_net_openChannelStream(d.handle, c, kLinkMode, kMainStream, 0) != 0 ||
                kw_net_startChannelStream(d.handle, c, kLinkMode, 1) != 0) {
                std::fprintf(stderr, "kwnet_alone: %s channel %d did not open\n", d.ip.c_str(), c);
            }
        }
    }
    std::printf("kwnet_alone: %d log-in retries\n", retries);
    std::fflush(stdout);
    // As the server's device thread does once a tick: ask for the link and each channel's
    // status, and start recording where the stream is ready for it.
    std::vector<std::vector<bool>> recording;
    for (const Device& d : devices) recording.emplace_back(static_cast<std::size_t>(d.channels));
    while (std::chrono::steady_clock::now() < end && !g_stop) {
        std::this_thread::sleep_for(kPollPeriod);
        for (std::size_t i = 0; i < devices.size(); ++i) {
            const Device& d = devices[i];
            kw_net_getHeartbeatStatus(d.handle);
            for (int c = 0; c < d.channels; ++c) {
                kw_net_getChannelStatus(d.handle, c);
                if (recording[i][static_cast<std::size_t>(c)]) continue;
                const std::string file =
                    (folder / (d.ip + "_ch" + std::to_string(c) + ".avi")).string();
                recording[i][static_cast<std::size_t>(c)] =
                    kw_net_startRecord(d.handle, c, file.c_str(), kFileTypeAvi) == 0;
            }
        }
    }
    for (const Device& d : devices) {
        for (int c = 0; c < d.channels; ++c) {
            kw_net_stopRecord(d.handle, c);
            kw_net_closeChannelStream(d.handle, c, kLinkMode, 0);
        }
        kw_net_userLogout(d.handle);
        kw_net_deinitServerInfo(d.handle);
    }
    return 0;
}
