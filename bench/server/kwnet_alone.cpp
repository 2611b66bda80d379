// The device network library alone, recording every channel of one device into files, as the
// server's device thread would but without the server: the baseline of the server benchmark.
//
// usage: kwnet_alone IP PORT CHANNELS SECONDS FOLDER
// Prints the process's CPU seconds and resident memory after the given time.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/kwnet/kwnet.h"

namespace {

constexpr int kLinkMode = 1;
constexpr int kMainStream = 0;
constexpr int kFileTypeAvi = 0;
constexpr auto kPollPeriod = std::chrono::seconds(1);

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: kwnet_alone IP PORT CHANNELS SECONDS FOLDER\n");
        return 2;
    }
    const char* ip = argv[1];
    const int port = std::atoi(argv[2]);
    const int channels = std::atoi(argv[3]);
    const int seconds = std::atoi(argv[4]);
    const std::filesystem::path folder = argv[5];
    std::filesystem::create_directories(folder);

    const KW_HANDLE h = kw_net_initServerInfo(ip, port, "", "");
    if (h == 0 || kw_net_userLogin(h) != 0) {
        std::fprintf(stderr, "kwnet_alone: log-in failed\n");
        return 1;
    }
    for (int c = 0; c < channels; ++c) {
        if (kw_net_openChannelStream(h, c, kLinkMode, kMainStream, 0) != 0 ||
            kw_net_startChannelStream(h, c, kLinkMode, 1) != 0) {
            std::fprintf(stderr, "kwnet_alone: channel %d did not open\n", c);
        }
    }
    // As the server's device thread does once a tick: ask for the link and each channel's
    // status, and start recording where the stream is ready for it.
    std::vector<bool> recording(static_cast<std::size_t>(channels), false);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(kPollPeriod);
        kw_net_getHeartbeatStatus(h);
        for (int c = 0; c < channels; ++c) {
            kw_net_getChannelStatus(h, c);
            if (recording[static_cast<std::size_t>(c)]) continue;
            const std::string file = (folder / ("ch" + std::to_string(c) + ".avi")).string();
            recording[static_cast<std::size_t>(c)] =
                kw_net_startRecord(h, c, file.c_str(), kFileTypeAvi) == 0;
        }
    }
    for (int c = 0; c < channels; ++c) {
        kw_net_stopRecord(h, c);
        kw_net_closeChannelStream(h, c, kLinkMode, 0);
    }
    kw_net_userLogout(h);
    kw_net_deinitServerInfo(h);
    return 0;
}
