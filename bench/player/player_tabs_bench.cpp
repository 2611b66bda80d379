// The player's window, started as Lumbrel starts it, then its four browser tabs opened one after
// another: after the start and after each tab's page has loaded and settled, the player's
// resident memory and the proportional memory (PSS) of the player with every process it started
// (Chromium's). Run by player_bench.sh inside a suite laid out by it; the program folder is the
// first argument.
#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "player/core/language_pack.h"
#include "player/ui/browser_host.h"
#include "player/ui/main_frame_wnd.h"
#include "player/ui/player_prompt.h"

namespace {

constexpr int kSettleMs = 2000;
constexpr int kLoadTimeoutMs = 120000;

void wait(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// A field "Name: value kB" of a /proc file, in KiB; 0 when absent.
long procKiB(const std::string& file, const char* name) {
    std::ifstream in(file);
    std::string line;
    const std::string prefix = std::string(name) + ":";
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
    }
    return 0;
}

// This process and everything below it.
std::vector<int> processTree() {
    std::vector<int> tree = {::getpid()};
    std::vector<std::pair<int, int>> parents;  // pid, ppid
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool ok = false;
        const int pid = entry.toInt(&ok);
        if (!ok) continue;
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string stat;
        std::getline(in, stat);
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state;
        int ppid = 0;
        rest >> state >> ppid;
        parents.emplace_back(pid, ppid);
    }
    for (std::size_t i = 0; i < tree.size(); ++i) {
        for (const auto& [pid, ppid] : parents) {
            if (ppid == tree[i]) tree.push_back(pid);
        }
    }
    return tree;
}

void report(const char* when) {
    long pss = 0;
    const std::vector<int> tree = processTree();
    for (int pid : tree) pss += procKiB("/proc/" + std::to_string(pid) + "/smaps_rollup", "Pss");
    std::printf("%-10s player RSS %7.1f MiB   all %zu processes PSS %7.1f MiB\n", when,
                procKiB("/proc/self/status", "VmRSS") / 1024.0, tree.size(), pss / 1024.0);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PROGRAM_FOLDER/\n", argv[0]);
        return 2;
    }
    PrepareWebEngine();
    QApplication app(argc, argv);
    InstallPlayerPrompt();
    const QString programDir = QDir(QString::fromLocal8Bit(argv[1])).absolutePath() + '/';
    CLanguagePack::GetInstance()->Load(ReadCurrentLanguage(), programDir.toStdWString());
    int result = 0;
    {
        CMainFrameWnd window(PlayerSettings{programDir, {"--vout=dummy", "--aout=dummy"}, nullptr});
        window.Create(QStringLiteral("Lumbrel"));
        window.show();
        wait(kSettleMs);
        report("start");
        const char* const tabs[] = {"tabLib", "tabFind", "tabMine", "tabCloud"};
        for (int i = 0; i < kBrowserTabCount; ++i) {
            auto* option = window.FindControl<QAbstractButton>(tabs[i]);
            if (option) option->click();
            auto* host = window.FindControl<CBrowserHost>(kBrowserHosts[i]);
            QWidget* view = host ? host->View() : nullptr;
            if (!view) {
                std::fprintf(stderr, "%s: no web view\n", tabs[i]);
                result = 1;
                break;
            }
            // By the signal's name: the harness links no more of the engine than the player.
            QEventLoop loading;
            QObject::connect(view, SIGNAL(loadFinished(bool)), &loading, SLOT(quit()));
            QTimer::singleShot(kLoadTimeoutMs, &loading, &QEventLoop::quit);
            QElapsedTimer clock;
            clock.start();
            loading.exec();
            const qint64 loadMs = clock.elapsed();
            wait(kSettleMs);
            report(tabs[i]);
            std::printf("%-10s page loaded in %lld ms\n", "", static_cast<long long>(loadMs));
        }
    }
    CLanguagePack::Release();
    return result;
}
