// The main window's control port: opening it, its socket notifications and the four commands.
#include <span>

#include "platform/ini/ini_file.h"
#include "server/app_state.h"
#include "server/core/control_port.h"
#include "server/core/control_port_commands.h"
#include "server/core/server_db.h"
#include "server/ui/control_port_watch.h"
#include "server/ui/main_window.h"
#include "server/write_log.h"

namespace {

// Bundles the database pointer with two callbacks that capture the window by reference; each
// caller uses the bundle at once, while the window exists.
ControlCommandHooks hooksOf(CTesslyDlg& dlg) {
    ControlCommandHooks hooks;
    hooks.db = theApp.m_pDB;
    hooks.updateDevList = [&dlg] { dlg.OnUpdateDevList(); };
    hooks.startRecording = [&dlg] { dlg.OnBnClickedStart(/*automatic=*/true); };
    return hooks;
}

}  // namespace

int CTesslyDlg::StartListen() {
    if (!m_pControlPort) {
        // The watch is created once and reused by later calls; Listen closes its previous socket
        // first.
        m_pControlPort = std::make_unique<ControlPortWatch>([this] { OnSocketAccept(); },
                                                            [this](int fd) { OnSocketData(fd); });
    }
    const std::string address = ReadBindAddress(m_strLangIni);
    // The port is passed by reference, so Listen may change m_nListenPort.
    const auto result = m_pControlPort->Listen(address, m_nListenPort, m_strLangIni);
    if (result == ControlPort::ListenResult::listening) return 1;
    // A failure is logged as a bind event and reported as 0; success returns 1.
    if (theApp.m_pDB) theApp.m_pDB->WriteEvent(kLogBindFailed, L"Bind", 0);
    return 0;
}

void CTesslyDlg::OnSocketAccept() {
    if (m_pControlPort) m_pControlPort->AcceptPending();
}

void CTesslyDlg::OnSocketData(int fd) {
    if (!m_pControlPort) return;
    m_pControlPort->ServeData(
        fd, [this](const ControlFrame& frame) { HandleCommand(frame.data(), frame.size()); });
}

void CTesslyDlg::HandleCommand(const std::uint8_t* data, std::size_t count) {
    // Frames of any other length are dropped without a log entry.
    if (count != kControlCommandSize) return;
    const ControlParse parsed =
        ParseControlCommand(std::span<const std::uint8_t, kControlCommandSize>(data, count));
    if (!parsed.request) {
        // A refusal is logged only when the parser gave a reason; the first byte is printed as a
        // signed command code.
        if (!parsed.error.empty()) {
            WriteLog("control port: command %d refused: %s", static_cast<std::int8_t>(data[0]),
                     parsed.error.c_str());
        }
        return;
    }
    const ControlRequest& r = *parsed.request;
    // A parsed code outside these four cases does nothing.
    switch (r.code) {
        case CMD_ADD_DEVICE:
            OnCmdAddDevice(r.devId, r.ip);
            break;
        case CMD_DELETE_DEVICE:
            OnCmdDeleteDevice(r.devId);
            break;
        case CMD_STOP_DISK_CHECK:
            RecordControl().StopDiskCheck();
            break;
        case CMD_SET_USER_PASSWORD:
            OnCmdSetUserPassword(r.devId, r.userName, r.password);
            break;
    }
}

void CTesslyDlg::OnCmdAddDevice(int devId, const std::string& ip) {
    ControlAddDevice(hooksOf(*this), devId, ip);
}

void CTesslyDlg::OnCmdDeleteDevice(int devId) { ControlDeleteDevice(hooksOf(*this), devId); }

void CTesslyDlg::OnCmdSetUserPassword(int devId, const std::optional<std::wstring>& userName,
                                      const std::optional<std::wstring>& password) {
    ControlSetUserPassword(hooksOf(*this), devId, userName, password);
}

// The watch itself stays until the window goes: a command's message box may be running inside it.
void CTesslyDlg::CloseListen() {
    // Close stops listening and drops its connections, but the watch object remains for a later
    // StartListen.
    if (m_pControlPort) m_pControlPort->Close();
}

int CTesslyDlg::ListenPort() const {
    // Reports 0 when no port is listening, so callers cannot mistake the configured port for an
    // open one.
    return m_pControlPort && m_pControlPort->IsListening() ? m_nListenPort : 0;
}
