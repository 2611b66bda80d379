// Start-up and shut-down of the server program around its main window: the single instance, the
// application state's paths, the database, the main window's modal run and the clean-up after it.
#pragma once

class CTesslyDlg;

// The exit status of a server whose display went away: not 0, so that its watchdog starts the
// next server (offscreen) at once.
inline constexpr int kExitDisplayLost = 3;
class QApplication;

class CTesslyAppMain {
public:
    // Runs the program; the process's exit code.
    static int Run(QApplication& app);

private:
    static bool InitInstance(QApplication& app);
    static int ExitInstance();
};

// Asks a running server's window to restore itself and come to the front; false when no window
// answered (the first server has not got that far yet, or none runs).
bool RaiseFirstInstance();

// Makes the process stop recording cleanly and end with kExitDisplayLost, instead of letting Qt
// exit under the recording threads, when the X display goes away. Call once, before Qt starts
// (QApplication): Qt's own messages on the way keep going where they went.
void InstallDisplayLossHandler();

// Runs the main window: its start-up, then the event loop until the window has shut down. SIGTERM
// and SIGINT close it as its Close does while it runs, its start-up included.
void RunMainWindow(QApplication& app, CTesslyDlg& dlg);
