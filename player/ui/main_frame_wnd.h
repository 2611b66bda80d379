// The one window of the player: calendar and recording search, the playlist tree, playback
// through libvlc, the stamp check on request, full screen and dropped files.
//
// Threads: the GUI thread owns every widget and member here. libvlc's thread, the search thread
// and the stamp check worker only post events carrying values to the window (player_events.h);
// the window joins the search thread and the worker before anything they use goes.
#pragma once

#include <QPixmap>
#include <QPoint>
#include <QRect>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "player/core/device_list.h"
#include "player/core/file_check.h"
#include "player/core/playlist_model.h"
#include "player/core/recording_disks.h"
#include "player/media/media_player.h"
#include "player/ui/xml_wnd.h"

class QTreeWidget;
class QTreeWidgetItem;

// Where the window finds its files and how it drives libvlc.
struct PlayerSettings {
    // The program folder with a trailing separator (skins, packs, ZEV.cfg, Playlist.m3u).
    QString programDir;
    // Options of the libvlc instance.
    std::vector<std::string> vlcOptions;
    // Chooses a file for btnOpen; the system's file dialog unless a test sets it.
    std::function<std::optional<QString>(QWidget* owner)> chooseFile;
};

// The calendar's shown date, as the window keeps it: the day may not exist in the month shown
// after a month change (31 kept into February), since only year and month are drawn.
struct CalendarDate {
    int year = 1970;
    int month = 1;
    int day = 1;
};

// Window sizes by screen width.
struct WindowLayout {
    int width;
    int height;
    int playlistWidth;  // ctnPlaylist
    int editWidth;      // editSearch
    int searchX;        // btnSearch
};
WindowLayout LayoutForScreenWidth(int screenWidth);

// "HH:MM:SS / HH:MM:SS" of a time and a length in milliseconds, each taken as a time of day
// (a 25-hour media shows 01:00:00).
QString PlayTimeText(std::int64_t timeMs, std::int64_t lengthMs);

// Data of the playlist tree's items.
inline constexpr int kNodeTagRole = Qt::UserRole + 2;
inline constexpr int kNodePathRole = Qt::UserRole + 3;
inline constexpr int kNodeIdRole = Qt::UserRole + 4;
// Set on a file node whose media could not be played.
inline constexpr int kNodeUnplayableRole = Qt::UserRole + 5;

// The open-file dialog's filters: recordings first, then the media filters and all files.
QString OpenFileFilters();

// The image cells of filestatus.png, one per node state.
inline constexpr QRect kStatusFile{0, 0, 12, 12};
inline constexpr QRect kStatusQueued{12, 0, 12, 12};
inline constexpr QRect kStatusChecking{24, 0, 12, 12};
inline constexpr QRect kStatusPassed{36, 0, 12, 12};
inline constexpr QRect kStatusFailed{48, 0, 12, 12};

class CMainFrameWnd : public CXMLWnd {
public:
    explicit CMainFrameWnd(PlayerSettings settings);
    ~CMainFrameWnd() override;

    QString GetWindowClassName() const override { return QStringLiteral("Lumbrel"); }
    QString GetSkinFolder() const override { return QStringLiteral("skin\\KWP\\"); }
    QString GetSkinFile() const override { return QStringLiteral("Skin.xml"); }
    QWidget* CreateControl(const QString& tag) override;
    void InitWindow() override;

    // ---- window ----
    void AdjustWindowSize(int screenWidth);
    void ApplyLanguageTexts();
    void ShowPlaylist(bool show);
    void ShowPlayButton(bool show);
    void SetPanelPlaying(bool playing);
    void SetPlayingState(bool playing);
    int UpdatePlayTime();
    void SetMute(bool soundOn);
    void SetFullScreen(bool fullScreen);
    void OnClick(QObject* sender);
    void OnDropFiles(const std::vector<std::wstring>& names);

    // ---- calendar, drives, devices, search ----
    void BuildCalendar(bool select, CalendarDate date);
    int GetComboMonth() const;
    int AddYear(int delta);
    int EnumDisks();
    bool ReadDeviceList();
    void StartSearch();
    void ClearSearchNodes();

    // ---- playlist and playback ----
    void BuildPlaylist(const std::vector<std::wstring>& paths, int kind);
    std::wstring GetNeighbourItem(bool forward);
    void PlayFile(const std::wstring& path);
    void StopPlayback();
    void OpenFileDialog();
    void OnPlayEnd();
    // The file node activated in the tree: plays it, or tells that its check is running.
    void ActivateNode(QTreeWidgetItem* item);
    // The pop-up menu's stamp check for the tree's selected node.
    void OnMenuDetection();
    // Marks a file node whose media could not be played, with the pack's word for it.
    void MarkUnplayable(QTreeWidgetItem* item);
    // Where the open-file dialog starts: the record folder, else the recording tree of the first
    // recording drive; empty when neither exists.
    QString OpenFileFolder() const;

    // ---- what tests and the menu look at ----
    CMediaPlayer& Player() { return m_Player; }
    CPlaylistModel& Playlist() { return m_Playlist; }
    std::int32_t PlayMode() const { return m_nPlayMode; }
    void SetPlayMode(std::int32_t mode) { m_nPlayMode = mode; }
    bool IsFullScreen() const { return m_bFullScreen; }
    bool IsSoundOn() const { return m_bSoundOn; }
    bool IsSearching() const { return m_searchThread.joinable(); }
    int SelectedDay() const { return m_nDay; }
    CalendarDate ShownDate() const { return m_stToday; }
    const std::vector<__DiskInfo>& Disks() const { return m_lstDisk; }
    std::wstring BackPath() const { return m_strBackPath; }
    std::wstring AlarmPath() const { return m_strAlarmPath; }
    QTreeWidgetItem* CurrentNode() const;
    QTreeWidgetItem* NodeById(NodeId id) const;
    QTreeWidget* Tree() const;

protected:
    bool event(QEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void dragEnterEvent(QDragEnterEvent* e) override;
    void dropEvent(QDropEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    void connectControls();
    // What a click on the button of that name does; null for a name with nothing of its own.
    using ClickAction = void (*)(CMainFrameWnd&);
    static ClickAction clickAction(const QString& name);
    // The calendar's arrows and its today button.
    void stepMonth(bool forward);
    void stepYear(int delta);
    void backToToday();
    // A seek of the panel or the arrow keys; backwards when negative.
    void seekBy(std::int32_t seconds);
    void playNeighbour(bool forward);
    void playOrPause(bool play);
    void onCheckState(NodeId node, CheckState state);
    void setNodeStatus(QTreeWidgetItem* item, const QRect& cell);
    QTreeWidgetItem* findNode(const QString& name) const;
    QTreeWidgetItem* makeHeader(int kind);
    // Drops a node and those under it from the numbers and from the stamp check's queue.
    void forgetNodes(QTreeWidgetItem* item);
    void postPosition();
    // True when a player event is about the media that is open now.
    bool isCurrentMedia(QEvent* e) const;
    // The open media ended without playing: on to the next item, or stop when nothing would.
    void onPlayFailed();
    void setStaysOnTop(bool on);
    // A press, drag or double click on the caption; true when it was the caption's.
    bool onCaptionMouse(QEvent* e);
    // Labels sized to their texts in the pack and font in use.
    void fitTexts();
    void joinSearch();
    std::wstring programFile(const wchar_t* name) const;

    PlayerSettings m_settings;
    CMediaPlayer m_Player;
    std::wstring m_strCurFile;
    QWidget* m_pSliderPlay = nullptr;
    QWidget* m_pLabelPlayTime = nullptr;
    QRect m_wndPlacement;
    bool m_bFullScreen = false;
    std::int32_t m_nSavedIndex = kNoSavedIndex;
    CPlaylistModel m_Playlist;
    std::int32_t m_nPlayMode = PLAY_MODE_SEQUENCE;
    std::deque<unsigned> m_dqPlayOrder;
    DeviceMap m_mapDevEntry;
    bool m_bSoundOn = true;
    CalendarDate m_stToday;
    int m_nYear = 1970;
    int m_nMonth = 0;
    int m_nDay = 1;
    std::wstring m_strBackPath;
    std::wstring m_strRecordPath;
    std::wstring m_strAlarmPath;
    std::wstring m_strServerDiskCfg;
    std::vector<__DiskInfo> m_lstDisk;
    std::thread m_searchThread;
    std::atomic<bool> m_searchCancel{false};
    // The open media has played (libvlc said so); media that fail in a row, to stop retrying.
    bool m_bMediaPlayed = false;
    int m_nFailedInRow = 0;
    NodeId m_pCurNode = kNoNode;
    int m_nCurIndex = 0;
    NodeId m_nextNodeId = 1;
    std::unordered_map<NodeId, QTreeWidgetItem*> m_nodes;
    QPixmap m_statusImages;
    // A left button held down on the caption: where the pointer and the window were.
    struct CaptionDrag {
        QPoint pointerFrom;
        QPoint windowFrom;
        bool following;  // past the drag distance: the window follows the pointer
    };
    std::optional<CaptionDrag> m_captionDrag;
    // Last: its thread starts once the window it reports to exists, and it is joined first.
    CFileCheckWorker m_FileCheck;
};
