// Runs the test device service on its own: onvifdev ADDRESS PORT USER PASSWORD.
// Prints each time it was given; runs until killed.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "tools/onvifdev/onvif_device.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: onvifdev ADDRESS PORT USER PASSWORD\n");
        return 2;
    }
    tools::OnvifDevice device(argv[1], static_cast<std::uint16_t>(std::atoi(argv[2])), argv[3],
                              argv[4]);
    if (!device.listening()) {
        std::fprintf(stderr, "onvifdev: cannot listen on %s:%s\n", argv[1], argv[2]);
        return 1;
    }
    std::printf("listening on %s\n", device.serviceUrl().c_str());
    std::fflush(stdout);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    int sig = 0;
    sigwait(&set, &sig);
    return 0;
}
