// The operator dialogs as their openers make them, before the modal loop, over an owner window
// (or none): shared by the tests that measure their texts, place them and picture them.
#pragma once

#include <memory>

#include "server/core/device.h"
#include "server/ui/about_dlg.h"
#include "server/ui/config_dlg.h"
#include "server/ui/dialog_frame.h"
#include "server/ui/log_search_dlg.h"
#include "server/ui/mod_device_dlg.h"
#include "server/ui/record_plan_dlg.h"

namespace dlgstest {

// A dialog that needs nothing but its owner, as its opener makes it.
template <typename Dialog>
std::unique_ptr<CServerDialog> opened(QWidget* owner) {
    auto dlg = std::make_unique<Dialog>(owner);
    dlg->OnInitDialog();
    return dlg;
}

inline std::unique_ptr<CServerDialog> settingsDialog(QWidget* owner) {
    return opened<CConfigDlg>(owner);
}

inline std::unique_ptr<CServerDialog> planDialog(QWidget* owner) {
    return opened<CRecordPlanDlg>(owner);
}

// For channel 1 of a device "Gate" of one channel.
inline std::unique_ptr<CServerDialog> modifyDialog(QWidget* owner) {
    __DeviceInfo info;
    info.DevID = 1;
    info.DevName = L"Gate";
    info.IPAddr = L"192.168.1.10";
    info.Port = 8000;
    info.ChNum = 1;
    info.UserName = L"admin";
    auto device = std::make_shared<CDevice>();
    device->SetDeviceInfo(info);
    auto dlg = std::make_unique<ModDeviceDlg>(owner);
    dlg->m_pDevice = device;
    dlg->m_nChannel = 0;
    dlg->OnInitDialog();
    return dlg;
}

inline std::unique_ptr<CServerDialog> logSearchDialog(QWidget* owner) {
    return opened<CLogSearchDlg>(owner);
}

inline std::unique_ptr<CServerDialog> aboutBox(QWidget* owner) { return opened<CAboutDlg>(owner); }

using DialogOpener = std::unique_ptr<CServerDialog> (*)(QWidget* owner);

struct DialogCase {
    const char* name;
    DialogOpener open;
};

inline const DialogCase kDialogs[] = {{"settings", settingsDialog},
                                      {"plan", planDialog},
                                      {"modify", modifyDialog},
                                      {"log search", logSearchDialog},
                                      {"about", aboutBox}};

}  // namespace dlgstest
