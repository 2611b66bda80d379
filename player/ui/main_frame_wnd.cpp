// The main window: construction, set-up, window messages, clicks and notifications, the panel's
// look, time label, sliders, volume, full screen and dropped files.
#include "player/ui/main_frame_wnd.h"

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QComboBox>
#include <QCoreApplication>
#include <QDate>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QProxyStyle>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QSignalBlocker>
#include <QSlider>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QTreeWidget>
#include <QUrl>
#include <QWindow>
#include <cstdio>
#include <ctime>
#include <cwchar>
#include <filesystem>

#include "common/text.h"
#include "platform/paths/paths.h"
#include "platform/prompt/prompt.h"
#include "player/core/language_pack.h"
#include "player/core/local_config_store.h"
#include "player/core/media_files.h"
#include "player/core/recording_search.h"
#include "player/ui/browser_host.h"
#include "player/ui/menu_wnd.h"
#include "player/ui/player_events.h"
#include "player/ui/playlist_delegate.h"
#include "player/ui/skin_builder.h"
#include "player/ui/wnd_ui.h"

namespace {

// Seek steps of the arrow keys and the fast buttons.
constexpr std::int32_t kShortSeekSeconds = 5;
constexpr std::int32_t kLongSeekSeconds = 60;
constexpr std::int64_t kMsPerSecond = 1000;

// Index 0 is the play tab; 1 to 4 are the browser tabs, passed to OpenBrowserTab one lower, so
// their order must follow kBrowserHosts.
const char* const kTabNames[] = {"tabPlay", "tabLib", "tabFind", "tabMine", "tabCloud"};

QString Text(const wchar_t* key) {
    return QString::fromStdWString(CLanguagePack::GetInstance()->GetText(key));
}

QString FurtherText(const wchar_t* key) {
    return QString::fromStdWString(CLanguagePack::GetInstance()->GetFurtherText(key));
}

// Sets the text of whichever of the three kinds the control is; a control of any other kind is
// left as it is.
void setControlText(QWidget* w, const QString& text) {
    if (auto* b = qobject_cast<QAbstractButton*>(w)) b->setText(text);
    if (auto* l = qobject_cast<QLabel*>(w)) l->setText(text);
    if (auto* e = qobject_cast<QLineEdit*>(w)) e->setText(text);
}

// The number a text starts with, as the C library reads it (blanks and a sign allowed); 0 when
// it starts with no digit.
int leadingNumber(const QString& text) {
    // For example "17" gives 17 and " 7" gives 7; an empty text or one starting with a letter
    // gives 0.
    const std::wstring wide = text.toStdWString();
    return static_cast<int>(std::wcstol(wide.c_str(), nullptr, 10));
}

// A click on the play slider's groove jumps to the clicked place, as media players do, instead
// of paging towards it a step at a time.
class SeekSliderStyle : public QProxyStyle {
public:
    // Left clicks get the absolute-set behaviour; every other hint is the base style's.
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override {
        if (hint == SH_Slider_AbsoluteSetButtons) return Qt::LeftButton;
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

// gmtime_r reads the seconds as a span from the epoch with no time zone, so 3725 seconds show as
// 01:02:05; a failed conversion shows zeros.
QString clockText(std::int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (!::gmtime_r(&t, &tm)) return QStringLiteral("00:00:00");
    // The C locale's "%X", whatever locale the application runs in.
    return QString::asprintf("%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

// Picks a fixed layout by screen width: 1280 falls in the second row, 1366 in the third, anything
// wider than 1366 in the last.
WindowLayout LayoutForScreenWidth(int w) {
    if (w <= 1024) return {775, 470, 225, 193, 201};
    if (w <= 1280) return {968, 600, 225, 193, 201};
    if (w <= 1366) return {1058, 656, 246, 214, 222};
    return {1224, 760, 291, 259, 267};
}

// Both times are cut to whole seconds: 65,999 ms of 120,000 show as "00:01:05 / 00:02:00".
QString PlayTimeText(std::int64_t timeMs, std::int64_t lengthMs) {
    return clockText(timeMs / kMsPerSecond) + QStringLiteral(" / ") +
           clockText(lengthMs / kMsPerSecond);
}

// Members are built in their declaration order, not this list's, and m_Player reads
// m_settings.vlcOptions, so m_settings must come before it in the class. The checker's callback
// only posts an event, so each state change is applied by event() on the window's thread.
CMainFrameWnd::CMainFrameWnd(PlayerSettings settings)
    : CXMLWnd(settings.programDir),
      m_settings(std::move(settings)),
      m_Player(m_settings.vlcOptions),
      m_FileCheck([this](NodeId node, CheckState state) {
          QCoreApplication::postEvent(this, new CheckStateEvent(node, state));
      }) {
    // The play mode and saved selection are read before the controls exist; connectControls and
    // InitWindow apply them.
    ReadPlayerCfg(programFile(kPlayerCfgFile), m_nPlayMode, m_nSavedIndex);
    m_strServerDiskCfg = kServerDiskCfgPath;
    setWindowFlag(Qt::FramelessWindowHint);
    setAcceptDrops(true);
    m_statusImages.load(SkinPath(QStringLiteral("filestatus.png")));
}

// The search thread is told to stop and joined first, so it posts nothing to a window that is
// going; then the settings and playlist are written, the checker stopped and the player released.
CMainFrameWnd::~CMainFrameWnd() {
    m_searchCancel = true;
    joinSearch();
    WritePlayerCfg(programFile(kPlayerCfgFile), m_nPlayMode, m_nSavedIndex);
    CPlaylistModel::SaveList(programFile(kPlaylistFile), m_Playlist);
    m_FileCheck.Stop();
    // libvlc stops drawing before the video window goes with the widgets.
    m_Player.Release();
}

// The name is appended to ProgramDir with no separator added.
std::wstring CMainFrameWnd::programFile(const wchar_t* name) const {
    return ProgramDir().toStdWString() + name;
}

// Tags match without regard to case. The four skin tags each build their own XML file;
// WndMediaDisplay is a hidden video host that SetPanelPlaying shows. An unknown tag gives null,
// and a failed build prints its error and gives null too.
QWidget* CMainFrameWnd::CreateControl(const QString& tag) {
    const auto is = [&](const char* name) {
        return tag.compare(QLatin1String(name), Qt::CaseInsensitive) == 0;
    };
    QString file;
    if (is("Caption")) file = QStringLiteral("Caption.xml");
    if (is("PlayPanel")) file = QStringLiteral("PlayPanel.xml");
    if (is("Playlist")) file = QStringLiteral("Playlist.xml");
    if (is("Calendar")) file = QStringLiteral("calendar.xml");
    if (is("WndMediaDisplay")) {
        auto* media = new CWndUI;
        media->setVisible(false);
        return media;
    }
    if (file.isEmpty()) return nullptr;
    QString error;
    QWidget* control = SkinBuilder::Build(SkinPath(file), nullptr, &error);
    if (!control) std::fprintf(stderr, "Lumbrel: %s\n", error.toLocal8Bit().constData());
    return control;
}

QTreeWidget* CMainFrameWnd::Tree() const { return FindControl<QTreeWidget>("treePlaylist"); }

// Order matters: ApplyLanguageTexts refills the month list and resets m_nMonth, so the backToToday
// after it sees a changed month and selects it in the refilled combo. Disk settings are read only
// when a disk was found, and stored paths only when the store opens; otherwise they stay as they
// were.
void CMainFrameWnd::InitWindow() {
    const QString iconPath = SkinPath(QStringLiteral("logo.png"));
    if (QFile::exists(iconPath)) setWindowIcon(QIcon(iconPath));
    if (QScreen* s = screen()) {
        AdjustWindowSize(s->geometry().width());
        connect(s, &QScreen::geometryChanged, this,
                [this](const QRect& r) { AdjustWindowSize(r.width()); });
    }
    m_wndPlacement = geometry();
    ApplyLanguageTexts();
    connectControls();

    backToToday();

    if (EnumDisks() != 0) LoadDiskCfg(m_strServerDiskCfg, m_lstDisk);

    CLocalConfigStore* store = CLocalConfigStore::GetInstance();
    if (store->Open(kLocalConfigDbPath)) {
        LocalConfigPaths paths = LocalConfigPaths::Defaults();
        store->ReadLocalConfig(paths);
        m_strBackPath = paths.szBackPath;
        m_strAlarmPath = paths.szAlarmPath;
        m_strRecordPath = paths.szRecordPath;
        store->Close();
        CLocalConfigStore::DestroyInstance();
    }

    ReadDeviceList();
    // Each device's key becomes the item's text and its name the item's data; StartSearch reads
    // them back as deviceKey and deviceName.
    if (auto* combo = FindControl<QComboBox>("cmbSearchValue")) {
        combo->clear();
        for (const auto& [key, entry] : m_mapDevEntry) {
            combo->addItem(QString::fromStdWString(entry.szKey),
                           QString::fromStdWString(entry.szName));
        }
        combo->setEnabled(combo->count() > 0);
        if (combo->count() > 0) combo->setCurrentIndex(0);
        // With no device a search finds nothing: say how devices come to the list.
        const QString hint = combo->count() > 0 ? QString() : FurtherText(UIDS_TIP_NO_DEVICES);
        combo->setToolTip(hint);
        if (QWidget* search = FindControl("btnSearch")) search->setToolTip(hint);
    }

    auto* sliderVol = FindControl<QSlider>("sliderVol");
    auto* sliderPlay = FindControl<QSlider>("sliderPlay");
    m_pSliderPlay = sliderPlay;
    m_pLabelPlayTime = FindControl("labelPlayTime");
    // Sliders and player callbacks are wired only when all three controls exist; without them the
    // player also gets no video window.
    if (sliderVol && sliderPlay && m_pLabelPlayTime) {
        // Values reach the player when the user lets go, as a slider's value change is told.
        sliderVol->setTracking(false);
        sliderPlay->setTracking(false);
        connect(sliderVol, &QSlider::valueChanged, this, [this](int value) {
            if (m_bSoundOn && value >= 0) m_Player.SetVolume(value);
        });
        connect(sliderPlay, &QSlider::valueChanged, this, [this](int value) {
            m_Player.SeekPermille(static_cast<std::uint32_t>(value + 1));
            // libvlc tells no new position while paused: the label follows the seek itself.
            postPosition();
        });
        // The style is parented to the slider so it goes with it, because setStyle leaves
        // ownership with the caller.
        auto* seekStyle = new SeekSliderStyle;
        seekStyle->setParent(sliderPlay);
        sliderPlay->setStyle(seekStyle);
        if (auto* media = FindControl<CWndUI>("wndMedia")) {
            m_Player.SetVideoWindow(media->NativeWindow());
            // Each callback posts a PlayerEvent carrying the media serial, so event() can drop
            // through isCurrentMedia what a replaced or stopped media reports.
            const auto post = [this](QEvent::Type type) {
                return [this, type](CMediaPlayer* player) {
                    QCoreApplication::postEvent(
                        this, new PlayerEvent(type, player->GetPosition(), player->MediaSerial()));
                };
            };
            m_Player.SetOnPlaying(post(WM_PLAYER_PLAYING));
            m_Player.SetOnPositionChanged(post(WM_PLAYER_POSITION_CHANGED));
            m_Player.SetOnEndReached(post(WM_PLAYER_END_REACHED));
            m_Player.SetOnError(post(WM_PLAYER_ERROR));
            // Should Qt ever make the video window anew, the next media goes into the new one.
            media->installEventFilter(this);
        }
        // m_nSavedIndex counts items in pre-order over the whole tree, headers included; an index
        // past the last item selects nothing.
        if (QTreeWidget* tree = Tree()) {
            int index = 0;
            for (QTreeWidgetItemIterator it(tree); *it; ++it, ++index) {
                if (index == m_nSavedIndex) {
                    tree->setCurrentItem(*it);
                    tree->setFocus();
                    break;
                }
            }
        }
    }
}

// Every button present now is sent to OnClick, which chooses the work by object name; buttons made
// later are not connected.
void CMainFrameWnd::connectControls() {
    for (QAbstractButton* button : findChildren<QAbstractButton*>()) {
        connect(button, &QAbstractButton::clicked, this, [this, button] { OnClick(button); });
    }
    for (int i = 0; i < 5; ++i) {
        auto* option = FindControl<QAbstractButton>(kTabNames[i]);
        if (!option) continue;
        connect(option, &QAbstractButton::toggled, this, [this, i](bool on) {
            // Only the tab switched on acts: the stack shows page i, and a browser tab also has
            // its host opened.
            if (!on) return;
            if (auto* tabs = FindControl<QStackedWidget>("tabCaption")) tabs->setCurrentIndex(i);
            if (i > 0) OpenBrowserTab(*this, i - 1);
        });
    }
    const std::pair<const char*, std::int32_t> modes[] = {
        {"menuSequence", PLAY_MODE_SEQUENCE},
        {"menuRandom", PLAY_MODE_RANDOM},
        {"menuSingleCircle", PLAY_MODE_SINGLE_LOOP}};
    for (const auto& [name, mode] : modes) {
        auto* action = FindControl<QAction>(name);
        if (!action) continue;
        // The saved mode shows checked; choosing an entry only sets m_nPlayMode, read at the next
        // step through the playlist.
        action->setChecked(mode == m_nPlayMode);
        connect(action, &QAction::triggered, this, [this, mode] { m_nPlayMode = mode; });
    }
    // The combo lists draw their items as the skin's sheet says (the chosen one marked), not as
    // the style's menu-like items, which ignore it.
    for (QComboBox* combo : findChildren<QComboBox*>()) {
        combo->setItemDelegate(new QStyledItemDelegate(combo));
    }
    if (auto* month = FindControl<QComboBox>("ComboMonth")) {
        // activated comes only from the user's choice, so BuildCalendar setting the index itself
        // cannot start this again.
        connect(month, &QComboBox::activated, this, [this] {
            m_stToday.month = GetComboMonth();
            BuildCalendar(false, m_stToday);
        });
    }
    if (QTreeWidget* tree = Tree()) {
        connect(tree, &QTreeWidget::itemActivated, this,
                [this](QTreeWidgetItem* item) { ActivateNode(item); });
        tree->installEventFilter(this);
        tree->setItemDelegate(new PlaylistDelegate(tree));
        // The menu is offered only for a plain file node, and for the current item, not the one
        // under the pointer.
        connect(tree, &QTreeWidget::customContextMenuRequested, this, [this, tree](QPoint pos) {
            QTreeWidgetItem* item = tree->currentItem();
            if (!item || item->data(0, kNodeTagRole).toInt() != NODE_TAG_FILE) return;
            auto* menu = new CMenuWnd(SkinPath(QString()));
            menu->Init(tree, tree->viewport()->mapToGlobal(pos), this);
        });
    }
    if (QWidget* caption = FindControl("ctnCaption")) caption->installEventFilter(this);

    // Left and Right seek 5 seconds, Up and Down 60; while the playlist has focus, eventFilter
    // lets Up and Down move through it instead.
    const std::pair<Qt::Key, std::int32_t> seeks[] = {{Qt::Key_Left, -kShortSeekSeconds},
                                                      {Qt::Key_Up, -kLongSeekSeconds},
                                                      {Qt::Key_Right, kShortSeekSeconds},
                                                      {Qt::Key_Down, kLongSeekSeconds}};
    for (const auto& [key, seconds] : seeks) {
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        connect(shortcut, &QShortcut::activated, this, [this, s = seconds] { seekBy(s); });
    }
    // Escape only ever leaves full screen.
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, &QShortcut::activated, this, [this] {
        if (m_bFullScreen) SetFullScreen(false);
    });
}

// Carries no media serial; UpdatePlayTime, which handles it, does not look at one.
void CMainFrameWnd::postPosition() {
    QCoreApplication::postEvent(
        this, new PlayerEvent(WM_PLAYER_POSITION_CHANGED, m_Player.GetPosition()));
}

// Looks the name up, case counting, in a fixed table and gives null for any other name. Going by
// the code, BtnMonthForward and BtnYearForward step back and the Next buttons step on; btnVolume
// mutes and btnVolumeZero turns the sound on.
CMainFrameWnd::ClickAction CMainFrameWnd::clickAction(const QString& name) {
    using W = CMainFrameWnd;
    static constexpr std::pair<const char*, ClickAction> kActions[] = {
        {"BtnMonthForward", [](W& w) { w.stepMonth(false); }},
        {"BtnMonthNext", [](W& w) { w.stepMonth(true); }},
        {"BtnYearForward", [](W& w) { w.stepYear(-1); }},
        {"BtnYearNext", [](W& w) { w.stepYear(1); }},
        {"BtnBackToday", [](W& w) { w.backToToday(); }},
        {"btnPlaylistShow", [](W& w) { w.ShowPlaylist(true); }},
        {"btnPlaylistHide", [](W& w) { w.ShowPlaylist(false); }},
        {"btnFastBackward", [](W& w) { w.seekBy(-kShortSeekSeconds); }},
        {"btnFastForward", [](W& w) { w.seekBy(kShortSeekSeconds); }},
        {"btnPrevious", [](W& w) { w.playNeighbour(false); }},
        {"btnNext", [](W& w) { w.playNeighbour(true); }},
        {"btnPlay", [](W& w) { w.playOrPause(true); }},
        {"btnPause", [](W& w) { w.playOrPause(false); }},
        {"btnStop", [](W& w) { w.StopPlayback(); }},
        {"btnOpen", [](W& w) { w.OpenFileDialog(); }},
        {"btnOpenMini", [](W& w) { w.OpenFileDialog(); }},
        {"btnScreenFull", [](W& w) { w.SetFullScreen(true); }},
        {"btnScreenNormal", [](W& w) { w.SetFullScreen(false); }},
        {"btnVolume", [](W& w) { w.SetMute(false); }},
        {"btnVolumeZero", [](W& w) { w.SetMute(true); }},
        {"btnSearch", [](W& w) { w.StartSearch(); }},
        // The caption's buttons, which a frame would otherwise serve.
        {"minbtn", [](W& w) { w.showMinimized(); }},
        {"maxbtn", [](W& w) { w.showMaximized(); }},
        {"restorebtn", [](W& w) { w.showNormal(); }},
        {"closebtn",
         [](W& w) {
             w.m_FileCheck.Stop();
             w.close();
         }},
    };
    for (const auto& [buttonName, action] : kActions) {
        if (name == QLatin1String(buttonName)) return action;
    }
    return nullptr;
}

// A day cell's text sets m_nDay: a cell reading "17" makes day 17 the one the next search uses.
// Buttons matching neither case are left alone.
void CMainFrameWnd::OnClick(QObject* sender) {
    if (const ClickAction action = clickAction(sender->objectName())) {
        action(*this);
        return;
    }
    // The calendar's day cells have no names of their own; btnPlayMode's menu does its work.
    auto* cell = qobject_cast<QAbstractButton*>(sender);
    if (cell && cell->parent() && cell->parent()->objectName() == QLatin1String("ContainerUI3")) {
        m_nDay = leadingNumber(cell->text());
    }
}

// Forward from 12 wraps to 1, and back from 1 to 12.
void CMainFrameWnd::stepMonth(bool forward) {
    // The year stays: the arrows go round the months of the year shown.
    if (forward) {
        m_stToday.month = m_stToday.month >= 12 ? 1 : m_stToday.month + 1;
    } else {
        m_stToday.month = m_stToday.month <= 1 ? 12 : m_stToday.month - 1;
    }
    BuildCalendar(false, m_stToday);
}

// The year is the edit's text plus delta and the month is the combo's, so a year typed by hand
// counts.
void CMainFrameWnd::stepYear(int delta) {
    m_stToday.year = AddYear(delta);
    m_stToday.month = GetComboMonth();
    BuildCalendar(false, m_stToday);
}

// Sets both the month shown and the chosen day to today.
void CMainFrameWnd::backToToday() {
    const QDate today = QDate::currentDate();
    m_stToday = {today.year(), today.month(), today.day()};
    m_nDay = today.day();
    BuildCalendar(true, m_stToday);
}

// A negative count seeks back by its size: -60 goes a minute back.
void CMainFrameWnd::seekBy(std::int32_t seconds) {
    if (seconds < 0) {
        m_Player.SeekBackward(-seconds);
    } else {
        m_Player.SeekForward(seconds);
    }
    // libvlc tells no new position while paused: the label follows the seek itself.
    postPosition();
}

// A step the user asked for starts a fresh count of failures.
void CMainFrameWnd::playNeighbour(bool forward) {
    m_nFailedInRow = 0;
    PlayFile(GetNeighbourItem(forward));
}

// With no player nothing changes; otherwise playing shows the pause button and pausing the play
// button.
void CMainFrameWnd::playOrPause(bool play) {
    if (!m_Player.HasPlayer()) return;
    ShowPlayButton(!play);
    if (play) {
        m_Player.Play();
    } else {
        m_Player.Pause();
    }
}

// Each custom event is handled and consumed here; a window-state change also goes on to the base
// class.
bool CMainFrameWnd::event(QEvent* e) {
    switch (static_cast<int>(e->type())) {
        case WM_PLAYER_PLAYING:
            // libvlc says playing for any file it opens, one of no media too; a failure in a
            // row ends only with a media that played to its end.
            if (isCurrentMedia(e)) m_bMediaPlayed = true;
            return true;
        case WM_PLAYER_POSITION_CHANGED:
            UpdatePlayTime();
            return true;
        case WM_PLAYER_END_REACHED:
            // The end of a media that was replaced or stopped meanwhile moves nothing on.
            if (!isCurrentMedia(e)) return true;
            // A file libvlc cannot read (text, random bytes) plays and ends without a stream.
            if (m_bMediaPlayed && m_Player.HasStreams()) {
                m_nFailedInRow = 0;
                OnPlayEnd();
            } else {
                onPlayFailed();
            }
            return true;
        case WM_PLAYER_ERROR:
            if (isCurrentMedia(e)) onPlayFailed();
            return true;
        // Batches arrive in the order the search thread posted them, and each is added to the tree
        // at once.
        case kSearchBatchEvent: {
            auto* batch = static_cast<SearchBatchEvent*>(e);
            BuildPlaylist(batch->paths, batch->kind);
            return true;
        }
        // The thread posts this as its last act, so the join returns at once; only after it is the
        // thread no longer joinable, which lets StartSearch run again.
        case kSearchDoneEvent:
            joinSearch();
            if (QWidget* search = FindControl("btnSearch")) search->setEnabled(true);
            return true;
        case kCheckStateEvent: {
            auto* check = static_cast<CheckStateEvent*>(e);
            onCheckState(check->node, check->state);
            return true;
        }
        case kMenuDetectionEvent:
            OnMenuDetection();
            return true;
        case QEvent::WindowStateChange: {
            const bool maximized = isMaximized();
            if (QWidget* max = FindControl("maxbtn")) max->setVisible(!maximized);
            if (QWidget* restore = FindControl("restorebtn")) restore->setVisible(maximized);
            break;
        }
        default:
            break;
    }
    return CXMLWnd::event(e);
}

void CMainFrameWnd::closeEvent(QCloseEvent* e) {
    m_FileCheck.Stop();
    CXMLWnd::closeEvent(e);
}

// True only while a player exists and the event's serial matches the media now open.
bool CMainFrameWnd::isCurrentMedia(QEvent* e) const {
    return m_Player.HasPlayer() && static_cast<PlayerEvent*>(e)->media == m_Player.MediaSerial();
}

// In sequence mode with 3 items that all fail, the first two failures move on and the third stops
// and resets the count; in single-loop mode the first failure stops.
void CMainFrameWnd::onPlayFailed() {
    MarkUnplayable(NodeById(m_pCurNode));
    ++m_nFailedInRow;
    // Going on to the next item retries for ever when every item fails, or when the play mode
    // plays the same item again: the panel stops instead, so the user is never left waiting.
    const bool moves = m_nPlayMode == PLAY_MODE_SEQUENCE || m_nPlayMode == PLAY_MODE_RANDOM;
    if (!moves || m_nFailedInRow >= m_Playlist.Count()) {
        m_nFailedInRow = 0;
        StopPlayback();
        return;
    }
    OnPlayEnd();
}

// Accepting ShortcutOverride for Up and Down keeps the seek shortcuts from taking those keys while
// the tree has focus.
bool CMainFrameWnd::eventFilter(QObject* watched, QEvent* e) {
    if (e->type() == QEvent::ShortcutOverride && watched == Tree()) {
        // Up and Down move through the playlist while it has the focus, rather than seek.
        const int key = static_cast<QKeyEvent*>(e)->key();
        if (key == Qt::Key_Up || key == Qt::Key_Down) {
            e->accept();
            return true;
        }
    }
    // When Qt makes a new native window for the video host, libvlc is pointed at it.
    if (e->type() == QEvent::WinIdChange && watched == FindControl("wndMedia")) {
        m_Player.SetVideoWindow(static_cast<CWndUI*>(watched)->ExistingNativeWindow());
    }
    // In full screen the caption is hidden and its mouse events go straight to the base.
    if (watched == FindControl("ctnCaption") && !m_bFullScreen && onCaptionMouse(e)) return true;
    return CXMLWnd::eventFilter(watched, e);
}

// The caption moves the window as a frame's title bar would, once the pointer has moved with the
// button held, so that a click is a click and two make a double click. The window follows the
// pointer itself rather than handing the move to the window manager: the manager takes the
// pointer from the place it is told at the start, which is already a step behind the hand, and
// it takes the button's release away from the window, whose next click is then no double click.
bool CMainFrameWnd::onCaptionMouse(QEvent* e) {
    // Pressed at (500, 10) with the window at (100, 100), a pointer at (530, 40) has travelled
    // (30, 30); once that reaches startDragDistance the window moves to (130, 130) and follows
    // from then on. A handled press is consumed, so the caption itself does not see it.
    switch (e->type()) {
        case QEvent::MouseButtonPress: {
            auto* mouse = static_cast<QMouseEvent*>(e);
            if (mouse->button() != Qt::LeftButton) return false;
            m_captionDrag = CaptionDrag{mouse->globalPosition().toPoint(), pos(), false};
            return true;
        }
        case QEvent::MouseMove: {
            auto* mouse = static_cast<QMouseEvent*>(e);
            if (!m_captionDrag || !(mouse->buttons() & Qt::LeftButton)) return false;
            const QPoint travel = mouse->globalPosition().toPoint() - m_captionDrag->pointerFrom;
            if (!m_captionDrag->following) {
                // A maximized window stays in place, as under a frame's title bar.
                if (isMaximized()) return true;
                // Below the drag distance the move is consumed but the window stays, so a small
                // jitter still counts as a click.
                if (travel.manhattanLength() < QApplication::startDragDistance()) return true;
                m_captionDrag->following = true;
            }
            move(m_captionDrag->windowFrom + travel);
            return true;
        }
        case QEvent::MouseButtonRelease:
            if (static_cast<QMouseEvent*>(e)->button() != Qt::LeftButton) return false;
            m_captionDrag.reset();
            return true;
        case QEvent::MouseButtonDblClick:
            if (static_cast<QMouseEvent*>(e)->button() != Qt::LeftButton) return false;
            m_captionDrag.reset();
            // A double click toggles between maximized and normal, and drops any drag begun by its
            // first press.
            isMaximized() ? showNormal() : showMaximized();
            return true;
        default:
            return false;
    }
}

void CMainFrameWnd::mousePressEvent(QMouseEvent* e) { CXMLWnd::mousePressEvent(e); }

// A screen 1366 wide gives a 1058 by 656 window, moved so its centre is the centre of the
// available area; the two widths are set only when all three controls exist.
void CMainFrameWnd::AdjustWindowSize(int screenWidth) {
    const WindowLayout layout = LayoutForScreenWidth(screenWidth);
    QWidget* playlist = FindControl("ctnPlaylist");
    QWidget* edit = FindControl("editSearch");
    QWidget* search = FindControl("btnSearch");
    if (playlist && edit && search) {
        playlist->setFixedWidth(layout.playlistWidth);
        edit->setFixedWidth(layout.editWidth);
        // btnSearch's place follows from the layout.
    }
    resize(layout.width, layout.height);
    if (QScreen* s = screen()) {
        const QRect area = s->availableGeometry();
        move(area.center() - QPoint(layout.width / 2, layout.height / 2));
    }
}

// Each helper skips a control the skin lacks; items replaces a combo's entries and gives the combo
// back, or null.
void CMainFrameWnd::ApplyLanguageTexts() {
    const auto text = [this](const char* name, const wchar_t* key) {
        if (QWidget* w = FindControl(name)) setControlText(w, Text(key));
    };
    const auto tip = [this](const char* name, const wchar_t* key) {
        if (QWidget* w = FindControl(name)) w->setToolTip(Text(key));
    };
    const auto items = [this](const char* name, std::initializer_list<const wchar_t*> keys) {
        auto* combo = FindControl<QComboBox>(name);
        if (!combo) return static_cast<QComboBox*>(nullptr);
        combo->clear();
        for (const wchar_t* key : keys) combo->addItem(Text(key));
        return combo;
    };
    text("SystemName", UIDS_SYSTEM_NAME);
    setWindowTitle(Text(UIDS_SYSTEM_NAME));
    tip("minbtn", UIDS_SYSTEM_MIN);
    tip("maxbtn", UIDS_SYSTEM_MAX);
    tip("restorebtn", UIDS_SYSTEM_RESTORE);
    tip("closebtn", UIDS_SYSTEM_CLOSE);
    text("btnOpen", UIDS_PANEL_OPENFILE);
    text("BtnBackToday", UIDS_CALENDAR_TODAY);
    items("ComboMonth", {UIDS_CALENDAR_MONTH1, UIDS_CALENDAR_MONTH2, UIDS_CALENDAR_MONTH3,
                         UIDS_CALENDAR_MONTH4, UIDS_CALENDAR_MONTH5, UIDS_CALENDAR_MONTH6,
                         UIDS_CALENDAR_MONTH7, UIDS_CALENDAR_MONTH8, UIDS_CALENDAR_MONTH9,
                         UIDS_CALENDAR_MONTH10, UIDS_CALENDAR_MONTH11, UIDS_CALENDAR_MONTH12});
    // The month shown must be selected again after the items were replaced.
    m_nMonth = 0;
    text("btnMonday", UIDS_CALENDAR_WEEK1);
    text("btnTuesday", UIDS_CALENDAR_WEEK2);
    text("btnWednesday", UIDS_CALENDAR_WEEK3);
    text("btnThursday", UIDS_CALENDAR_WEEK4);
    text("btnFriday", UIDS_CALENDAR_WEEK5);
    text("btmSaturday", UIDS_CALENDAR_WEEK6);
    text("btnSunday", UIDS_CALENDAR_WEEK7);
    text("labelFileType", UIDS_SEARCH_TYPE);
    if (QComboBox* type = items("cmbType", {UIDS_SEARCH_RECORD, UIDS_SEARCH_RECORD_HAND,
                                            UIDS_SEARCH_RECORD_SPAN, UIDS_SEARCH_RECORD_ALARM})) {
        type->setCurrentIndex(0);
    }
    text("labelValue", UIDS_SEARCH_NAME);
    text("SearchValue", UIDS_SEARCH_VALUE);
    text("btnSearch", UIDS_SEARCH);
    if (QTreeWidgetItem* node = findNode(QStringLiteral("nodePlaylist"))) {
        node->setText(0, Text(UIDS_SEARCH_RESULT));
    }
    tip("btnFastForward", UIDS_PANEL_SPEED);
    tip("btnFastBackward", UIDS_PANEL_SLOW);
    tip("btnPlaylistShow", UIDS_PANEL_SHOW_LIST);
    tip("btnPlaylistHide", UIDS_PANEL_HIDE_LIST);
    tip("btnStop", UIDS_PANEL_STOP);
    tip("btnPlay", UIDS_PANEL_PLAY);
    tip("btnPause", UIDS_PANEL_PAUSE);
    tip("btnPrevious", UIDS_PANEL_PREVIOUS);
    tip("btnNext", UIDS_PANEL_NEXT);
    tip("btnVolume", UIDS_PANEL_MUTE);
    tip("btnVolumeZero", UIDS_PANEL_CANCEL_NUTE);
    tip("btnOpenMini", UIDS_PANEL_OPENFILE);
    tip("btnScreenFull", UIDS_PANEL_FULL_SCREEN);
    tip("btnScreenNormal", UIDS_PANEL_CANCEL_SCREEN);
    // The tabs and the play modes are symbols: their words come as tooltips.
    const std::pair<const char*, const wchar_t*> tabs[] = {{"tabPlay", UIDS_TAB_PLAY},
                                                           {"tabLib", UIDS_TAB_LIB},
                                                           {"tabFind", UIDS_TAB_FIND},
                                                           {"tabMine", UIDS_TAB_MINE},
                                                           {"tabCloud", UIDS_TAB_CLOUD}};
    for (const auto& [name, key] : tabs) {
        if (QWidget* w = FindControl(name)) w->setToolTip(FurtherText(key));
    }
    if (auto* mode = FindControl<QPushButton>("btnPlayMode")) {
        mode->setToolTip(FurtherText(UIDS_PANEL_PLAY_MODE));
        if (QMenu* menu = mode->menu()) menu->setToolTipsVisible(true);
    }
    const std::pair<const char*, const wchar_t*> modes[] = {
        {"menuSequence", UIDS_MODE_SEQUENCE},
        {"menuRandom", UIDS_MODE_RANDOM},
        {"menuSingleCircle", UIDS_MODE_SINGLE_LOOP}};
    // The first call keeps the skin's text as the "symbol" property, so later calls rebuild the
    // label from it instead of adding the words again.
    for (const auto& [name, key] : modes) {
        auto* action = FindControl<QAction>(name);
        if (!action) continue;
        // The skin's symbol stays in front of the words.
        if (!action->property("symbol").isValid()) action->setProperty("symbol", action->text());
        const QString words = FurtherText(key);
        action->setText(action->property("symbol").toString() + QStringLiteral("  ") + words);
        action->setToolTip(words);
    }
    fitTexts();
}

void CMainFrameWnd::fitTexts() {
    const auto fit = [](QWidget* w) {
        if (!w) return 0;
        w->ensurePolished();  // the style sheet's font counts
        return w->sizeHint().width();
    };
    // The title gets at least its natural width, and the two search labels share the wider of
    // their widths.
    if (auto* title = FindControl<QLabel>("SystemName")) title->setMinimumWidth(fit(title));
    // The two search labels stand above each other: one width for both.
    auto* type = FindControl<QLabel>("labelFileType");
    auto* device = FindControl<QLabel>("labelValue");
    const int labels = std::max(fit(type), fit(device));
    for (QLabel* label : {type, device}) {
        if (label) label->setFixedWidth(labels);
    }
    // The time label keeps one width whatever time it shows, so the buttons beside it stay put.
    if (auto* time = FindControl<QLabel>("labelPlayTime")) {
        time->ensurePolished();
        const QMargins m = time->contentsMargins();
        // The width is measured on "00:00:00 / 00:00:00", plus the margins on both sides and 2
        // pixels.
        time->setFixedWidth(time->fontMetrics().horizontalAdvance(PlayTimeText(0, 0)) + m.left() +
                            m.right() + 2 * time->margin() + 2);
    }
}

// Does nothing unless all three controls exist: the search panel and hide button follow show, the
// show button the opposite.
void CMainFrameWnd::ShowPlaylist(bool show) {
    QWidget* search = FindControl("wndSearch");
    QWidget* hide = FindControl("btnPlaylistHide");
    QWidget* showButton = FindControl("btnPlaylistShow");
    if (!search || !hide || !showButton) return;
    search->setVisible(show);
    hide->setVisible(show);
    showButton->setVisible(!show);
}

void CMainFrameWnd::ShowPlayButton(bool show) {
    QWidget* play = FindControl("btnPlay");
    QWidget* pause = FindControl("btnPause");
    if (!play || !pause) return;
    play->setVisible(show);
    pause->setVisible(!show);
}

// Does nothing unless all six controls exist. While playing, a music file by the extension of
// m_strCurFile shows ctnMusic instead of the video host; stopped, both are hidden and the client
// area shows.
void CMainFrameWnd::SetPanelPlaying(bool playing) {
    QWidget* media = FindControl("wndMedia");
    QWidget* stop = FindControl("btnStop");
    QWidget* full = FindControl("btnScreenFull");
    QWidget* client = FindControl("ctnClient");
    QWidget* music = FindControl("ctnMusic");
    QWidget* slider = FindControl("ctnSlider");
    if (!media || !stop || !full || !client || !music || !slider) return;
    stop->setEnabled(playing);
    full->setEnabled(playing);
    client->setVisible(!playing);
    slider->setVisible(playing);
    if (playing) {
        const bool isMusic = IsMediaFile(m_strCurFile, MUSIC_FILE_FILTER);
        media->setVisible(!isMusic);
        music->setVisible(isMusic);
    } else {
        music->setVisible(false);
        media->setVisible(false);
    }
}

// Clears the time label, which the next position event fills, and swaps play and pause.
void CMainFrameWnd::SetPlayingState(bool playing) {
    if (m_pLabelPlayTime) setControlText(m_pLabelPlayTime, QString());
    SetPanelPlaying(playing);
    if (QWidget* play = FindControl("btnPlay")) play->setVisible(!playing);
    if (QWidget* pause = FindControl("btnPause")) pause->setVisible(playing);
}

// Always returns 1. setValue emits valueChanged whatever the tracking, and that signal seeks the
// player.
int CMainFrameWnd::UpdatePlayTime() {
    if (m_pLabelPlayTime) {
        setControlText(m_pLabelPlayTime, PlayTimeText(m_Player.GetTime(), m_Player.GetLength()));
    }
    if (auto* slider = qobject_cast<QSlider*>(m_pSliderPlay)) {
        // Only the user's moves seek.
        const QSignalBlocker block(slider);
        slider->setValue(m_Player.GetPosition());
    }
    return 1;
}

// soundOn true restores the volume slider's value, skipping a negative one; false sets the volume
// to 0. m_bSoundOn also gates the slider's handler, so moving it while muted changes nothing.
void CMainFrameWnd::SetMute(bool soundOn) {
    if (soundOn) {
        m_bSoundOn = true;
        if (auto* slider = FindControl<QSlider>("sliderVol"); slider && slider->value() >= 0) {
            m_Player.SetVolume(slider->value());
        }
    } else {
        m_Player.SetVolume(0);
        m_bSoundOn = false;
    }
    if (QWidget* volume = FindControl("btnVolume")) volume->setVisible(m_bSoundOn);
    if (QWidget* zero = FindControl("btnVolumeZero")) zero->setVisible(!m_bSoundOn);
}

// Does nothing unless all three controls exist. The geometry kept is the normal one when
// maximized, so leaving gives the unmaximized window; the playlist hidden on entering is not shown
// again on leaving.
void CMainFrameWnd::SetFullScreen(bool fullScreen) {
    QWidget* full = FindControl("btnScreenFull");
    QWidget* normal = FindControl("btnScreenNormal");
    QWidget* caption = FindControl("ctnCaption");
    if (!full || !normal || !caption) return;
    m_bFullScreen = fullScreen;
    if (fullScreen) {
        m_wndPlacement = isMaximized() ? normalGeometry() : geometry();
        setStaysOnTop(true);
        showFullScreen();
        // Without a window manager nobody acts on the full-screen state: cover the screen.
        if (QScreen* s = screen()) setGeometry(s->geometry());
        ShowPlaylist(false);
    } else {
        setStaysOnTop(false);
        showNormal();
        setGeometry(m_wndPlacement);
    }
    normal->setVisible(fullScreen);
    full->setVisible(!fullScreen);
    caption->setVisible(!fullScreen);
}

void CMainFrameWnd::setStaysOnTop(bool on) {
    Qt::WindowFlags flags = windowFlags();
    flags.setFlag(Qt::WindowStaysOnTopHint, on);
    // setWindowFlags on a shown window makes Qt destroy and make again its native windows, the
    // video window among them, while libvlc draws into the old one. The hint is given to the
    // window as it stands instead.
    overrideWindowFlags(flags);
    // Without a native window yet only the widget's flags change, and they apply when the window
    // is made.
    if (QWindow* window = windowHandle()) window->setFlags(flags);
}

void CMainFrameWnd::dragEnterEvent(QDragEnterEvent* e) {
    if (e->mimeData()->hasUrls()) e->acceptProposedAction();
}

// Only local files are kept; other URLs are dropped without a word, and the drop is accepted even
// when none is left.
void CMainFrameWnd::dropEvent(QDropEvent* e) {
    std::vector<std::wstring> names;
    for (const QUrl& url : e->mimeData()->urls()) {
        if (url.isLocalFile()) names.push_back(url.toLocalFile().toStdWString());
    }
    OnDropFiles(names);
    e->acceptProposedAction();
}

// A folder is expanded by ScanFolder; any other name is passed on as it is, and BuildPlaylist then
// skips what is not playable.
void CMainFrameWnd::OnDropFiles(const std::vector<std::wstring>& names) {
    std::vector<std::wstring> paths;
    for (const std::wstring& name : names) {
        const auto native = platform::toNativePath(name);
        std::error_code ec;
        if (native && std::filesystem::is_directory(*native, ec)) {
            ScanFolder(name, paths);
        } else {
            paths.push_back(name);
        }
    }
    BuildPlaylist(paths, PLAYLIST_LOCAL);
}
