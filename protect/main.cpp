// Protect, the watchdog of the recording server in its program folder.
#include <cstdio>
#include <string>
#include <vector>

#include "common/text.h"
#include "platform/instance/instance_lock.h"
#include "protect/watchdog.h"
#include "server/write_log.h"

int main(int argc, char** argv) {
    const std::optional<protect::Limits> limits =
        protect::ParseLimits(std::vector<std::string>(argv + 1, argv + argc));
    if (!limits) {
        std::fprintf(stderr,
                     "usage: Protect [--first-backoff-ms N] [--max-backoff-ms N] "
                     "[--max-restarts N] [--window-s N]\n");
        return 2;
    }
    const std::string folder = WideToUtf8(GetModuleDir());
    // One watchdog per server: a second one for the same folder leaves at once.
    const platform::InstanceLock lock(folder + protect::kLockFile);
    if (!lock.acquired()) {
        WriteLog("[Protect] another watchdog watches this folder: this one ends");
        return 0;
    }
    return protect::Watch(folder, *limits);
}
