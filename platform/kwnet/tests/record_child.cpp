// Records one channel of a loopback camera through kwNetLib until it is killed or the time is
// up; the tests kill it to show what a crash leaves behind.
// Usage: kwnet_record_child <port> <user> <password> <channel> <file> <seconds>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/kwnet/kwnet.h"

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: kwnet_record_child port user password channel file seconds\n");
        return 2;
    }
    const int channel = std::atoi(argv[4]);
    KW_HANDLE h = kw_net_initServerInfo("127.0.0.1", std::atoi(argv[1]), argv[2], argv[3]);
    // A camera on a busy machine may answer its first log-in late: ask again for a while.
    int login = KW_NET_ERR_UNREACHABLE;
    for (int i = 0; h && i < 90 && login == KW_NET_ERR_UNREACHABLE; ++i) {
        login = kw_net_userLogin(h);
    }
    if (!h || login != KW_NET_OK || kw_net_openChannelStream(h, channel, 1, 0, 0) != KW_NET_OK ||
        kw_net_startChannelStream(h, channel, 1, 1) != KW_NET_OK) {
        return 1;
    }
    int r = KW_NET_ERR_NOT_READY;
    for (int i = 0; i < 900 && r == KW_NET_ERR_NOT_READY; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        r = kw_net_startRecord(h, channel, argv[5], 1);
    }
    if (r != KW_NET_OK) {
        return 1;
    }
    std::printf("RECORDING\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(argv[6])));
    kw_net_stopRecord(h, channel);
    kw_net_closeChannelStream(h, channel, 1, 0);
    kw_net_userLogout(h);
    kw_net_deinitServerInfo(h);
    return 0;
}
