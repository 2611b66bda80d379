// The calendar, the drive and device readers and the recording search of the main window.
#include <QAbstractButton>
#include <QButtonGroup>
#include <QComboBox>
#include <QCoreApplication>
#include <QLineEdit>
#include <QTreeWidget>

#include "player/core/calendar.h"
#include "player/core/recording_search.h"
#include "player/ui/main_frame_wnd.h"
#include "player/ui/player_events.h"

// The highlighted cell is always the day a search will use in the month shown (the chosen day
// number), and no cell when the month has no such day: a highlight left on the cell that held
// the day in another month would name a day the search does not use. So select only says that
// the chosen day has just been set.
void CMainFrameWnd::BuildCalendar([[maybe_unused]] bool select, CalendarDate date) {
    if (QWidget* container = FindControl("ContainerUI3")) {
        const auto cells = CalendarCells(date.year, date.month);
        const auto buttons = container->findChildren<QAbstractButton*>(Qt::FindDirectChildrenOnly);
        for (qsizetype i = 0; i < buttons.size() && i < static_cast<qsizetype>(cells.size()); ++i) {
            QAbstractButton* cell = buttons[i];
            cell->setText(QString::number(cells[i].number));
            cell->setEnabled(cells[i].enabled);
            const bool chosen = cells[i].enabled && cells[i].number == m_nDay;
            if (cell->isChecked() == chosen) continue;
            // An exclusive group never lets its last checked cell go by itself.
            QButtonGroup* group = cell->group();
            const bool exclusive = group && group->exclusive();
            if (exclusive) group->setExclusive(false);
            cell->setChecked(chosen);
            if (exclusive) group->setExclusive(true);
        }
    }
    if (date.year != m_nYear) {
        m_nYear = date.year;
        if (auto* year = FindControl<QLineEdit>("EditYear"))
            year->setText(QString::number(m_nYear));
    }
    if (date.month != m_nMonth) {
        m_nMonth = date.month;
        if (auto* month = FindControl<QComboBox>("ComboMonth"))
            month->setCurrentIndex(m_nMonth - 1);
    }
}

int CMainFrameWnd::GetComboMonth() const {
    auto* month = FindControl<QComboBox>("ComboMonth");
    return (month ? month->currentIndex() : -1) + 1;
}

int CMainFrameWnd::AddYear(int delta) {
    auto* edit = FindControl<QLineEdit>("EditYear");
    if (!edit) return delta;
    const std::wstring text = edit->text().toStdWString();
    const long year = std::wcstol(text.c_str(), nullptr, 10) + delta;
    edit->setText(QString::number(year));
    return static_cast<int>(year);
}

int CMainFrameWnd::EnumDisks() {
    m_lstDisk = EnumDiskRoots();
    return static_cast<int>(m_lstDisk.size());
}

bool CMainFrameWnd::ReadDeviceList() { return ::ReadDeviceList(kDeviceListPath, m_mapDevEntry); }

void CMainFrameWnd::StartSearch() {
    // One search at a time: the button stays disabled while one runs.
    if (m_searchThread.joinable()) return;
    if (QWidget* button = FindControl("btnSearch")) button->setEnabled(false);

    // Everything the search needs is copied here: its thread never touches a widget.
    SearchRequest request;
    request.year = m_nYear;
    request.month = m_nMonth;
    request.day = m_nDay;
    auto* type = FindControl<QComboBox>("cmbType");
    request.kinds = SearchKindMask(type ? type->currentIndex() : -1);
    if (auto* device = FindControl<QComboBox>("cmbSearchValue");
        device && device->currentIndex() >= 0) {
        request.hasDevice = true;
        request.deviceKey = device->currentText().toStdWString();
        request.deviceName = device->currentData().toString().toStdWString();
    }
    request.backPath = m_strBackPath;
    request.recordPath = m_strRecordPath;
    request.alarmPath = m_strAlarmPath;
    request.disks = m_lstDisk;

    m_Playlist.Clear();
    ClearSearchNodes();

    m_searchCancel = false;
    m_searchThread = std::thread([this, request = std::move(request)] {
        SearchRecordings(
            request,
            [this](int kind, std::vector<std::wstring> paths) {
                QCoreApplication::postEvent(this, new SearchBatchEvent(kind, std::move(paths)));
            },
            m_searchCancel);
        QCoreApplication::postEvent(this, new QEvent(kSearchDoneEvent));
    });
}

void CMainFrameWnd::joinSearch() {
    if (m_searchThread.joinable()) m_searchThread.join();
}

// The results leave the tree in one step: removed one by one, each node made the view lay out
// again, some 0.7 s for a day of 50,000 files. Detached, they go without a word to the view.
void CMainFrameWnd::ClearSearchNodes() {
    QTreeWidgetItem* root = findNode(QStringLiteral("nodePlaylist"));
    if (!root) return;
    const QList<QTreeWidgetItem*> results = root->takeChildren();
    for (QTreeWidgetItem* header : results) forgetNodes(header);
    qDeleteAll(results);
}
