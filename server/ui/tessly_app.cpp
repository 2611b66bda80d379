#include "server/ui/tessly_app.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QLocalSocket>
#include <QSocketNotifier>
#include <QThread>

#include "common/text.h"
#include "platform/ini/ini_file.h"
#include "platform/instance/instance_lock.h"
#include "platform/paths/paths.h"
#include "platform/process/process.h"
#include "server/app_state.h"
#include "server/core/device_fleet.h"
#include "server/core/device_reaper.h"
#include "server/core/server_db.h"
#include "server/flag_file.h"
#include "server/language.h"
#include "server/ui/about_dlg.h"
#include "server/ui/document_open.h"
#include "server/ui/log_search_dlg.h"
#include "server/ui/main_window.h"
#include "server/ui/mod_device_dlg.h"
#include "server/ui/qt_prompt.h"
#include "server/ui/record_plan_dlg.h"
#include "server/write_log.h"

namespace {

constexpr char kInstanceLockFile[] = "Tessly.lock";
constexpr int kRaiseTimeoutMs = 1000;

std::unique_ptr<platform::InstanceLock> g_instanceLock;
int g_signalPipe[2] = {-1, -1};

void onTerminate(int) {
    const char byte = 1;
    (void)!::write(g_signalPipe[1], &byte, 1);
}

// SIGTERM and SIGINT close the window as its Close does: recording stops first, the flag file
// says the exit was clean, and no device thread outlives the program. The handler only writes a
// byte; the window's thread reads it, also inside a message box's event loop.
class TerminateSignals {
public:
    explicit TerminateSignals(CTesslyDlg& dlg) {
        if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
            WriteLog("terminate signals: no pipe, the default action stays");
            return;
        }
        m_notifier = std::make_unique<QSocketNotifier>(g_signalPipe[0], QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, &dlg, [&dlg] {
            char buf[16];
            while (::read(g_signalPipe[0], buf, sizeof(buf)) > 0) {
            }
            WriteLog("terminate signal: closing");
            dlg.close();
        });
        struct sigaction action {};
        action.sa_handler = onTerminate;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGTERM, &action, nullptr);
        ::sigaction(SIGINT, &action, nullptr);
    }
    ~TerminateSignals() {
        if (!m_notifier) return;
        ::signal(SIGTERM, SIG_DFL);
        ::signal(SIGINT, SIG_DFL);
        m_notifier.reset();
        for (int& fd : g_signalPipe) {
            ::close(fd);
            fd = -1;
        }
    }
    TerminateSignals(const TerminateSignals&) = delete;
    TerminateSignals& operator=(const TerminateSignals&) = delete;

private:
    std::unique_ptr<QSocketNotifier> m_notifier;
};

// The display going away: Qt's xcb platform says "The X11 connection broke ..." on the GUI thread
// and then calls exit(1), which destroyed the program's objects under the device threads still
// recording (SIGSEGV, every file cut). The message is the last moment the program has: the
// handler stops recording as a stop does, says why, and ends the process itself, never returning
// to Qt. The status is not 0, so the watchdog takes it for a crash and starts the next server at
// once; that one finds the display gone and runs offscreen, recording when this one recorded.
constexpr char kDisplayLossMessage[] = "The X11 connection broke";

QtMessageHandler g_previousMessageHandler = nullptr;
std::atomic<CTesslyDlg*> g_displayWatchedDlg{nullptr};
std::atomic<bool> g_displayLost{false};

[[noreturn]] void endForLostDisplay(const QString& message) {
    const char* display = std::getenv("DISPLAY");
    const std::string said = message.toStdString();
    WriteLogAlways(
        "the display %s went away (%s): recording stops as at a stop, every file is "
        "closed, and the server ends with status %d for its watchdog to start it "
        "again offscreen",
        display ? display : "", said.c_str(), kExitDisplayLost);
    CTesslyDlg* dlg = g_displayWatchedDlg.load();
    const std::optional<bool> resume = dlg ? dlg->StopForLostDisplay() : std::optional<bool>(false);
    if (!resume) {
        WriteLog("the window was closing as the display went away: a clean exit");
        std::_Exit(0);
    }
    WriteLog("recording stopped for the lost display; the next server %s",
             *resume ? "records again" : "does not record");
    std::_Exit(kExitDisplayLost);
}

void onQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (g_previousMessageHandler) g_previousMessageHandler(type, context, message);
    const QCoreApplication* app = QCoreApplication::instance();
    if (type != QtWarningMsg || !message.startsWith(QLatin1String(kDisplayLossMessage)) || !app ||
        QThread::currentThread() != app->thread()) {
        return;
    }
    // A second word of it while the first is handled: the stop itself reached the display.
    if (g_displayLost.exchange(true)) std::_Exit(kExitDisplayLost);
    endForLostDisplay(message);
}

// Watches for the display going away while the window runs; outside it, only the process ends.
class DisplayLossWatch {
public:
    explicit DisplayLossWatch(CTesslyDlg& dlg) { g_displayWatchedDlg = &dlg; }
    ~DisplayLossWatch() { g_displayWatchedDlg = nullptr; }
    DisplayLossWatch(const DisplayLossWatch&) = delete;
    DisplayLossWatch& operator=(const DisplayLossWatch&) = delete;
};

MainWindowServices serverServices() {
    MainWindowServices services;
    services.writeEvent = [](const LogEventType& event) {
        CServerDB::GetInstance()->WriteEvent(event);
    };
    services.getVideoConfig = [](__VideoConfig& config) {
        return CServerDB::GetInstance()->GetVideoConfig(config);
    };
    services.loadAllDevices = [] { CServerDB::GetInstance()->LoadAllDevices(theApp.m_mapDevice); };
    services.openLogSearch = [] { RunLogSearchDlg(theApp.m_pMainDlg); };
    services.openAbout = [] { RunAboutDlg(theApp.m_pMainDlg); };
    services.openDocument = [](const std::string& path) {
        OpenDocumentWatched(path, theApp.m_pMainDlg);
    };
    services.modifyDevice = [](int devId, int channel) {
        return RunModDeviceDlg(devId, channel, theApp.m_pMainDlg);
    };
    services.openRecordPlan = [] {
        CTesslyDlg* main = theApp.m_pMainDlg;
        // Nor while a start or stop of recording is still under way.
        if (!main || main->RecordControl().IsWorkerRunning()) return;
        RunRecordPlanDlg(main, [main] { main->OnUpdateDevList(); });
    };
    return services;
}

// A second start ends without a window of its own: whoever started it (a script, a terminal, the
// watchdog's log) learns why, and which server runs.
void SaySecondStartEnds() {
    std::string other;
    std::error_code ec;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    for (const pid_t pid : platform::findProgramProcesses(self)) {
        if (pid != ::getpid()) other += (other.empty() ? " (pid " : ", ") + std::to_string(pid);
    }
    if (!other.empty()) other += ")";
    const std::string line = "Tessly: another server of this folder runs already" + other +
                             " and holds its instance lock Tessly.lock: its window was asked to "
                             "come to the front, and this start ends.";
    std::fprintf(stderr, "%s\n", line.c_str());
    WriteLog("%s", line.c_str());
}

}  // namespace

bool RaiseFirstInstance() {
    const auto native = platform::toNativePath(CTesslyDlg::WindowMarkPath());
    if (!native) return false;
    QLocalSocket socket;
    socket.connectToServer(QString::fromStdString(*native));
    if (!socket.waitForConnected(kRaiseTimeoutMs)) return false;
    socket.write("raise\n");
    return socket.waitForBytesWritten(kRaiseTimeoutMs);
}

void InstallDisplayLossHandler() {
    if (!g_previousMessageHandler) g_previousMessageHandler = qInstallMessageHandler(onQtMessage);
}

void RunMainWindow(QApplication& app, CTesslyDlg& dlg) {
    const TerminateSignals terminateSignals(dlg);
    const DisplayLossWatch displayLossWatch(dlg);
    dlg.OnInitDialog();
    // A close during the start-up has already shut the window down: it is never shown.
    if (dlg.IsShutDown()) return;
    // Connected only now, so that a shut-down during the start-up leaves no quit queued for a
    // later run of the event loop (a quit closes every window first).
    QObject::connect(&dlg, &CTesslyDlg::shutDown, &app, &QCoreApplication::quit,
                     Qt::QueuedConnection);
    dlg.show();
    app.exec();
}

bool CTesslyAppMain::InitInstance(QApplication& app) {
    theApp.m_strAppDir = GetModuleDir();
    // A settings file refused for its size shows in the server's own log as well.
    platform::setIniReport([](const std::string& line) { WriteLog("%s", line.c_str()); });
    const auto lockPath = platform::toNativePath(theApp.m_strAppDir + L"Tessly.lock");
    g_instanceLock = std::make_unique<platform::InstanceLock>(lockPath.value_or(kInstanceLockFile));
    if (!g_instanceLock->acquired()) {
        // Another server holds the lock: raise its window. When none answers yet it goes on
        // as a first start, as it always did.
        if (RaiseFirstInstance()) {
            SaySecondStartEnds();
            return false;
        }
        WriteLog("another server holds the instance lock but shows no window yet");
    }

    InstallServerPrompt();
    theApp.m_bRecording = 0;
    theApp.m_strDBPath = theApp.m_strAppDir + L"db\\Quillon.db";
    theApp.m_pDB = CServerDB::GetInstance();
    theApp.m_pDB->Open(theApp.m_strDBPath);
    theApp.m_strProtectPath = theApp.m_strAppDir + L"Protect.exe";
    theApp.m_strFlagIniPath = theApp.m_strAppDir + kFlagFileName;
    theApp.m_hStopEvent.reset();
    theApp.m_bOverwrite = 0;
    theApp.m_pLanguage = CLanguage::GetInstance();

    {
        const std::unique_ptr<DeviceFleet> fleet = MakeDeviceMapFleet();
        CTesslyDlg dlg(*fleet, serverServices());
        RunMainWindow(app, dlg);
    }
    return false;
}

int CTesslyAppMain::ExitInstance() {
    theApp.m_hStopEvent.set();
    // A device thread that hangs in the library past every wait still uses the program's
    // objects: the process then ends without destroying them.
    if (!DeviceReaper::Instance().Shutdown()) {
        WriteLog("device threads still running at exit");
        std::_Exit(0);
    }
    if (theApp.m_pDB) theApp.m_pDB->Close();
    theApp.m_pDB = nullptr;
    return 0;
}

int CTesslyAppMain::Run(QApplication& app) {
    InitInstance(app);
    return ExitInstance();
}
