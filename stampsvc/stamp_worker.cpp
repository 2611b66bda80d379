#include "stampsvc/stamp_worker.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "common/text.h"
#include "platform/clock/clock.h"
#include "platform/ini/ini_file.h"
#include "platform/process/process.h"
#include "stampsvc/service_log.h"
#include "stampsvc/settings.h"
#include "stampsvc/stamp_writer.h"

std::mutex g_csQueue;
std::deque<QueuedRequest> g_vecRequest;

namespace {

// The Windows name of the watched program ("OXA.exe") turned into the executable of this suite's
// client: <suite>/OXA/OXA, the suite being the folder above the service's own.
std::string watchedProgram() {
    std::wstring name = kDefaultWatchName;
    if (auto path = Utf8ToWide(g_strIniPath)) {
        name = platform::iniReadString(*path, kWatchSection, kWatchNameKey, kDefaultWatchName);
    }
    const std::string utf8(CutUtf8(WideToUtf8(name), kWatchNameMaxBytes));
    // g_strIniPath is <suite>/Sumrook/config/language.ini.
    const std::filesystem::path suite =
        std::filesystem::path(g_strIniPath).parent_path().parent_path().parent_path();
    return (suite / kWatchFolder / platform::programName(utf8 + ".exe")).string();
}

// Ends the process from the worker without running static destructors under the listener, which
// still uses the queue and its lock.
[[noreturn]] void endService() {
    {
        std::lock_guard lock(g_csQueue);
        for (const QueuedRequest& item : g_vecRequest) {
            ServiceLine("Sumrook: %s not stamped: still being recorded at exit",
                        PrintableText(item.request.szPath).c_str());
        }
    }
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(1);
}

}  // namespace

bool QueueRequest(const MD5_REQUEST& request) {
    {
        std::lock_guard lock(g_csQueue);
        if (g_vecRequest.size() < kMaxQueuedRequests) {
            g_vecRequest.push_back({request, std::nullopt});
            return true;
        }
    }
    ServiceLine("Sumrook: request dropped: the queue holds %zu requests already",
                kMaxQueuedRequests);
    return false;
}

void DrainQueue() {
    std::vector<QueuedRequest> busy;
    for (;;) {
        QueuedRequest item;
        {
            std::lock_guard lock(g_csQueue);
            if (g_vecRequest.empty()) break;
            item = g_vecRequest.front();
            g_vecRequest.pop_front();
        }
        if (WriteFileMD5(item.request.szPath) != kStampBusy) continue;

        const auto now = std::chrono::steady_clock::now();
        if (!item.retryUntil) item.retryUntil = now + platform::scaled(kBusyRetryTime);
        if (now >= *item.retryUntil) {
            ServiceLine("Sumrook: %s not stamped: still being recorded after %lld min",
                        PrintableText(item.request.szPath).c_str(),
                        static_cast<long long>(kBusyRetryTime.count()));
            continue;
        }
        busy.push_back(item);
    }
    std::lock_guard lock(g_csQueue);
    g_vecRequest.insert(g_vecRequest.end(), busy.begin(), busy.end());
}

void MD5WorkThread() {
    const std::string watched = watchedProgram();
    std::this_thread::sleep_for(platform::scaled(kWatchPeriod));
    for (;;) {
        // The look comes before the drain, so requests queued before the program ended are
        // stamped before the service ends. Matched by path: a client of another suite, or any
        // program of the same name, keeps no service of this suite alive.
        const bool running = !platform::findProgramProcesses(watched).empty();
        DrainQueue();
        if (!running) endService();
        std::this_thread::sleep_for(platform::scaled(kWatchPeriod));
    }
}
