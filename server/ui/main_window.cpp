#include "server/text_numbers.h"
#include "server/ui/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QCursor>
#include <QHeaderView>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMenu>
#include <QMessageBox>
#include <QStyle>
#include <QTableWidget>
#include <QThread>
#include <algorithm>
#include <iterator>
#include <numeric>
#include <thread>

#include "common/text.h"
#include "platform/ini/ini_file.h"
#include "platform/paths/paths.h"
#include "platform/process/process.h"
#include "platform/prompt/prompt.h"
#include "platform/qt_translations/qt_translations.h"
#include "server/core/channel.h"
#include "server/core/device.h"
#include "server/core/device_reaper.h"
#include "server/core/state_file.h"
#include "server/core/state_sink.h"
#include "server/flag_file.h"
#include "server/language.h"
#include "server/ui/config_dlg.h"
#include "server/ui/control_port_watch.h"
#include "server/ui/image_button.h"
#include "server/ui/qt_prompt.h"
#include "server/write_log.h"

namespace {

constexpr wchar_t kCaption[] = L"Tessly";
// String resource 101 of the program: the system menu's About item.
constexpr char16_t kAboutItemText[] = u"关于 Tessly(&A)...";
constexpr char kWindowMarkFile[] = "Tessly.sock";
constexpr char kRaiseRequest[] = "raise";
// When the display goes away: how long the stop waits for a start or stop under way (a stop of
// many devices takes up to 3 s each), how long the whole stop may take before the process ends
// regardless, and how often this thread answers the calls of the stop's threads meanwhile.
constexpr std::chrono::milliseconds kLostDisplayWorkerWait{std::chrono::seconds(60)};
constexpr std::chrono::milliseconds kLostDisplayStopLimit{std::chrono::seconds(120)};
constexpr std::chrono::milliseconds kLostDisplayPoll{5};

// 417 x 347 dialog units of the 8-point dialog font.
constexpr int kWindowWidth = 626;
constexpr int kWindowHeight = 564;
constexpr int kMargin = 12;
constexpr int kTitleButtonSize = 20;
constexpr int kButtonTop = 40;
// Wide enough for the longest caption of the language packs.
constexpr int kButtonWidth = 96;
constexpr int kButtonHeight = 66;
constexpr int kListTop = 118;
constexpr int kListHeight = 356;
constexpr int kLanguageTop = 486;
constexpr int kStatusTop = 524;
constexpr int kStatusHeight = 28;
// Arial of a 19-pixel character cell: a line of DejaVu Sans, which stands in for it, is 1.16
// of its pixel size.
constexpr int kStatusFontPixels = 16;
constexpr int kStatusFontWeight = 500;
constexpr int kSettingBuffer = 100;

// Bitmaps: mouse over, then normal.
constexpr int kStartOver = 159, kStartNormal = 158;
constexpr int kStopOver = 182, kStopNormal = 181;
constexpr int kConfigOver = 170, kConfigNormal = 169;
constexpr int kPlanOver = 165, kPlanNormal = 164;
constexpr int kSearchOver = 167, kSearchNormal = 166;
constexpr int kLogOver = 226, kLogNormal = 225;
constexpr int kAboutOver = 163, kAboutNormal = 162;
constexpr int kExitOver = 184, kExitNormal = 183;
constexpr int kCloseIconOver = 146, kCloseIconNormal = 145;
constexpr int kMinimizeIconOver = 148, kMinimizeIconNormal = 147;
constexpr int kLogoBitmap = 207;
constexpr int kProgramIcon = 185;

constexpr int kColumnWidths[kDeviceListColumns] = {80, 160, 100, 100, 180, 0};

constexpr std::size_t kPlayerFolderCut = 6;  // "VELMO" and its separator

QString text(int index) {
    return QString::fromStdWString(CLanguage::GetInstance()->GetString(index));
}

// A channel whose recording disk refuses its file is not "Ready", and its connection is fine: the
// packs' text for a file that cannot be opened says what is at fault.
QString stateText(int state, bool diskFault) {
    switch (state) {
        case CHANNEL_READY:
            return text(diskFault ? kTextOpenFileFailed : kTextReady);
        case CHANNEL_RECORDING:
            return text(kTextRecording);
        case CHANNEL_OFFLINE:
            return text(kTextConnectionError);
        case CHANNEL_IDLE:
        default:
            return {};
    }
}

QTableWidgetItem* centred(const QString& s) {
    auto* item = new QTableWidgetItem(s);
    item->setTextAlignment(Qt::AlignCenter);
    return item;
}

std::wstring trimSpaces(const std::wstring& s) {
    const auto first = s.find_first_not_of(L' ');
    if (first == std::wstring::npos) return {};
    return s.substr(first, s.find_last_not_of(L' ') - first + 1);
}

// The suite folder: the program folder without its trailing separator, cut after the last
// separator that remains.
std::wstring suiteFolderOf(std::wstring dir) {
    while (!dir.empty() && (dir.back() == L'/' || dir.back() == L'\\')) dir.pop_back();
    const auto cut = dir.find_last_of(L"/\\");
    return cut == std::wstring::npos ? std::wstring() : dir.substr(0, cut + 1);
}

}  // namespace

// Every key of one section of an ini file into the map (the first of equal keys wins).
void LoadIniSection(const std::wstring& section, std::map<std::wstring, std::wstring>& map,
                    const std::wstring& iniFile) {
    for (const std::wstring& key : platform::iniKeys(iniFile, section)) {
        const std::wstring value = platform::iniReadString(iniFile, section, key, L"");
        map.emplace(trimSpaces(key), trimSpaces(value));
    }
}

CTesslyDlg::CTesslyDlg(DeviceFleet& fleet, MainWindowServices services, QWidget* parent)
    : CServerDialog(parent, kMainStripHeight), m_fleet(fleet), m_services(std::move(services)) {
    if (!m_services.writeEvent) m_services.writeEvent = [](const LogEventType&) {};
    m_pDiskManager = CDiskManager::GetInstance();
    m_pRecordControl = std::make_unique<CRecordControl>(static_cast<RecordWindow&>(*this), m_fleet,
                                                        m_pDiskManager, m_services.writeEvent);
    m_timerCalibration.setSingleShot(false);
    connect(&m_timerCalibration, &QTimer::timeout, this,
            [this] { OnTimer(TIMER_TIME_CALIBRATION); });
    CreateControls();
}

CTesslyDlg::~CTesslyDlg() {
    Shutdown();
    tessly::setChannelStateSink(nullptr);
    tessly::setNoticeSink(nullptr);
    m_pRecordControl.reset();
    CDiskManager::DestroyInstance();
    ClearDevices();
    if (theApp.m_pMainDlg == this) theApp.m_pMainDlg = nullptr;
}

std::wstring CTesslyDlg::WindowMarkPath() {
    return theApp.m_strAppDir + Utf8ToWide(kWindowMarkFile).value_or(L"");
}

void CTesslyDlg::CreateControls() {
    resize(kWindowWidth, kWindowHeight);
    setFixedSize(kWindowWidth, kWindowHeight);

    m_picLogo = new QLabel(this);
    m_picLogo->setObjectName(QStringLiteral("idc_bitmap%1").arg(kLogoBitmap));
    m_picLogo->setPixmap(Picture(kLogoBitmap));
    m_picLogo->setGeometry(4, 2, 24, 24);

    m_stcTitle = new QLabel(this);
    SetControlId(m_stcTitle, IDC_TITLE);
    m_stcTitle->setGeometry(34, 4, 360, 20);
    QPalette white = m_stcTitle->palette();
    white.setColor(QPalette::WindowText, Qt::white);
    m_stcTitle->setPalette(white);

    m_btnMinimize = new CButtonST(this);
    SetControlId(m_btnMinimize, IDC_MINIMIZE);
    m_btnMinimize->setGeometry(kWindowWidth - 2 * (kTitleButtonSize + 4), 4, kTitleButtonSize,
                               kTitleButtonSize);
    m_btnClose = new CButtonST(this);
    SetControlId(m_btnClose, IDC_CLOSE);
    m_btnClose->setGeometry(kWindowWidth - kTitleButtonSize - 4, 4, kTitleButtonSize,
                            kTitleButtonSize);

    auto makeButton = [this](int id, int x) {
        auto* b = new CButtonST(this);
        SetControlId(b, id);
        b->setGeometry(x, kButtonTop, kButtonWidth, kButtonHeight);
        return b;
    };
    m_btnStart = makeButton(IDC_START, kMargin);
    m_btnConfig = makeButton(IDC_CONFIG, kMargin + kButtonWidth);
    m_btnRecordSearch = makeButton(IDC_RECORD_SEARCH, kMargin + 2 * kButtonWidth);
    m_btnLogSearch = makeButton(IDC_LOG_SEARCH, kMargin + 3 * kButtonWidth);
    m_btnRecordPlan = makeButton(IDC_RECORD_PLAN, kMargin + 4 * kButtonWidth);
    m_btnAbout = makeButton(IDC_ABOUT, kMargin + 5 * kButtonWidth);
    m_btnExit = makeButton(IDC_EXIT, kWindowWidth - kMargin - kButtonWidth);
    // Record Plan and About have no visible style: nothing shows them.
    m_btnRecordPlan->hide();
    m_btnAbout->hide();

    m_listDevice = new QTableWidget(this);
    SetControlId(m_listDevice, IDC_DEVICE_LIST);
    m_listDevice->setGeometry(kMargin, kListTop, kWindowWidth - 2 * kMargin, kListHeight);
    m_listDevice->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_listDevice->setSelectionMode(QAbstractItemView::SingleSelection);
    m_listDevice->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_listDevice->verticalHeader()->hide();
    m_listDevice->setContextMenuPolicy(Qt::CustomContextMenu);

    m_stcLanguage = new QLabel(this);
    SetControlId(m_stcLanguage, IDC_LANGUAGE_LABEL);
    m_stcLanguage->setGeometry(kMargin, kLanguageTop, 150, 24);
    m_stcLanguage->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_cmbLanguage = new QComboBox(this);
    SetControlId(m_cmbLanguage, IDC_LANGUAGE);
    m_cmbLanguage->setGeometry(kMargin + 156, kLanguageTop - 1, 180, 26);

    m_stcStatus = new QLabel(this);
    SetControlId(m_stcStatus, IDC_STATUS);
    m_stcStatus->setGeometry(kMargin, kStatusTop, kWindowWidth - 2 * kMargin, kStatusHeight);
    m_stcStatus->setAlignment(Qt::AlignCenter);
    m_stcStatus->setFrameStyle(QFrame::Panel | QFrame::Sunken);

    m_menuPopup = new QMenu(this);
    m_menuPopup->setObjectName(QStringLiteral("idr_menu133"));
    m_actModify = m_menuPopup->addAction(QString());
    m_actModify->setObjectName(QStringLiteral("id_%1").arg(ID_MENU_MODIFY_DEVICE));

    m_menuSystem = new QMenu(this);
    m_menuSystem->setObjectName(QStringLiteral("idr_system_menu"));
    m_actMinimize = m_menuSystem->addAction(QString(), this, [this] { showMinimized(); });
    m_actClose = m_menuSystem->addAction(QString(), this, [this] { close(); });
    LabelSystemMenu();

    connect(m_btnStart, &QAbstractButton::clicked, this, [this] { OnBnClickedStart(); });
    connect(m_btnConfig, &QAbstractButton::clicked, this, [this] { OnBnClickedConfig(); });
    connect(m_btnRecordPlan, &QAbstractButton::clicked, this, [this] { OnBnClickedRecordPlan(); });
    connect(m_btnRecordSearch, &QAbstractButton::clicked, this,
            [this] { OnBnClickedRecordSearch(); });
    connect(m_btnLogSearch, &QAbstractButton::clicked, this, [this] { OnBnClickedLogSearch(); });
    connect(m_btnAbout, &QAbstractButton::clicked, this, [this] { OnBnClickedAbout(); });
    connect(m_btnExit, &QAbstractButton::clicked, this, [this] { OnBnClickedExit(); });
    connect(m_btnClose, &QAbstractButton::clicked, this, [this] { OnBnClickedExit(); });
    connect(m_btnMinimize, &QAbstractButton::clicked, this, [this] { OnBnClickedMinimize(); });
    connect(m_cmbLanguage, &QComboBox::currentIndexChanged, this, [this] {
        if (m_bInitDone) OnCbnSelchangeLanguage();
    });
    connect(m_listDevice, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& pos) { OnNMRclickDeviceList(pos); });
    connect(m_listDevice, &QTableWidget::cellDoubleClicked, this,
            [this](int row, int) { OnNMDblclkDeviceList(row); });
    connect(m_actModify, &QAction::triggered, this, [this] { OnMenuModifyDevice(); });
}

void CTesslyDlg::SetUpButtons() {
    m_btnMinimize->SetIcons(IconPicture(kMinimizeIconOver), IconPicture(kMinimizeIconNormal));
    m_btnClose->SetIcons(IconPicture(kCloseIconOver), IconPicture(kCloseIconNormal));
    m_btnMinimize->show();
    m_btnClose->show();
    SetBitmapButton(m_btnStart, kStartOver, kStartNormal, kTextStart);
    SetBitmapButton(m_btnConfig, kConfigOver, kConfigNormal, kTextConfig);
    SetBitmapButton(m_btnRecordPlan, kPlanOver, kPlanNormal, kTextRecordPlan);
    SetBitmapButton(m_btnRecordSearch, kSearchOver, kSearchNormal, kTextRecordSearch);
    SetBitmapButton(m_btnLogSearch, kLogOver, kLogNormal, kTextLogSearch);
    SetBitmapButton(m_btnAbout, kAboutOver, kAboutNormal, kTextAbout);
    SetBitmapButton(m_btnExit, kExitOver, kExitNormal, kTextExit);
}

bool CTesslyDlg::OnInitDialog() {
    StartWindowMark();
    m_menuSystem->addSeparator();
    m_actAbout = m_menuSystem->addAction(QString::fromUtf16(kAboutItemText));
    m_actAbout->setObjectName(QStringLiteral("id_%1").arg(IDM_ABOUTBOX));
    connect(m_actAbout, &QAction::triggered, this, [this] { OnSysCommand(IDM_ABOUTBOX); });
    setWindowIcon(QIcon(IconPicture(kProgramIcon)));

    m_strLangIni = theApp.m_strAppDir + L"lang/languageVELMO.ini";
    m_strLangDir = theApp.m_strAppDir + L"lang/";
    m_strSharedLangIni = suiteFolderOf(theApp.m_strAppDir) + L"config\\lang\\language.ini";
    CLanguage::GetInstance()->SetLangDir(m_strLangDir);

    if (m_services.startListen) {
        m_services.startListen();
    } else {
        StartListen();
    }
    theApp.m_pMainDlg = this;
    // The client reads "starting" from here until a start of recording succeeds or fails.
    const auto programFolder = platform::toNativePath(theApp.m_strAppDir);
    if (!theApp.m_strAppDir.empty() && programFolder && !programFolder->empty()) {
        tessly::StatePublisher::Instance().Open(*programFolder + "/" + tessly::kStateFileName);
    }
    InstallSinks();
    SetUpButtons();

    m_pRecordControl->StartCheckThread();

    m_strDiskCfgPath = theApp.m_strAppDir + L"LogFile\\diskCfg.ini";
    m_nLocalDisk = m_pDiskManager->EnumDisks(m_LocalDisk);
    m_pDiskManager->LoadDiskCfg(m_strDiskCfgPath);

    QFont status;
    status.setFamilies({QStringLiteral("Arial"), QStringLiteral("DejaVu Sans"),
                        QStringLiteral("WenQuanYi Micro Hei")});
    status.setPixelSize(kStatusFontPixels);
    status.setWeight(static_cast<QFont::Weight>(kStatusFontWeight));
    status.setStyleHint(QFont::SansSerif);
    m_stcStatus->setFont(status);

    std::wstring language =
        platform::iniReadString(m_strSharedLangIni, L"CURLANGUAGE", L"LANGUAGE", L"English");
    if (language.size() >= kSettingBuffer) language.resize(kSettingBuffer - 1);

    m_mapLanguage.clear();
    LoadIniSection(L"LANGUAGE_PACK", m_mapLanguage, m_strLangIni);
    m_cmbLanguage->clear();
    int selected = 0;
    int index = 0;
    for (const auto& [name, file] : m_mapLanguage) {
        m_cmbLanguage->addItem(QString::fromStdWString(name));
        if (name == language && selected == 0 && index > 0) selected = index;
        ++index;
    }
    m_cmbLanguage->setCurrentIndex(m_mapLanguage.empty() ? -1 : selected);
    OnCbnSelchangeLanguage();
    setWindowTitle(text(kTextServerTitle));

    if (m_services.getVideoConfig) m_services.getVideoConfig(theApp.m_VideoConfig);
    theApp.m_bOverwrite = theApp.m_VideoConfig.IsOver ? 1 : 0;
    m_pDiskManager->SetMinFreeMB(theApp.m_VideoConfig.remainMinSpace);

    SetStaticText(m_stcStatus, kTextIdleStatus);
    m_services.writeEvent(kLogSystemStart);

    ClearDevices();
    if (m_services.loadAllDevices) m_services.loadAllDevices();
    OnUpdateDevList();

    const bool automatic = theApp.m_VideoConfig.IsAutoRecord;
    if (IsProtectRunning()) {
        if (platform::iniReadInt(theApp.m_strFlagIniPath, kFlagFileSection, kFlagFileKey, 0) ==
            kFlagValueRecording) {
            if (!m_bCloseAfterInit) OnBnClickedStart(automatic);
            WriteFlag(kFlagIdle);
        }
    } else {
        StartProtect();
        if (automatic && !m_bCloseAfterInit) OnBnClickedStart(true);
    }
    // Nothing was started: the state file says so (a start says "starting" itself).
    if (!m_pRecordControl->IsWorkerRunning() && !theApp.m_bRecording) {
        tessly::StatePublisher::Instance().SetPhase(tessly::ServerPhase::idle);
    }
    m_bInitDone = true;
    if (m_bCloseAfterInit) close();
    return true;
}

void CTesslyDlg::InstallSinks() {
    tessly::setGuiThread(std::this_thread::get_id());
    tessly::setChannelStateSink([this](const tessly::ChannelStateEvent& e) {
        QCoreApplication::postEvent(this,
                                    new ChannelStateQEvent(e.ip, e.channel, e.state, e.diskFault));
    });
    tessly::setNoticeSink([this](const std::wstring& notice) {
        QMetaObject::invokeMethod(
            this, [notice] { platform::messageBox(notice, kCaption); }, Qt::QueuedConnection);
    });
}

void CTesslyDlg::StartWindowMark() {
    const auto native = platform::toNativePath(WindowMarkPath());
    if (!native) return;
    const QString path = QString::fromStdString(*native);
    // A mark left by a server that did not end cleanly would refuse the listen.
    QLocalServer::removeServer(path);
    m_windowMark = new QLocalServer(this);
    m_windowMark->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_windowMark->listen(path)) {
        WriteLog("window mark %s: %s", native->c_str(),
                 m_windowMark->errorString().toUtf8().constData());
        return;
    }
    connect(m_windowMark, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* peer = m_windowMark->nextPendingConnection()) {
            connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
                if (peer->readAll().startsWith(kRaiseRequest)) RaiseFromSecondStart();
                peer->disconnectFromServer();
            });
            connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
        }
    });
}

void CTesslyDlg::RaiseFromSecondStart() {
    if (isMinimized()) showNormal();
    show();
    raise();
    activateWindow();
}

void CTesslyDlg::SetStaticText(QLabel* label, int textIndex) { label->setText(text(textIndex)); }

void CTesslyDlg::RunOnGui(std::function<void()> fn, bool wait) {
    // Without a display no widget is touched again: a call returns at once, and one that was
    // queued before does nothing when its turn comes.
    if (m_bDisplayGone) return;
    if (QThread::currentThread() == thread()) {
        fn();
        return;
    }
    QMetaObject::invokeMethod(
        this,
        [this, fn = std::move(fn)] {
            if (!m_bDisplayGone) fn();
        },
        wait ? Qt::BlockingQueuedConnection : Qt::QueuedConnection);
}

void CTesslyDlg::SendRecordState(RecordState state) {
    RunOnGui([this, state] { OnRecordState(state); }, /*wait=*/true);
}

void CTesslyDlg::EnableStartButton(bool enable) {
    RunOnGui([this, enable] { m_btnStart->setEnabled(enable); }, false);
}

void CTesslyDlg::SetCalibrationTimer(std::chrono::milliseconds period) {
    RunOnGui([this, period] { m_timerCalibration.start(period); }, false);
}

void CTesslyDlg::KillCalibrationTimer() {
    RunOnGui([this] { m_timerCalibration.stop(); }, false);
}

void CTesslyDlg::ShowStatus(int textIndex) {
    RunOnGui([this, textIndex] { SetStaticText(m_stcStatus, textIndex); }, false);
}

void CTesslyDlg::RecordWorkerDone() {
    RunOnGui(
        [this] {
            if (!m_bClosePending || m_pRecordControl->IsWorkerRunning()) return;
            if (theApp.m_bRecording) {
                m_pRecordControl->LaunchWorker();
            } else {
                close();
            }
        },
        false);
}

void CTesslyDlg::OnSysCommand(int id) {
    if ((id & 0xFFF0) == IDM_ABOUTBOX && m_services.openAbout) m_services.openAbout();
}

void CTesslyDlg::OnBnClickedConfig() {
    if (m_services.openConfig) {
        m_services.openConfig();
        return;
    }
    CConfigDlg dlg(this);
    dlg.SetDiskCfgPath(m_strDiskCfgPath);
    auto disks = std::make_unique<__DiskInfo[]>(static_cast<std::size_t>(m_nLocalDisk));
    std::copy_n(m_LocalDisk.begin(), m_nLocalDisk, disks.get());
    dlg.SetLocalDisks(std::move(disks), m_nLocalDisk);
    dlg.SetResetCalibrationTimer([this] { ResetCalibrationTimer(); });
    dlg.DoModal();
}

void CTesslyDlg::OnBnClickedRecordPlan() {
    if (m_services.openRecordPlan) m_services.openRecordPlan();
}

void CTesslyDlg::OnBnClickedLogSearch() {
    if (m_services.openLogSearch) m_services.openLogSearch();
}

void CTesslyDlg::OnBnClickedAbout() {
    if (m_services.openAbout) m_services.openAbout();
}

std::wstring CTesslyDlg::PlayerFolder() const {
    const std::wstring& dir = theApp.m_strAppDir;
    const std::size_t keep = dir.size() > kPlayerFolderCut ? dir.size() - kPlayerFolderCut : 0;
    return dir.substr(0, keep) + L"Lumbrel";
}

void CTesslyDlg::OnBnClickedRecordSearch() {
    // The player is started by its full path, never by a name another program could answer.
    const auto folder = platform::toNativePath(PlayerFolder());
    if (!folder) return;
    if (!platform::startProcess(*folder + "/Lumbrel", {}, *folder)) {
        WriteLog("start player failed: %s/Lumbrel", folder->c_str());
    }
}

std::wstring CTesslyDlg::ManualPath() const {
    const std::uint16_t id = CLanguage::GetInstance()->m_nLanguageId;
    const wchar_t* name = id == kLangIdChinese   ? L"VELMO Server USER MANUAL-CHINESE.pdf"
                          : id == kLangIdRussian ? L"VELMO Server USER MANUAL-RUSSION.pdf"
                                                 : L"VELMO Server USER MANUAL-ENGLISH.pdf";
    return theApp.m_strAppDir + name;
}

void CTesslyDlg::OnHelp() {
    if (!m_services.openDocument) return;
    if (const auto native = platform::toNativePath(ManualPath())) m_services.openDocument(*native);
}

void CTesslyDlg::OnBnClickedStart(bool automatic) { m_pRecordControl->OnBnClickedStart(automatic); }

void CTesslyDlg::OnUpdateDevList() {
    PublishDeviceMap();
    m_listDevice->setRowCount(0);
    int row = 0;
    for (const DeviceChannelRow& r : m_fleet.Rows()) {
        m_listDevice->insertRow(row);
        m_listDevice->setItem(row, kColumnNumber, centred(QString::asprintf("%02d", row + 1)));
        m_listDevice->setItem(row, kColumnIp, centred(QString::fromStdWString(r.ip)));
        m_listDevice->setItem(row, kColumnPort, centred(QString::number(r.port)));
        m_listDevice->setItem(row, kColumnChannel, centred(QString::number(r.channel + 1)));
        m_listDevice->setItem(row, kColumnState, centred(stateText(r.state, r.diskFault)));
        m_listDevice->setItem(row, kColumnDevId, centred(QString::number(r.devId)));
        ++row;
    }
}

void CTesslyDlg::OnChannelState(const std::wstring& ip, int channel, int state, bool diskFault) {
    const QString qip = QString::fromStdWString(ip);
    for (int row = 0; row < m_listDevice->rowCount(); ++row) {
        const QTableWidgetItem* ipItem = m_listDevice->item(row, kColumnIp);
        const QTableWidgetItem* chItem = m_listDevice->item(row, kColumnChannel);
        if (!ipItem || !chItem || ipItem->text() != qip) continue;
        if (chItem->text().toInt() - 1 != channel) continue;
        m_listDevice->item(row, kColumnState)->setText(stateText(state, diskFault));
    }
}

void CTesslyDlg::OnRecordState(int state) {
    switch (state) {
        case RECORD_STOPPING:
            m_btnStart->setEnabled(false);
            SetStaticText(m_stcStatus, kTextStopping);
            break;
        case RECORD_IDLE:
            m_btnStart->setEnabled(true);
            SetStaticText(m_stcStatus, kTextIdleStatus);
            SetStartButton(true);
            break;
        case RECORD_RUNNING:
            SetStaticText(m_stcStatus, kTextRecordingByPlan);
            SetStartButton(false);
            break;
        default:
            break;
    }
}

void CTesslyDlg::SetStartButton(bool idle) {
    if (idle) {
        SetBitmapButton(m_btnStart, kStartOver, kStartNormal, kTextStart);
    } else {
        SetBitmapButton(m_btnStart, kStopOver, kStopNormal, kTextStop);
    }
    m_btnConfig->setEnabled(idle);
    m_btnRecordPlan->setEnabled(idle);
    m_cmbLanguage->setEnabled(idle);
}

int CTesslyDlg::RowAt(const QPoint& pos) const { return m_listDevice->rowAt(pos.y()); }

void CTesslyDlg::OnNMRclickDeviceList(const QPoint& pos) {
    const int row = RowAt(pos);
    if (row < 0 || theApp.m_bRecording != 0) return;
    m_nHotRow = row;
    m_menuPopup->popup(QCursor::pos());
}

void CTesslyDlg::OnNMDblclkDeviceList(int row) {
    if (row < 0 || theApp.m_bRecording != 0) return;
    m_nHotRow = row;
    OnMenuModifyDevice();
}

void CTesslyDlg::OnMenuModifyDevice() {
    const int row = m_nHotRow;
    if (row < 0 || row >= m_listDevice->rowCount()) return;
    const int channel = m_listDevice->item(row, kColumnChannel)->text().toInt();
    const int devId = m_listDevice->item(row, kColumnDevId)->text().toInt();
    const auto it = theApp.m_mapDevice.find(devId);
    if (it == theApp.m_mapDevice.end() || !it->second) return;
    if (!m_services.modifyDevice) return;
    if (const auto port = m_services.modifyDevice(devId, channel - 1)) {
        // The control port may have rebuilt the list while the dialog was open: the rows of the
        // device are found again by DevID.
        for (int r = 0; r < m_listDevice->rowCount(); ++r) {
            const QTableWidgetItem* id = m_listDevice->item(r, kColumnDevId);
            QTableWidgetItem* portItem = m_listDevice->item(r, kColumnPort);
            if (id && portItem && id->text().toInt() == devId) {
                portItem->setText(QString::number(*port));
            }
        }
    }
}

void CTesslyDlg::OnMenuDeleteChannel() {
    // Nothing raises this command: the pop-up offers only the modify item. It stops no device
    // thread, so it refuses to run while recording.
    if (theApp.m_bRecording != 0) return;
    const QList<QTableWidgetItem*> selectedItems = m_listDevice->selectedItems();
    std::vector<int> rows;
    for (const QTableWidgetItem* item : selectedItems) rows.push_back(item->row());
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    std::wstring question;
    if (rows.size() == 1 && m_nHotRow >= 0 && m_nHotRow < m_listDevice->rowCount()) {
        question = CLanguage::GetInstance()->GetString(kTextDeleteOne);
        const auto mark = question.find(L"%s");
        if (mark != std::wstring::npos) {
            question.replace(mark, 2,
                             m_listDevice->item(m_nHotRow, kColumnIp)->text().toStdWString());
        }
    } else {
        question = CLanguage::GetInstance()->GetString(kTextDeleteSelected);
    }
    if (platform::messageBox(question, kCaption, platform::PromptButtons::okCancel,
                             platform::PromptAnswer::ok) != platform::PromptAnswer::ok) {
        return;
    }
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const int row = rows[k] - static_cast<int>(k);
        const std::wstring ip = m_listDevice->item(row, kColumnIp)->text().toStdWString();
        const int channel = m_listDevice->item(row, kColumnChannel)->text().toInt();
        const int devId = m_listDevice->item(row, kColumnDevId)->text().toInt();
        if (m_services.deleteDevice) m_services.deleteDevice(ip, channel);
        theApp.m_mapDevice.erase(devId);
        for (int below = row + 1; below < m_listDevice->rowCount(); ++below) {
            m_listDevice->item(below, kColumnNumber)->setText(QString::asprintf("%02d", below));
        }
        m_listDevice->removeRow(row);
    }
    if (m_listDevice->rowCount() > 0) m_listDevice->selectRow(0);
}

void CTesslyDlg::OnBnClickedExit() {
    if (theApp.m_bRecording == 0) {
        close();
        return;
    }
    platform::messageBox(CLanguage::GetInstance()->GetString(kTextCloseRecordFirst), kCaption);
}

void CTesslyDlg::LabelSystemMenu() {
    // Qt's own words for a window menu, in the language its translations were loaded for.
    m_actMinimize->setText(QCoreApplication::translate("QMdiSubWindow", "Mi&nimize"));
    m_actClose->setText(QCoreApplication::translate("QMdiSubWindow", "&Close"));
}

void CTesslyDlg::OnCbnSelchangeLanguage() {
    const std::wstring language = m_cmbLanguage->currentText().toStdWString();
    CLanguage::GetInstance()->LoadLanguage(language);
    // Qt's own words (the boxes' buttons, the file dialog, the window menu) follow the pack.
    if (!platform::useQtTranslations(language)) {
        WriteLog("no Qt translations installed for %s", WideToUtf8(language).c_str());
    }
    LabelSystemMenu();
    // The font's size depends on the pack (Chinese is drawn larger).
    setFont(DialogFont());
    SetStaticText(m_stcLanguage, kTextLanguage);
    m_btnConfig->setText(text(kTextConfig));
    m_btnRecordPlan->setText(text(kTextRecordPlan));
    m_btnRecordSearch->setText(text(kTextRecordSearch));
    m_btnAbout->setText(text(kTextAbout));
    m_btnExit->setText(text(kTextExit));
    m_btnLogSearch->setText(text(kTextLogSearch));

    m_listDevice->setColumnCount(0);
    m_listDevice->setColumnCount(kDeviceListColumns);
    QStringList headings;
    for (int c = 0; c < kColumnDevId; ++c) headings << text(kTextNumber + c);
    headings << QStringLiteral("DevID");
    m_listDevice->setHorizontalHeaderLabels(headings);
    // The widths keep their proportions within the view, with room for the vertical scroll
    // bar; the state column takes what is left, so the columns never scroll sideways.
    const int view = m_listDevice->width() - 2 * m_listDevice->frameWidth() -
                     m_listDevice->style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    const int total = std::accumulate(std::begin(kColumnWidths), std::end(kColumnWidths), 0);
    for (int c = 0; c < kDeviceListColumns; ++c) {
        m_listDevice->setColumnWidth(c, kColumnWidths[c] * view / total);
        m_listDevice->horizontalHeaderItem(c)->setTextAlignment(Qt::AlignCenter);
    }
    m_listDevice->horizontalHeader()->setSectionResizeMode(kColumnState, QHeaderView::Stretch);
    // A selected row leaves the headings as they are (Qt would draw them bold).
    m_listDevice->horizontalHeader()->setHighlightSections(false);
    m_listDevice->setColumnHidden(kColumnDevId, true);
    m_listDevice->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_listDevice->setShowGrid(true);
    OnUpdateDevList();

    m_btnStart->setText(text(kTextStart));
    SetStaticText(m_stcStatus, kTextIdleStatus);
    SetStaticText(m_stcTitle, kTextServerTitle);
    m_actModify->setText(text(kTextModifyDeviceInfo));
    (void)kTextDeleteChannel;  // the pop-up holds no delete item to relabel
}

void CTesslyDlg::OnBnClickedMinimize() { showMinimized(); }

void CTesslyDlg::OnTimer(int id) { m_pRecordControl->OnTimer(id); }

void CTesslyDlg::ClearDevices() { m_fleet.Clear(); }

void CTesslyDlg::ResetCalibrationTimer() { m_pRecordControl->ResetCalibrationTimer(); }

bool CTesslyDlg::event(QEvent* e) {
    if (e->type() == ChannelStateQEvent::kType) {
        const auto* s = static_cast<ChannelStateQEvent*>(e);
        OnChannelState(s->m_ip, s->m_channel, s->m_state, s->m_diskFault);
        return true;
    }
    return CServerDialog::event(e);
}

void CTesslyDlg::keyPressEvent(QKeyEvent* e) {
    switch (e->key()) {
        case Qt::Key_Escape:
            OnBnClickedExit();
            return;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            return;
        case Qt::Key_Delete:
            if (theApp.m_bRecording != 0) return;
            break;
        case Qt::Key_F1:
            OnHelp();
            return;
        case Qt::Key_Space:
            if (e->modifiers() & Qt::AltModifier) {
                m_menuSystem->popup(mapToGlobal(QPoint(0, kMainStripHeight)));
                return;
            }
            break;
        default:
            break;
    }
    CServerDialog::keyPressEvent(e);
}

void CTesslyDlg::mousePressEvent(QMouseEvent* e) {
    if (e->button() == Qt::RightButton && e->position().y() < kMainStripHeight) {
        m_menuSystem->popup(e->globalPosition().toPoint());
        return;
    }
    CServerDialog::mousePressEvent(e);
}

void CTesslyDlg::contextMenuEvent(QContextMenuEvent* e) {
    // Right clicks on the title strip open the system menu (mousePressEvent); no other menu.
    e->accept();
}

void CTesslyDlg::reject() { OnBnClickedExit(); }

void CTesslyDlg::closeEvent(QCloseEvent* e) {
    if (m_bShutDown) {
        e->accept();
        return;
    }
    // The display is gone: the process ends from StopForLostDisplay, not through the window.
    if (m_bDisplayGone) {
        e->ignore();
        return;
    }
    // A close (or a terminate signal) that comes while the start-up waits on one of its message
    // boxes must not shut down under it: the start-up would carry on afterwards and leave a
    // window without its control port and disk check. The box is answered as by Esc, and the
    // window closes once the start-up has finished.
    if (!m_bInitDone) {
        e->ignore();
        m_bCloseAfterInit = true;
        // A notice posted meanwhile may stand over the start-up's box: every box goes.
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(widget);
            if (box && box->isVisible()) box->reject();
        }
        return;
    }
    // A worker that waits on a box would keep the close waiting for it: the box is answered as
    // by Esc, and so is every box a worker asks for from here on. While such a box's loop has
    // not yet returned, the GUI thread is inside it, so the close comes back once it has.
    if (EndWorkerPrompts()) {
        e->ignore();
        QMetaObject::invokeMethod(
            this, [this] { close(); }, Qt::QueuedConnection);
        return;
    }
    // A close while recording (system menu, window manager, Alt+F4) stops recording as the Stop
    // button does and closes once the stop has ended; the GUI thread never waits for it.
    if (theApp.m_bRecording != 0 || m_pRecordControl->IsWorkerRunning()) {
        e->ignore();
        m_bClosePending = true;
        if (!m_pRecordControl->IsWorkerRunning()) m_pRecordControl->LaunchWorker();
        return;
    }
    OnCancel();
    e->accept();
}

void CTesslyDlg::Shutdown() {
    if (!m_pRecordControl) return;
    m_pRecordControl->Shutdown([] { QCoreApplication::processEvents(QEventLoop::AllEvents); });
}

void CTesslyDlg::OnCancel() {
    if (m_bShutDown) return;
    m_bShutDown = true;
    m_timerCalibration.stop();
    Shutdown();
    WriteFlag(kFlagCleanExit);
    m_services.writeEvent(kLogSystemExit);
    CloseListen();
    if (m_windowMark) m_windowMark->close();
    emit shutDown();
}

std::optional<bool> CTesslyDlg::StopForLostDisplay() {
    const bool closing = m_bClosePending || m_bShutDown;
    m_bDisplayGone = true;
    EndAllPrompts();
    m_timerCalibration.stop();
    // The stop runs on a thread of its own: a start or stop worker under way may be waiting for
    // a call into this thread (WM_RECORD_STATE, a box), which only this thread can answer, and
    // the stop waits for that worker. Only those calls are run here, the window's own and the
    // boxes' (both return at once now); nothing that could run an event loop, whose look at the
    // broken display would end the process on the spot.
    // Shared with the thread, which may outlive this call when the stop hangs.
    struct Outcome {
        std::atomic<bool> done{false};
        bool resume = false;  // written before done
    };
    const auto outcome = std::make_shared<Outcome>();
    std::thread stopper([this, outcome] {
        outcome->resume = m_pRecordControl->StopForRestart(kLostDisplayWorkerWait);
        // Device threads that outlived their stop's wait still close their files.
        if (!DeviceReaper::Instance().WaitIdle(kReaperExitWait)) {
            WriteLog("device threads still running as the display went away");
        }
        outcome->done = true;
    });
    const auto until = std::chrono::steady_clock::now() + kLostDisplayStopLimit;
    while (!outcome->done && std::chrono::steady_clock::now() < until) {
        QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
        QCoreApplication::sendPostedEvents(QCoreApplication::instance(), QEvent::MetaCall);
        std::this_thread::sleep_for(kLostDisplayPoll);
    }
    // Not known when the stop hangs: the flag stays as the server last wrote it.
    bool resume = true;
    if (outcome->done) {
        stopper.join();
        resume = outcome->resume;
    } else {
        WriteLog(
            "the stop did not end within %lld s of the display going away",
            static_cast<long long>(
                std::chrono::duration_cast<std::chrono::seconds>(kLostDisplayStopLimit).count()));
        // The process ends now all the same; the thread ends with it.
        stopper.detach();
    }
    if (!closing) return resume;
    WriteFlag(kFlagCleanExit);
    m_services.writeEvent(kLogSystemExit);
    return std::nullopt;
}
