// Floods a control port on a loopback address for by-hand measurements: the connections are
// renewed as fast as the server closes them and either send nothing or pour junk.
//
//   ctlflood ADDRESS PORT COUNT idle|pour SECONDS
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "tools/testsupport/ctl_flood.h"

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: ctlflood ADDRESS PORT COUNT idle|pour SECONDS\n");
        return 2;
    }
    const std::string kind = argv[4];
    if (kind != "idle" && kind != "pour") {
        std::fprintf(stderr, "ctlflood: the kind is idle or pour\n");
        return 2;
    }
    const std::string address = argv[1];
    if (address.rfind("127.", 0) != 0) {
        std::fprintf(stderr, "ctlflood: loopback addresses only\n");
        return 2;
    }
    const int seconds = std::atoi(argv[5]);
    {
        testsupport::ControlFlood flood(address, std::atoi(argv[2]),
                                        static_cast<std::size_t>(std::atoi(argv[3])),
                                        kind == "idle" ? testsupport::ControlFlood::Kind::idle
                                                       : testsupport::ControlFlood::Kind::pouring);
        for (int s = 0; s < seconds; ++s) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            std::printf("%d s: %ld renewed, %llu bytes poured\n", s + 1, flood.renewed(),
                        static_cast<unsigned long long>(flood.poured()));
            std::fflush(stdout);
        }
    }
    return 0;
}
