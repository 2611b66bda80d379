// The playlist tree, the playback commands and the play order of the main window.
#include <QColor>
#include <QCoreApplication>
#include <QFileDialog>
#include <QLoggingCategory>
#include <QTreeWidget>
#include <filesystem>
#include <system_error>
#include <vector>

#include "common/text.h"
#include "platform/paths/paths.h"
#include "platform/prompt/prompt.h"
#include "player/core/language_pack.h"
#include "player/core/media_files.h"
#include "player/core/recording_search.h"
#include "player/ui/main_frame_wnd.h"
#include "player/ui/playlist_delegate.h"
#include "player/ui/skin_builder.h"

namespace {

// The builder's diagnostic lines; off unless QT_LOGGING_RULES asks for them.
Q_LOGGING_CATEGORY(lcPlaylist, "lumbrel.playlist", QtWarningMsg)

// Text colour of every node the builder makes (ARGB 0xFFC8C6CB).
const QColor kNodeTextColour(0xC8, 0xC6, 0xCB, 0xFF);

// What a playlist kind decides about its header node: name is the value kept under kNodeNameRole,
// by which findNode finds the header again, and key is the language-pack key of its title.
struct KindHeader {
    const char* name;
    const wchar_t* key;
};

// Kinds 1 to 4; any other kind is named and titled as kind 1.
KindHeader headerOf(int kind) {
    // BuildPlaylist and makeHeader both go through this switch, so a later batch of a kind finds
    // the header an earlier batch of that kind made; kinds falling to the default share one
    // header.
    switch (kind) {
        case PLAYLIST_PLAN:
            return {"nodePlanPlaylist", UIDS_SEARCH_RECORD_SPAN};
        case PLAYLIST_ALARM:
            return {"nodeAlarmPlaylist", UIDS_SEARCH_RECORD_ALARM};
        case PLAYLIST_LOCAL:
            return {"nodeLocalPlaylist", UIDS_SEARCH_RECORD_PALAY};
        default:
            return {"nodeRecordPlaylist", UIDS_SEARCH_RECORD_HAND};
    }
}

QString packText(const wchar_t* key) {
    return QString::fromStdWString(CLanguagePack::GetInstance()->GetText(key));
}

// Text colour of a file node that could not be played.
const QColor kUnplayableTextColour(0xE0, 0x8A, 0x80, 0xFF);

// In Qt's filter syntax entries are split by ";;", the words before the parentheses are only a
// label, and the space-separated patterns inside them do the matching, so "(*)" shows every file.
const QString kMediaFilters = QStringLiteral(
    "All Files(*.*) (*);;"
    "Movie Files(*.rmvb,*.mpeg,etc) (*.rm *.rmvb *.flv *.f4v *.avi *.3gp *.mp4 *.wmv *.mpeg "
    "*.mpga *.asf *.dat *.mov *.dv *.mkv *.mpg *.trp *.ts *.vob *.xv *.m4v *.dpg);;"
    "Music Files(*.mp3,*.wma,etc) (*.mp3 *.wma *.wav *.mid *.rmi *.aac *.ac3 *.aiff *.amr *.m4a "
    "*.mka *.mp2 *.ogg *.ra *.au *.flac)");

}  // namespace

// The recordings entry comes first, so it is the filter the dialog starts with; when the pack
// gives no text for its key the English word stands in its place.
QString OpenFileFilters() {
    QString recordings = QString::fromStdWString(
        CLanguagePack::GetInstance()->GetFurtherText(UIDS_FILTER_RECORDINGS));
    if (recordings.isEmpty()) recordings = QStringLiteral("Recordings");
    return recordings + QStringLiteral(" (*.avi);;") + kMediaFilters;
}

// Tries the configured record path, then the record folder on the first disk whose nFlag is 1, and
// returns the first that has a native form and is an existing directory; an empty string leaves
// the starting folder to the dialog.
QString CMainFrameWnd::OpenFileFolder() const {
    std::vector<std::wstring> folders{m_strRecordPath};
    for (const __DiskInfo& disk : m_lstDisk) {
        if (disk.nFlag == 1) {
            folders.push_back(std::wstring(disk.szRoot) + kRecordFolderName);
            break;
        }
    }
    for (const std::wstring& folder : folders) {
        if (folder.empty()) continue;
        const auto native = platform::toNativePath(folder);
        std::error_code ec;
        if (native && std::filesystem::is_directory(*native, ec)) {
            return QString::fromStdString(*native);
        }
    }
    return {};
}

// The unplayable flag makes this act once per node, so repeated failures of one file append the
// word once. Only nodes whose tag modulo 16 is NODE_TAG_FILE are marked, the test ActivateNode
// uses for playing.
void CMainFrameWnd::MarkUnplayable(QTreeWidgetItem* item) {
    if (!item || item->data(0, kNodeUnplayableRole).toBool()) return;
    if (item->data(0, kNodeTagRole).toInt() % 16 != NODE_TAG_FILE) return;
    const QString word =
        QString::fromStdWString(CLanguagePack::GetInstance()->GetFurtherText(UIDS_TIP_UNPLAYABLE));
    item->setData(0, kNodeUnplayableRole, true);
    // After the name: a node too narrow for both keeps the name's tail and cuts the word.
    const QString separator = QString::fromUtf16(kUnplayableSeparator);
    item->setText(0, item->text(0) + separator + word);
    item->setToolTip(0, item->toolTip(0) + separator + word);
    item->setForeground(0, kUnplayableTextColour);
}

// Walks every item of the tree in pre-order and returns the first whose name role matches, so its
// cost grows with the number of results shown.
QTreeWidgetItem* CMainFrameWnd::findNode(const QString& name) const {
    QTreeWidget* tree = Tree();
    if (!tree) return nullptr;
    for (QTreeWidgetItemIterator it(tree); *it; ++it) {
        if ((*it)->data(0, kNodeNameRole).toString() == name) return *it;
    }
    return nullptr;
}

// m_nodes holds file nodes still in the tree: an id never made, or dropped by forgetNodes, gives
// null, which the callers check.
QTreeWidgetItem* CMainFrameWnd::NodeById(NodeId id) const {
    const auto it = m_nodes.find(id);
    return it == m_nodes.end() ? nullptr : it->second;
}

QTreeWidgetItem* CMainFrameWnd::CurrentNode() const { return NodeById(m_pCurNode); }

// The local header goes at the top level; every other kind hangs under nodePlaylist, and without
// that node no header is made, so BuildPlaylist drops the batch.
QTreeWidgetItem* CMainFrameWnd::makeHeader(int kind) {
    QTreeWidget* tree = Tree();
    if (!tree) return nullptr;
    const KindHeader header = headerOf(kind);
    QTreeWidgetItem* parent = nullptr;
    if (kind != PLAYLIST_LOCAL) {
        parent = findNode(QStringLiteral("nodePlaylist"));
        if (!parent) return nullptr;
    }
    qCDebug(lcPlaylist, "Create NodeList");
    auto* node = new QTreeWidgetItem;
    node->setData(0, kNodeNameRole, QString::fromLatin1(header.name));
    node->setData(0, kNodeTagRole, NODE_TAG_HEADER);
    node->setForeground(0, kNodeTextColour);
    node->setText(0, packText(header.key));
    if (parent) {
        parent->addChild(node);
    } else {
        tree->addTopLevelItem(node);
    }
    node->setExpanded(true);
    return node;
}

void CMainFrameWnd::setNodeStatus(QTreeWidgetItem* item, const QRect& cell) {
    if (!m_statusImages.isNull()) item->setIcon(0, QIcon(m_statusImages.copy(cell)));
}

// Children first, then the node: each id leaves m_nodes and the checker, so a check result or play
// event arriving later for it finds no item. Must run before the items are deleted, as
// ClearSearchNodes does.
void CMainFrameWnd::forgetNodes(QTreeWidgetItem* item) {
    for (int i = 0; i < item->childCount(); ++i) forgetNodes(item->child(i));
    const NodeId id = item->data(0, kNodeIdRole).toULongLong();
    if (id != kNoNode) {
        m_nodes.erase(id);
        m_FileCheck.Forget(id);
    }
}

// Each path IsPlayableFile accepts gets a fresh id and enters the tree, m_nodes and m_Playlist
// together, so a playlist entry and its node stay matched. An empty list returns before any header
// is made.
void CMainFrameWnd::BuildPlaylist(const std::vector<std::wstring>& paths, int kind) {
    if (paths.empty()) return;
    qCDebug(lcPlaylist, "AddFiles;%d", static_cast<int>(paths.size()));
    const KindHeader names = headerOf(kind);
    QTreeWidgetItem* header = findNode(QString::fromLatin1(names.name));
    if (!header) header = makeHeader(kind);
    if (!header) return;

    // Counts only the nodes made, so ShuffleAppend grows the play order by exactly the new items.
    std::size_t added = 0;
    for (const std::wstring& path : paths) {
        if (!IsPlayableFile(path)) continue;
        const QString display = QString::fromStdWString(DisplayName(path));
        auto* node = new QTreeWidgetItem;
        const NodeId id = m_nextNodeId++;
        node->setText(0, display);
        // The node may show only part of the name; the tooltip has all of it.
        node->setToolTip(0, QString::fromStdWString(FileNameOf(path)));
        node->setForeground(0, kNodeTextColour);
        node->setData(0, kNodeTagRole, NODE_TAG_FILE);
        node->setData(0, kNodePathRole, QString::fromStdWString(path));
        node->setData(0, kNodeIdRole, QVariant::fromValue<qulonglong>(id));
        setNodeStatus(node, kStatusFile);
        qCDebug(lcPlaylist, "pNodePlaylist;%d", static_cast<int>(header->childCount()));
        header->addChild(node);
        m_nodes[id] = node;
        m_Playlist.AddItem(path, id, kind);
        ++added;
    }
    // All the header's children count, earlier batches included: 3 files there and 2 added give
    // "... (5)".
    header->setText(0,
                    QStringLiteral("%1 (%2)").arg(packText(names.key)).arg(header->childCount()));
    ShuffleAppend(added, m_dqPlayOrder);
    ShowPlaylist(true);
}

// The index is found again from m_pCurNode on each call, since a search may have cleared and
// refilled the playlist meanwhile; no current node gives -1. The chosen node becomes current and
// selected; an empty string comes back when there is no tree, item or node.
std::wstring CMainFrameWnd::GetNeighbourItem(bool forward) {
    QTreeWidget* tree = Tree();
    if (!tree) return {};
    m_nCurIndex = m_pCurNode == kNoNode ? -1 : m_Playlist.IndexOf(m_pCurNode);
    const int count = m_Playlist.Count();
    if (count == 0) return {};
    m_nCurIndex = NeighbourIndex(m_nPlayMode, m_nCurIndex, count, forward, m_dqPlayOrder);
    m_pCurNode = m_Playlist.GetNode(m_nCurIndex);
    QTreeWidgetItem* node = NodeById(m_pCurNode);
    if (!node) return {};
    tree->setCurrentItem(node);
    tree->setFocus();
    return node->data(0, kNodePathRole).toString().toStdWString();
}

// m_bMediaPlayed is reset so event() can tell whether this media reached playing. A path with no
// native form opens as an empty name; a failed open marks the current node only when it holds this
// very path.
void CMainFrameWnd::PlayFile(const std::wstring& path) {
    m_strCurFile = path;
    const std::string native =
        path.empty() ? std::string() : platform::toNativePath(path).value_or("");
    if (m_Player.OpenAndPlay(native)) {
        m_bMediaPlayed = false;
        SetPlayingState(true);
    } else if (!path.empty()) {
        QTreeWidgetItem* node = CurrentNode();
        if (node && node->data(0, kNodePathRole).toString().toStdWString() == path) {
            MarkUnplayable(node);
        }
    }
}

void CMainFrameWnd::StopPlayback() {
    m_Player.Stop();
    if (m_pLabelPlayTime) m_pLabelPlayTime->setProperty("text", QString());
    SetPanelPlaying(false);
    if (QWidget* play = FindControl("btnPlay")) play->setVisible(true);
    if (QWidget* pause = FindControl("btnPause")) pause->setVisible(false);
    ShowPlaylist(true);
}

// m_settings.chooseFile, when set, takes the dialog's place; a cancelled dialog adds nothing.
void CMainFrameWnd::OpenFileDialog() {
    std::optional<QString> chosen;
    if (m_settings.chooseFile) {
        chosen = m_settings.chooseFile(this);
    } else {
        const QString file =
            QFileDialog::getOpenFileName(this, QString(), OpenFileFolder(), OpenFileFilters());
        if (!file.isEmpty()) chosen = file;
    }
    if (chosen) BuildPlaylist({chosen->toStdWString()}, PLAYLIST_LOCAL);
}

void CMainFrameWnd::OnPlayEnd() { PlayFile(GetNeighbourItem(true)); }

// A user's choice starts a fresh count of failures in a row. A node being checked shows a message
// instead of playing.
void CMainFrameWnd::ActivateNode(QTreeWidgetItem* item) {
    if (!item) return;
    const int tag = item->data(0, kNodeTagRole).toInt();
    if (tag % 16 == NODE_TAG_FILE) {
        m_nFailedInRow = 0;
        m_pCurNode = item->data(0, kNodeIdRole).toULongLong();
        PlayFile(item->data(0, kNodePathRole).toString().toStdWString());
    } else if (tag == NODE_TAG_CHECKING) {
        platform::messageBox(CLanguagePack::GetInstance()->GetText(UIDS_TIP_DETECTS), L"");
    }
}

// Only a node tagged exactly NODE_TAG_FILE is queued; retagging it first makes a second request do
// nothing and its activation show the message until the result comes back through onCheckState.
void CMainFrameWnd::OnMenuDetection() {
    QTreeWidget* tree = Tree();
    QTreeWidgetItem* item = tree ? tree->currentItem() : nullptr;
    if (!item || item->data(0, kNodeTagRole).toInt() != NODE_TAG_FILE) return;
    item->setData(0, kNodeTagRole, NODE_TAG_CHECKING);
    setNodeStatus(item, kStatusQueued);
    m_FileCheck.Enqueue(item->data(0, kNodeIdRole).toULongLong(),
                        item->data(0, kNodePathRole).toString().toStdWString());
}

// Runs on the window's thread from the event the checker's callback posts; passed and failed also
// retag the node, so it no longer counts as being checked.
void CMainFrameWnd::onCheckState(NodeId id, CheckState state) {
    QTreeWidgetItem* item = NodeById(id);
    if (!item) return;  // left the tree while it was checked
    switch (state) {
        case CheckState::queued:
            setNodeStatus(item, kStatusQueued);
            break;
        case CheckState::checking:
            setNodeStatus(item, kStatusChecking);
            break;
        case CheckState::passed:
            item->setData(0, kNodeTagRole, NODE_TAG_CHECK_OK);
            setNodeStatus(item, kStatusPassed);
            break;
        case CheckState::failed:
            item->setData(0, kNodeTagRole, NODE_TAG_CHECK_FAILED);
            setNodeStatus(item, kStatusFailed);
            break;
    }
}
