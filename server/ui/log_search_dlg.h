// The log search dialog: the server's event log searched by time range, log type and device, shown
// 60 rows a page, and exported to a text file that the operator chooses. Each search and each
// export is itself an event of the log. This file also owns the texts under which events show.
#pragma once

#include <QDateTime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "server/core/server_db.h"
#include "server/text_numbers.h"
#include "server/ui/dialog_frame.h"

class QComboBox;
class QDateTimeEdit;
class QLabel;
class QTableWidget;
class CButtonST;

// Control ids of the dialog.
inline constexpr int IDC_LOG_TITLE = 1128;
inline constexpr int IDC_LOG_TYPE_LABEL = 1120;
inline constexpr int IDC_LOG_TYPE = 1024;
inline constexpr int IDC_LOG_DEVICE_LABEL = 1125;
inline constexpr int IDC_LOG_DEVICE = 1025;
inline constexpr int IDC_LOG_START_LABEL = 1121;
inline constexpr int IDC_LOG_END_LABEL = 1122;
inline constexpr int IDC_LOG_START_DATE = 1074;
inline constexpr int IDC_LOG_START_TIME = 1126;
inline constexpr int IDC_LOG_END_DATE = 1096;
inline constexpr int IDC_LOG_END_TIME = 1127;
inline constexpr int IDC_LOG_SEARCH_BUTTON = 1055;
inline constexpr int IDC_LOG_EXPORT = 1124;
inline constexpr int IDC_LOG_LIST = 1079;
inline constexpr int IDC_LOG_PREV = 1129;
inline constexpr int IDC_LOG_NEXT = 1130;
inline constexpr int IDC_LOG_PAGE = 1131;

// Positions of the log type list; the device position filters by device as well.
enum LogTypeFilter { kLogFilterAll = 0, kLogFilterDevice, kLogFilterSystem, kLogFilterOperation };

inline constexpr int kLogPageRows = 60;
// The newest this many matching events take part in a search.
inline constexpr int kLogSearchCapacity = 5120;

// The type column of an event: its major type's name, empty for any other type.
std::wstring LogTypeText(int majorType);
// The details column of an event, by its code (Log_Content's exact text); empty for a code
// without a text.
std::wstring LogDetailsText(const __LogInfo& record);
// The search's statement: events from start to end (inclusive, "%Y/%m/%d %H:%M:%S" texts),
// narrowed by the type filter and, for device events, by one device's IP; newest first. Every
// value is bound, none enters the text of the statement.
SqlQuery BuildLogQuery(const std::wstring& start, const std::wstring& end, int typeFilter,
                       const std::optional<std::wstring>& deviceIp);

class CLogSearchDlg : public CServerDialog {
public:
    explicit CLogSearchDlg(QWidget* parent = nullptr);
    ~CLogSearchDlg() override;

    // Fills the controls; called once by DoModal (tests call it without running the dialog).
    bool OnInitDialog();
    int DoModal();

    void OnCbnSelchangeLogType();
    void OnBnClickedSearch();
    void OnBnClickedExport();
    void OnDtnDatetimechangeStartDate();
    void OnDtnDatetimechangeStartTime();
    void OnDtnDatetimechangeEndDate();
    void OnDtnDatetimechangeEndTime();
    void OnBnClickedPrevPage();
    void OnBnClickedNextPage();
    void ShowPage(int page);

    // Asks the operator for the export file (the save-file dialog); none when cancelled. Tests
    // put their own answer here.
    std::function<std::optional<QString>()> m_chooseExportFile;

    int m_nRowCount = 0;
    int m_nPage = 0;
    QComboBox* m_cbLogType = nullptr;
    QComboBox* m_cbDevice = nullptr;
    QTableWidget* m_listLog = nullptr;
    CButtonST* m_btnSearch = nullptr;
    CButtonST* m_btnExport = nullptr;
    CButtonST* m_btnClose = nullptr;
    CButtonST* m_btnPrev = nullptr;
    CButtonST* m_btnNext = nullptr;
    QDateTimeEdit* m_dtStartDate = nullptr;
    QDateTimeEdit* m_dtEndDate = nullptr;
    QDateTimeEdit* m_dtStartTime = nullptr;
    QDateTimeEdit* m_dtEndTime = nullptr;
    QDateTime m_timeStart;
    QDateTime m_timeEnd;
    // The events of the last search, newest first; those past m_nRowCount are empty.
    std::vector<__LogInfo> m_Logs;
    QLabel* m_stcPage = nullptr;
    QLabel* m_stcDevice = nullptr;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void CreateControls();
    // One rule for the four pickers: a start not after the end, an end not before the start.
    void OnDateTimeChange(QDateTimeEdit* changed, QDateTimeEdit* partner, bool start);
    std::optional<QString> AskExportFile();
    bool WriteExport(const QString& path) const;

    bool m_bInitDone = false;
    // Set while the dialog itself puts a value into a picker.
    bool m_bSettingTime = false;
};

// The main window's Log Search button.
void RunLogSearchDlg(QWidget* parent);
