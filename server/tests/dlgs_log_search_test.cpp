/*
 * Tests of the log search dialog. Rows are written straight into LogInfo through a second
 * connection, and devices are put into the application's device map; then the dialog is opened
 * with its export file chooser replaced by a lambda. Tests call the dialog's handlers for search,
 * pages and export, then read the table cells, the scripted prompt's messages, the exported file
 * and the LogInfo rows the dialog writes about itself. Two parameterized suites cover the filters
 * and the text of each content code, and BuildLogQuery, LogDetailsText and LogTypeText are also
 * called directly.
 */
#include <QComboBox>
#include <QDateTimeEdit>
#include <QLabel>
#include <QTableWidget>
#include <QTest>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/text.h"
#include "server/core/device.h"
#include "server/tests/dlgs_fixture.h"
#include "server/ui/image_button.h"
#include "server/ui/log_search_dlg.h"

namespace {

// Would match every row if it were pasted into the statement's text.
constexpr char kInjection[] = "x' or '1'='1";

// One LogInfo row as insert writes it; the minor type is always bound as 0. The pointers are only
// read during insert, so their strings must outlive that call.
struct Row {
    const char* time;
    int major;
    const char* ip;
    int channel;
    const char* content;
};

// Gives the dialog tests helpers that fill the database and the device map, open the dialog with a
// scripted export chooser, and read back its table and its own log events.
class LogSearchTest : public dlgstest::DialogTest {
protected:
    // Writes every row in one transaction on a fresh connection, so they all land together before
    // the dialog opens. Each value is bound, never pasted, so a quote-laden IP such as kInjection
    // is stored exactly as written.
    void insert(const std::vector<Row>& rows) {
        auto conn = raw();
        conn->execDML("begin");
        for (const Row& r : rows) {
            auto stmt = conn->compileStatement(
                "insert into LogInfo (Log_Time, Log_Major_Type, Log_Minor_Type, IPAddr, Channel, "
                "Log_Content) values (?, ?, 0, ?, ?, ?)");
            stmt.bind(1, r.time);
            stmt.bind(2, r.major);
            stmt.bind(3, r.ip);
            stmt.bind(4, r.channel);
            stmt.bind(5, r.content);
            stmt.execDML();
        }
        conn->execDML("commit");
    }

    // Rows at 00:mm:ss of today, in time order.
    void insertToday(int n) {
        // For row i the hour is i / 3600 behind a literal 0, the minute i / 60 % 60 and the second
        // i % 60; for example, i = 119 gives "2024/05/15 00:01:59". The format holds only while i
        // stays below 36000.
        std::vector<std::string> times;
        for (int i = 0; i < n; ++i) {
            char buf[32];
            std::snprintf(buf, sizeof(buf), "2024/05/15 0%d:%02d:%02d", i / 3600, i / 60 % 60,
                          i % 60);
            times.emplace_back(buf);
        }
        // The rows point into the strings of times, which is complete and no longer grows, so no
        // later append can move them. Content "7" is the code that shows as "System Start".
        std::vector<Row> rows;
        for (const auto& t : times) rows.push_back({t.c_str(), LOG_TYPE_SYSTEM, "", 0, "7"});
        insert(rows);
    }

    // A one-channel device keyed by devId in the application's map; the fixture's TearDown clears
    // the map again.
    void addDevice(int devId, const std::wstring& ip) {
        auto device = std::make_shared<CDevice>();
        __DeviceInfo info;
        info.DevID = devId;
        info.IPAddr = ip;
        info.ChNum = 1;
        device->SetDeviceInfo(info);
        theApp.m_mapDevice[devId] = device;
    }

    // The chooser counts each call in asked and answers with exportPath, where an empty optional
    // acts as a cancelled dialog. It must be set before OnInitDialog runs.
    std::unique_ptr<CLogSearchDlg> open() {
        auto dlg = std::make_unique<CLogSearchDlg>();
        dlg->m_chooseExportFile = [this]() -> std::optional<QString> {
            ++asked;
            return exportPath;
        };
        dlg->OnInitDialog();
        return dlg;
    }

    QString cell(const CLogSearchDlg& dlg, int row, int column) {
        const auto* item = dlg.m_listLog->item(row, column);
        return item ? item->text() : QString("<none>");
    }

    // Column 3 (details) of every row of the page.
    std::vector<std::string> details(const CLogSearchDlg& dlg) {
        std::vector<std::string> out;
        for (int r = 0; r < dlg.m_listLog->rowCount(); ++r) {
            out.push_back(cell(dlg, r, 3).toStdString());
        }
        return out;
    }

    // Counts the dialog's own events of type 3 and minor type 10 with one content code. The search
    // test shows such an event under "Operation Log". The content goes into the statement's text,
    // so callers pass only the fixed codes "1" and "2".
    int logEvents(const char* content) {
        const std::string sql = std::string("select count(*) from LogInfo where Log_Content = '") +
                                content + "' and Log_Major_Type = 3 and Log_Minor_Type = 10";
        return count(sql.c_str());
    }

    // What the scripted chooser returns; tests set it before Export.
    std::optional<QString> exportPath;
    // How many times the dialog asked for an export file.
    int asked = 0;
};

// Wednesday's rows, the present being 10:20:30.
const std::vector<Row> kDay = {
    {"2024/05/14 23:59:59", LOG_TYPE_OPERATION, "", 0, "0"},
    {"2024/05/15 08:00:00", LOG_TYPE_DEVICE, kInjection, 0, "6"},
    {"2024/05/15 09:00:00", LOG_TYPE_DEVICE, "192.168.1.10", 0, "5"},
    {"2024/05/15 09:30:00", LOG_TYPE_DEVICE, "192.168.1.11", 0, "6"},
    {"2024/05/15 10:00:00", LOG_TYPE_SYSTEM, "", 0, "7"},
    {"2024/05/15 10:10:00", LOG_TYPE_OPERATION, "192.168.1.10", 2, "17"},
    {"2024/05/15 10:20:31", LOG_TYPE_SYSTEM, "", 0, "8"},
};

// One filter run. type is the log-type combo's index. device is the device combo's index, where 0
// is "All Device" and the devices follow in map key order. shown lists the expected details,
// newest first.
struct FilterCase {
    const char* name;
    int type;
    int device;  // position in the device list, -1 for none chosen
    bool fromYesterday;
    std::vector<std::string> shown;
};

class LogFilterTest : public LogSearchTest, public ::testing::WithParamInterface<FilterCase> {};

// The default range runs from today's midnight to the clock's 10:20:30. So the 23:59:59 row of the
// day before needs fromYesterday, and the 10:20:31 row, one second after the present, is never
// shown. Devices 3, 5 and 9 give device indexes 1, 2 and 3.
TEST_P(LogFilterTest, finds_the_events_of_the_filter_newest_first) {
    insert(kDay);
    addDevice(3, L"192.168.1.10");
    addDevice(5, L"192.168.1.11");
    addDevice(9, Utf8ToWideLenient(kInjection));
    auto dlg = open();
    if (GetParam().fromYesterday) {
        dlg->m_dtStartTime->setDateTime(QDateTime(QDate(2024, 5, 14), QTime(23, 0, 0)));
    }
    dlg->m_cbLogType->setCurrentIndex(GetParam().type);
    if (GetParam().device >= 0) dlg->m_cbDevice->setCurrentIndex(GetParam().device);
    dlg->OnBnClickedSearch();
    EXPECT_EQ(details(*dlg), GetParam().shown);
    EXPECT_EQ(dlg->m_nRowCount, static_cast<int>(GetParam().shown.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Filters, LogFilterTest,
    ::testing::Values(
        FilterCase{"all_of_today",
                   kLogFilterAll,
                   -1,
                   false,
                   {"Modify Device[192.168.1.10]Channel[2]:Record Plan", "System Start",
                    "192.168.1.11 disconnected", "192.168.1.10 connected",
                    std::string(kInjection) + " disconnected"}},
        FilterCase{"from_yesterday",
                   kLogFilterOperation,
                   -1,
                   true,
                   {"Modify Device[192.168.1.10]Channel[2]:Record Plan", "Disk Configuration"}},
        FilterCase{"every_device",
                   kLogFilterDevice,
                   0,
                   false,
                   {"192.168.1.11 disconnected", "192.168.1.10 connected",
                    std::string(kInjection) + " disconnected"}},
        FilterCase{"one_device", kLogFilterDevice, 1, false, {"192.168.1.10 connected"}},
        FilterCase{"quote_laden_device",
                   kLogFilterDevice,
                   3,
                   false,
                   {std::string(kInjection) + " disconnected"}},
        FilterCase{"system", kLogFilterSystem, -1, false, {"System Start"}},
        FilterCase{"operation",
                   kLogFilterOperation,
                   -1,
                   false,
                   {"Modify Device[192.168.1.10]Channel[2]:Record Plan"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The statement has four placeholders: start, end, major type and IP, in that order. The IP is the
// fourth bound value and appears nowhere in the text, so the statement contains no quote at all.
TEST_F(LogSearchTest, the_query_binds_every_value_of_the_operator) {
    const SqlQuery q = BuildLogQuery(L"a", L"b", kLogFilterDevice, Utf8ToWideLenient(kInjection));
    EXPECT_EQ(q.sql.find(L"'"), std::wstring::npos);
    EXPECT_EQ(q.sql,
              L"select * from LogInfo where Log_Time >= ? and Log_Time <= ? and Log_Major_Type = ? "
              L"and IPAddr = ? order by Log_Time desc");
    ASSERT_EQ(q.values.size(), 4u);
    EXPECT_EQ(std::get<std::wstring>(q.values[3]), Utf8ToWideLenient(kInjection));
}

// Start date and start time both open at today's midnight and the end opens at the clock's
// present. The device combo stays hidden until the Device type is chosen. No search has run, so no
// search event ("1") exists yet.
TEST_F(LogSearchTest, opens_with_today_and_no_search) {
    auto dlg = open();
    EXPECT_EQ(dlg->m_dtStartDate->dateTime(), QDateTime(QDate(2024, 5, 15), QTime(0, 0, 0)));
    EXPECT_EQ(dlg->m_dtStartTime->dateTime(), dlg->m_dtStartDate->dateTime());
    EXPECT_EQ(dlg->m_dtEndTime->dateTime(), QDateTime(QDate(2024, 5, 15), QTime(10, 20, 30)));
    EXPECT_EQ(dlg->m_cbLogType->currentText(), "All Type");
    EXPECT_FALSE(dlg->m_cbDevice->isVisibleTo(dlg.get()));
    EXPECT_EQ(dlg->m_listLog->rowCount(), 0);
    EXPECT_EQ(dlg->m_listLog->columnCount(), 4);
    EXPECT_EQ(dlg->m_listLog->horizontalHeaderItem(3)->text(), "Details");
    EXPECT_EQ(logEvents("1"), 0);
}

// Devices are added as 9, then 2, yet they are listed as 2, then 9, after the "All Device" entry:
// the order follows the map's keys.
TEST_F(LogSearchTest, device_type_lists_every_device_of_the_map_in_key_order) {
    addDevice(9, L"10.0.0.9");
    addDevice(2, L"10.0.0.2");
    auto dlg = open();
    dlg->m_cbLogType->setCurrentIndex(kLogFilterDevice);
    EXPECT_TRUE(dlg->m_cbDevice->isVisibleTo(dlg.get()));
    ASSERT_EQ(dlg->m_cbDevice->count(), 3);
    EXPECT_EQ(dlg->m_cbDevice->itemText(0), "All Device");
    EXPECT_EQ(dlg->m_cbDevice->itemText(1), "10.0.0.2");
    EXPECT_EQ(dlg->m_cbDevice->itemText(2), "10.0.0.9");
    dlg->m_cbLogType->setCurrentIndex(kLogFilterSystem);
    EXPECT_FALSE(dlg->m_cbDevice->isVisibleTo(dlg.get()));
}

// The first search finds nothing and says "No data!", yet it still writes its own "1" event. The
// second search finds that event, so the event is written after the query has read its results.
TEST_F(LogSearchTest, each_search_is_logged_and_shows_at_the_next) {
    auto dlg = open();
    dlg->OnBnClickedSearch();
    EXPECT_EQ(takeMessages(), std::vector<std::wstring>{L"No data!"});
    EXPECT_EQ(logEvents("1"), 1);
    dlg->OnBnClickedSearch();
    EXPECT_TRUE(takeMessages().empty());
    EXPECT_EQ(details(*dlg), std::vector<std::string>{"Log Search"});
    EXPECT_EQ(cell(*dlg, 0, 1), "Operation Log");
}

// The 120 rows fill two pages of 60, newest first, so page one starts with i = 119 at 00:01:59.
// Column 0 numbers rows across pages, so the last row of page two is 120. m_nPage counts from 0:
// on the last page it stays 1 after the refused Next.
TEST_F(LogSearchTest, pages_hold_60_rows_and_say_when_there_is_no_other) {
    insertToday(120);
    auto dlg = open();
    dlg->OnBnClickedSearch();
    EXPECT_EQ(dlg->m_stcPage->text(), "1/2");
    EXPECT_EQ(dlg->m_listLog->rowCount(), 60);
    EXPECT_EQ(cell(*dlg, 0, 2), "2024/05/15 00:01:59");
    dlg->OnBnClickedPrevPage();
    EXPECT_EQ(takeMessages(), std::vector<std::wstring>{L"This is the first page!"});
    dlg->OnBnClickedNextPage();
    EXPECT_EQ(dlg->m_stcPage->text(), "2/2");
    EXPECT_EQ(cell(*dlg, 59, 0), "120");
    dlg->OnBnClickedNextPage();
    EXPECT_EQ(takeMessages(), std::vector<std::wstring>{L"This is the last page!"});
    EXPECT_EQ(dlg->m_nPage, 1);
    dlg->OnBnClickedPrevPage();
    EXPECT_EQ(dlg->m_stcPage->text(), "1/2");
}

// With 61 results the second page holds only the oldest row, i = 0 at midnight, numbered 61.
TEST_F(LogSearchTest, the_61st_result_is_alone_on_the_second_page) {
    insertToday(61);
    auto dlg = open();
    dlg->OnBnClickedSearch();
    dlg->OnBnClickedNextPage();
    ASSERT_EQ(dlg->m_listLog->rowCount(), 1);
    EXPECT_EQ(cell(*dlg, 0, 0), "61");
    EXPECT_EQ(cell(*dlg, 0, 2), "2024/05/15 00:00:00");
}

// With no results, Export never asks for a file, and both Next and Prev report that they are at an
// end.
TEST_F(LogSearchTest, no_result_leaves_export_idle_and_pages_at_their_ends) {
    auto dlg = open();
    dlg->OnBnClickedSearch();
    takeMessages();
    dlg->OnBnClickedExport();
    EXPECT_EQ(asked, 0);
    dlg->OnBnClickedNextPage();
    dlg->OnBnClickedPrevPage();
    EXPECT_EQ(takeMessages(),
              (std::vector<std::wstring>{L"This is the last page!", L"This is the first page!"}));
}

// A start date one day after the end (10:20:30) is undone back to today's midnight, and
// m_timeStart follows the edit. An end equal to the start is kept and mirrored into the end date.
// One second earlier is reverted without any message.
TEST_F(LogSearchTest, the_start_never_passes_the_end) {
    auto dlg = open();
    const QDateTime end = dlg->m_timeEnd;
    dlg->m_dtStartDate->setDateTime(end.addDays(1));
    EXPECT_EQ(dlg->m_dtStartDate->dateTime(), QDateTime(QDate(2024, 5, 15), QTime(0, 0, 0)));
    EXPECT_EQ(dlg->m_timeStart, dlg->m_dtStartDate->dateTime());

    dlg->m_dtEndTime->setDateTime(dlg->m_timeStart);  // equal to the start: accepted
    EXPECT_EQ(dlg->m_timeEnd, dlg->m_timeStart);
    EXPECT_EQ(dlg->m_dtEndDate->dateTime(), dlg->m_timeStart);
    dlg->m_dtEndDate->setDateTime(dlg->m_timeStart.addSecs(-1));  // before it: undone
    EXPECT_EQ(dlg->m_dtEndDate->dateTime(), dlg->m_timeStart);
    EXPECT_TRUE(takeMessages().empty());
}

// Key 0 stands for a click on the close button. Return accepts, while Escape and close reject.
TEST_F(LogSearchTest, enter_esc_and_x_close_the_dialog) {
    for (int key : {int(Qt::Key_Return), int(Qt::Key_Escape), 0}) {
        auto dlg = open();
        std::optional<int> ended;
        QObject::connect(dlg.get(), &QDialog::finished, [&ended](int r) { ended = r; });
        if (key) {
            QTest::keyClick(dlg.get(), static_cast<Qt::Key>(key));
        } else {
            dlg->m_btnClose->click();
        }
        EXPECT_EQ(ended, key == Qt::Key_Return ? QDialog::Accepted : QDialog::Rejected) << key;
    }
}

// One content code with its channel and the details text it should produce for IP 192.168.1.10.
struct DetailsCase {
    const char* name;
    const char* content;
    int channel;
    std::string shown;
};

class LogDetailsTest : public LogSearchTest, public ::testing::WithParamInterface<DetailsCase> {};

// Only IP, channel and content are set, so the text depends on nothing else in the row.
TEST_P(LogDetailsTest, shows_the_text_of_the_code) {
    __LogInfo r;
    r.IPAddr = "192.168.1.10";
    r.Channel = GetParam().channel;
    r.Log_Content = GetParam().content;
    EXPECT_EQ(WideToUtf8(LogDetailsText(r)), GetParam().shown);
}

// Only exact decimal codes have a text: " 5", "05", "", "abc" and the unknown "19" all give an
// empty string. Code 17 gives an empty string on channel 0, while on channels 1 and up it names
// the channel.
INSTANTIATE_TEST_SUITE_P(
    Codes, LogDetailsTest,
    ::testing::Values(
        DetailsCase{"disk_config", "0", 0, "Disk Configuration"},
        DetailsCase{"export", "2", 0, "Export Log"},
        DetailsCase{"connected", "5", 0, "192.168.1.10 connected"},
        DetailsCase{"full", "12", 0, "The disk is full, overwrite the oldest recording"},
        DetailsCase{"version", "13", 0, "View Version Information"},
        DetailsCase{"delete", "14", 1, "Delete Device[192.168.1.10]Channel[1]"},
        DetailsCase{"playback", "15", 3, "Device[192.168.1.10]Channel[3]:PlayBack"},
        DetailsCase{"record_search", "16", 1, "Device[192.168.1.10]Channel[1]:Record Search"},
        DetailsCase{"modify", "17", 2, "Modify Device[192.168.1.10]Channel[2]:Record Plan"},
        DetailsCase{"modify_channel_0", "17", 0, ""},
        DetailsCase{"not_enough", "18", 0, "Disk space is not enough!"},
        DetailsCase{"unknown", "19", 0, ""}, DetailsCase{"padded", " 5", 0, ""},
        DetailsCase{"leading_zero", "05", 0, ""}, DetailsCase{"empty", "", 0, ""},
        DetailsCase{"text", "abc", 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Types 0 and 4, on either side of the three known types, have no text.
TEST_F(LogSearchTest, type_texts_name_the_three_types) {
    EXPECT_EQ(LogTypeText(LOG_TYPE_DEVICE), L"Device Log");
    EXPECT_EQ(LogTypeText(LOG_TYPE_SYSTEM), L"System Log");
    EXPECT_EQ(LogTypeText(LOG_TYPE_OPERATION), L"Operation Log");
    EXPECT_EQ(LogTypeText(0), L"");
    EXPECT_EQ(LogTypeText(4), L"");
}

// The whole file as raw bytes, so the byte-order mark and UTF-16 units can be checked byte for
// byte.
std::string readAll(const dlgstest::fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(LogSearchTest, export_writes_every_result_as_utf16_lines_and_logs_it) {
    insert({{"2024/05/15 09:00:00", LOG_TYPE_DEVICE, "192.168.1.10", 0, "5"},
            {"2024/05/15 09:10:00", 7, "", 0, "42"},
            {"2024/05/15 09:20:00", LOG_TYPE_SYSTEM, "", 0, "7"}});
    insertToday(60);  // a second page: the export still writes every result
    const auto file = suite.root() / "log.txt";
    exportPath = QString::fromStdString(file.string());
    auto dlg = open();
    dlg->OnBnClickedSearch();
    dlg->OnBnClickedExport();
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(logEvents("2"), 1);

    const std::string bytes = readAll(file);
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
    const std::wstring all = *Utf16leToWide(bytes.substr(2));
    std::vector<std::wstring> lines;
    for (std::size_t at = 0; at < all.size();) {
        const auto end = all.find(L"\r\n", at);
        ASSERT_NE(end, std::wstring::npos) << "every line ends in CR LF";
        lines.push_back(all.substr(at, end - at));
        at = end + 2;
    }
    ASSERT_EQ(lines.size(), 64u);
    EXPECT_EQ(lines[0], std::wstring(7, L' ') + L"No." + L"  " + std::wstring(12, L' ') +
                            L"Log Type" + L"    " + std::wstring(18, L' ') + L"Time" + L"    " +
                            L"Details" + std::wstring(153, L' '));
    EXPECT_EQ(lines[1], std::wstring(9, L' ') + L"1" + L"  " + std::wstring(10, L' ') +
                            L"System Log" + L"    " + std::wstring(5, L' ') +
                            L"2024/05/15 09:20:00" + L"    " + L"System Start" +
                            std::wstring(148, L' '));
    // A type and a code without a text leave their fields blank.
    EXPECT_EQ(lines[2], std::wstring(9, L' ') + L"2" + L"  " + std::wstring(20, L' ') + L"    " +
                            std::wstring(5, L' ') + L"2024/05/15 09:10:00" + L"    " +
                            std::wstring(160, L' '));
    EXPECT_EQ(lines[3].substr(0, 10), std::wstring(9, L' ') + L"3");
    EXPECT_EQ(lines[63].substr(0, 10), std::wstring(8, L' ') + L"63");
}

// The chooser is asked both times: once it is cancelled, and once it names a file in a folder that
// does not exist. Neither attempt writes an export event or shows a message.
TEST_F(LogSearchTest, an_export_cancelled_or_unwritable_writes_no_event) {
    insertToday(3);
    auto dlg = open();
    dlg->OnBnClickedSearch();
    exportPath.reset();  // cancelled
    dlg->OnBnClickedExport();
    exportPath = QString::fromStdString((suite.root() / "missing" / "log.txt").string());
    dlg->OnBnClickedExport();
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(logEvents("2"), 0);
    EXPECT_TRUE(takeMessages().empty());
}

}  // namespace
