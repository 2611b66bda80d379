// The main window under the offscreen platform, in a suite laid out in a temporary folder with
// the server's disk file, the local configuration database and the device list beside it.
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <QTranslator>
#include <QTreeWidget>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/paths/paths.h"
#include "platform/prompt/prompt.h"
#include "platform/qt_translations/qt_translations.h"
#include "platform/sqlite/cppsqlite3.h"
#include "player/core/language_pack.h"
#include "player/core/media_files.h"
#include "player/core/recording_search.h"
#include "player/tests/test_files.h"
#include "player/tests/window_fixture.h"
#include "player/ui/main_frame_wnd.h"
#include "player/ui/menu_wnd.h"
#include "player/ui/player_events.h"
#include "player/ui/playlist_delegate.h"
#include "player/ui/skin_builder.h"
#include "tools/testsupport/temp_dir.h"

namespace fs = std::filesystem;
using lumbrel::test::eventually;
using lumbrel::test::makeClip;
using lumbrel::test::noiseBytes;
using lumbrel::test::putLE;
using lumbrel::test::readBytes;
using lumbrel::test::wide;
using lumbrel::test::writeBytes;

namespace {

// Creates one QApplication on the first call and keeps it for the whole process, so fixture tests
// and plain TESTs share it. argc and argv are static because QApplication keeps referring to them
// after construction.
QApplication& app() {
    static int argc = 1;
    static char name[] = "lumbrel_window_test";
    static char* argv[] = {name, nullptr};
    static QApplication* instance = new QApplication(argc, argv);
    return *instance;
}

// WCAG's contrast ratio of two colours (1 to 21; body text wants 4.5 at least).
double contrast(const QColor& a, const QColor& b) {
    const auto luminance = [](const QColor& c) {
        const auto channel = [](double v) {
            // Turns an sRGB channel into linear light. Values at or below 0.03928 are scaled
            // linearly; higher values go through the 2.4 power curve.
            return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) +
               0.0722 * channel(c.blueF());
    };
    const double la = luminance(a);
    const double lb = luminance(b);
    // Divides the lighter luminance by the darker, each plus 0.05. White on black gives 1.05 /
    // 0.05 = 21, and two equal colours give 1.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The colour most pixels of a picture have.
QColor dominantColour(const QImage& image) {
    // Counts every pixel's exact QRgb, so anti-aliased edges and glyphs split into small counts
    // and a flat background wins. On a tie, max_element keeps the first maximum in the map's
    // order, which is the lowest QRgb.
    std::map<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) ++counts[image.pixel(x, y)];
    }
    const auto most =
        std::max_element(counts.begin(), counts.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
    // An empty image leaves the map empty and gives an invalid QColor.
    return most == counts.end() ? QColor() : QColor(most->first);
}

// Builds the device list. It starts with the "DHDR" tag, eight zero bytes and four 4-byte fields,
// the third of which holds the device count. Then comes one zero-filled 272-byte record per
// device, with the key written at offset 12 and the name at 204.
std::string deviceList(std::initializer_list<std::pair<const char*, const char*>> devices) {
    std::string bytes("DHDR", 4);
    bytes += std::string(8, '\0');
    putLE(bytes, 0, 4);
    putLE(bytes, 0, 4);
    putLE(bytes, devices.size(), 4);
    putLE(bytes, 0, 4);
    for (const auto& [key, name] : devices) {
        std::string record(272, '\0');
        record.replace(12, std::strlen(key), key);
        record.replace(204, std::strlen(name), name);
        bytes += record;
    }
    return bytes;
}

class WindowTest : public lumbrel::test::PlayerWindowTest {
protected:
    // The shared QApplication must exist before the base fixture builds any widget.
    void SetUp() override {
        app();
        PlayerWindowTest::SetUp();
    }

    // A clip of the test picture of that many seconds, opened into the local playlist and
    // played in a window of its own.
    void playClip(int seconds) {
        makeClip(suite_.path() / "clips/a.avi", seconds);
        open();
        openFile(suite_.path() / "clips/a.avi");
        window_->ActivateNode(node("nodeLocalPlaylist")->child(0));
        // Waits until libvlc reports a length, so the slider and time-label tests have the clip's
        // span to seek in.
        ASSERT_TRUE(eventually([&] { return window_->Player().GetLength() > 0; }));
    }

    // The suite's files that the window reads at start.
    void writeSuiteFiles() {
        // The disk file holds a 2-byte count of 2, then for each disk a 4-byte flag followed by
        // its root as 8 bytes of UTF-16LE text with a terminator. The flags 1 and 0 come back as
        // nFlag in start_up_reads_disks_devices_and_local_folders.
        std::string disk;
        putLE(disk, 2, 2);
        putLE(disk, 1, 4);
        disk += std::string("D\0:\0\\\0\0\0", 8);
        putLE(disk, 0, 4);
        disk += std::string("E\0:\0\\\0\0\0", 8);
        writeBytes(suite_.path() / "VELMO/LogFile/diskCfg.ini", disk);
        // Gate is written first and Hall second.
        writeBytes(suite_.path() / "config/rgn_dev.bin",
                   deviceList({{"192.168.1.20", "Gate"}, {"192.168.1.10", "Hall"}}));
        fs::create_directories(suite_.path() / "config/db");
        // The database holds one t_LocalConfig row of four folders under the suite root, each
        // ending in '/'. BackPath and AlarmPath return two of them as written, and the search test
        // finds its backup, record and alarm files there.
        CppSQLite3DB db;
        db.open((suite_.path() / "config/db/oxa.db").c_str(), true);
        const std::string root = suite_.path().string();
        db.execDML(
            "create table t_LocalConfig (picfilepath text, backfilepath text, "
            "recordfilepath text, alarmrecordfilepath text)");
        CppSQLite3Statement insert =
            db.compileStatement("insert into t_LocalConfig values (?,?,?,?)");
        insert.bind(1, root + "/pic/");
        insert.bind(2, root + "/backup/");
        insert.bind(3, root + "/record/");
        insert.bind(4, root + "/alarm/");
        insert.execDML();
    }
};

TEST_F(WindowTest, every_control_is_found_by_its_skin_name) {
    open();
    const char* const names[] = {
        "SystemName",    "minbtn",          "maxbtn",          "restorebtn",      "closebtn",
        "ctnCaption",    "tabCaption",      "tabPlay",         "tabLib",          "tabFind",
        "tabMine",       "tabCloud",        "ActiveXLib",      "ActiveXFind",     "ActiveXMine",
        "ActiveXCloud",  "BtnMonthForward", "BtnMonthNext",    "BtnYearForward",  "BtnYearNext",
        "BtnBackToday",  "ComboMonth",      "EditYear",        "ContainerUI3",    "btnMonday",
        "btnTuesday",    "btnWednesday",    "btnThursday",     "btnFriday",       "btmSaturday",
        "btnSunday",     "wndSearch",       "ctnPlaylist",     "labelFileType",   "cmbType",
        "labelValue",    "SearchValue",     "cmbSearchValue",  "editSearch",      "btnSearch",
        "treePlaylist",  "btnPlay",         "btnPause",        "btnStop",         "btnPrevious",
        "btnNext",       "btnFastBackward", "btnFastForward",  "btnOpen",         "btnOpenMini",
        "btnScreenFull", "btnScreenNormal", "btnVolume",       "btnVolumeZero",   "sliderVol",
        "sliderPlay",    "labelPlayTime",   "btnPlaylistShow", "btnPlaylistHide", "btnPlayMode",
        "wndMedia",      "ctnMusic",        "ctnClient",       "ctnSlider"};
    // Every skin name must resolve to a widget. The three play-mode items are QActions, not
    // widgets, so they are looked up separately.
    for (const char* name : names) EXPECT_NE(control(name), nullptr) << name;
    for (const char* name : {"menuSequence", "menuRandom", "menuSingleCircle"}) {
        EXPECT_NE(control<QAction>(name), nullptr) << name;
    }
    EXPECT_NE(node("nodePlaylist"), nullptr);
    // findChildren counts every button under the calendar container, and there must be 42 of them.
    EXPECT_EQ(control("ContainerUI3")->findChildren<QAbstractButton*>().size(), 42);
    const auto* slider = control<QSlider>("sliderPlay");
    EXPECT_EQ(slider->minimum(), 0);
    // The slider runs from 0 to 1000. The groove-click tests read a value above 600 as more than
    // 60 percent of the clip.
    EXPECT_EQ(slider->maximum(), 1000);
}

TEST_F(WindowTest, the_language_pack_gives_texts_tooltips_and_combo_items) {
    open();
    EXPECT_EQ(window_->windowTitle(), QStringLiteral("Lumbrel Recording Player"));
    EXPECT_EQ(control<QLabel>("SystemName")->text(), QStringLiteral("Lumbrel Recording Player"));
    EXPECT_EQ(control<QPushButton>("btnSearch")->text(), QStringLiteral("Search"));
    EXPECT_EQ(control("btnPlay")->toolTip(), QStringLiteral("Play"));
    EXPECT_EQ(control("btnVolumeZero")->toolTip(), QStringLiteral("Sound on"));
    EXPECT_EQ(control<QLabel>("btnSunday")->text(), QStringLiteral("Sun"));
    auto* type = control<QComboBox>("cmbType");
    // cmbType lists four kinds and starts on the first one.
    ASSERT_EQ(type->count(), 4);
    EXPECT_EQ(type->itemText(2), QStringLiteral("Scheduled recordings"));
    EXPECT_EQ(type->currentIndex(), 0);
    auto* month = control<QComboBox>("ComboMonth");
    ASSERT_EQ(month->count(), 12);
    EXPECT_EQ(month->itemText(11), QStringLiteral("December"));
    // ComboMonth starts on today's month at index month - 1, so in March it is at 2.
    EXPECT_EQ(month->currentIndex(), QDate::currentDate().month() - 1);
    EXPECT_EQ(node("nodePlaylist")->text(0), QStringLiteral("Search results"));
}

TEST_F(WindowTest, another_language_changes_every_text) {
    // The pack is a process-wide instance loaded before open(), so the window built afterwards
    // takes its texts from the Russian pack.
    CLanguagePack::GetInstance()->Load(L"Russian", programDir().toStdWString());
    open();
    EXPECT_EQ(control<QPushButton>("btnSearch")->text(), QStringLiteral("Поиск"));
    EXPECT_EQ(control<QComboBox>("ComboMonth")->itemText(0), QStringLiteral("Январь"));
}

TEST_F(WindowTest, window_size_follows_the_screen_width) {
    open();
    struct Case {
        int screen;
        QSize size;
        int playlist;
    };
    // Each pair of widths straddles a threshold. At 1024 the window is 775x470, and at 1025 it is
    // already 968x600; at 1366 it is 1058x656, and at 1367 it is 1224x760. The playlist stays 225
    // across the first threshold and then widens to 246 and 291.
    const Case cases[] = {{1024, {775, 470}, 225},
                          {1025, {968, 600}, 225},
                          {1366, {1058, 656}, 246},
                          {1367, {1224, 760}, 291}};
    for (const Case& c : cases) {
        // AdjustWindowSize takes the width directly, so the offscreen screen's real size does not
        // matter.
        window_->AdjustWindowSize(c.screen);
        EXPECT_EQ(window_->size(), c.size) << c.screen;
        EXPECT_EQ(control("ctnPlaylist")->width(), c.playlist) << c.screen;
    }
}

TEST_F(WindowTest, start_up_reads_disks_devices_and_local_folders) {
    writeSuiteFiles();
    open();
    // Both disks from the disk file are listed, with their flags in file order.
    ASSERT_EQ(window_->Disks().size(), 2u);
    EXPECT_EQ(window_->Disks()[0].nFlag, 1);
    EXPECT_EQ(window_->Disks()[1].nFlag, 0);
    auto* devices = control<QComboBox>("cmbSearchValue");
    ASSERT_EQ(devices->count(), 2);
    EXPECT_TRUE(devices->isEnabled());
    EXPECT_EQ(devices->currentIndex(), 0);
    EXPECT_EQ(devices->itemText(0), QStringLiteral("192.168.1.10"));
    EXPECT_EQ(devices->itemData(0).toString(), QStringLiteral("Hall"));
    EXPECT_EQ(window_->BackPath(), wide(suite_.path()) + L"/backup/");
    EXPECT_EQ(window_->AlarmPath(), wide(suite_.path()) + L"/alarm/");
    // With the database present nothing is prompted, unlike a_missing_database_is_told_once.
    EXPECT_TRUE(prompt_->texts().empty());
}

TEST_F(WindowTest, symbols_have_words_as_tooltips_in_every_pack) {
    struct Case {
        const wchar_t* language;
        QString lib;      // tabLib's tooltip
        QString shuffle;  // menuRandom's tooltip
    };
    const Case cases[] = {
        {L"English", QStringLiteral("Library"), QStringLiteral("Shuffle")},
        {L"Chinese", QStringLiteral("媒体库"), QStringLiteral("随机播放")},
        {L"Russian", QStringLiteral("Библиотека"), QStringLiteral("Вперемешку")},
        {L"Portuguese", QStringLiteral("Biblioteca"), QStringLiteral("Aleatória")}};
    for (const Case& c : cases) {
        // Each round loads another pack into the shared instance and opens the window again, so
        // the texts checked come from that pack.
        CLanguagePack::GetInstance()->Load(c.language, programDir().toStdWString());
        open();
        for (const char* name : {"tabPlay", "tabLib", "tabFind", "tabMine", "tabCloud",
                                 "btnPlayMode", "btnScreenNormal"}) {
            EXPECT_FALSE(control(name)->toolTip().isEmpty()) << name;
        }
        EXPECT_EQ(control("tabLib")->toolTip(), c.lib);
        auto* random = control<QAction>("menuRandom");
        ASSERT_NE(random, nullptr);
        EXPECT_EQ(random->toolTip(), c.shuffle);
        EXPECT_TRUE(random->text().endsWith(c.shuffle));
        // QMenu hides its items' tooltips by default, so the play-mode menu must turn them on.
        EXPECT_TRUE(control<QPushButton>("btnPlayMode")->menu()->toolTipsVisible());
    }
}

TEST_F(WindowTest, with_no_devices_search_tells_how_to_add_one_in_the_packs_language) {
    QString english;
    // In every pack the hint must mention "OXA device add" and appear on both the search button
    // and the device combo. Each pack after English must word it differently, which a pack falling
    // back to English would not.
    for (const wchar_t* language : {L"English", L"Chinese", L"Russian", L"Portuguese"}) {
        CLanguagePack::GetInstance()->Load(language, programDir().toStdWString());
        open();
        auto* devices = control<QComboBox>("cmbSearchValue");
        const QString hint = control("btnSearch")->toolTip();
        EXPECT_TRUE(hint.contains(QStringLiteral("OXA device add"))) << hint.toStdString();
        EXPECT_EQ(devices->toolTip(), hint);
        if (english.isEmpty()) {
            english = hint;
        } else {
            EXPECT_NE(hint, english);
        }
    }
    // With devices, no hint.
    writeSuiteFiles();
    open();
    EXPECT_TRUE(control("btnSearch")->toolTip().isEmpty());
    EXPECT_TRUE(control<QComboBox>("cmbSearchValue")->toolTip().isEmpty());
}

TEST_F(WindowTest, the_open_file_dialog_starts_in_the_record_folder_and_offers_recordings) {
    writeSuiteFiles();
    fs::create_directories(suite_.path() / "record");
    open();
    // The record folder from the database is offered exactly as stored, trailing slash included.
    EXPECT_EQ(window_->OpenFileFolder(),
              QString::fromStdString((suite_.path() / "record/").string()));
    // Recordings come first in the filter list, so the dialog opens showing .avi files.
    EXPECT_TRUE(OpenFileFilters().startsWith(QStringLiteral("Recordings (*.avi);;")));
    // Without the record folder: the recording tree of the first recording drive.
    fs::remove(suite_.path() / "record");
    // Without the record folder, the dialog falls back to the first drive in the disk file, D:,
    // whose tree this suite keeps under disks/D/RecordFiles.
    fs::create_directories(suite_.path() / "disks/D/RecordFiles");
    EXPECT_TRUE(window_->OpenFileFolder().endsWith(QStringLiteral("disks/D/RecordFiles")))
        << window_->OpenFileFolder().toStdString();
}

TEST_F(WindowTest, the_open_combo_list_marks_the_current_item) {
    open();
    auto* month = control<QComboBox>("ComboMonth");
    // Item 4 becomes current, and item 6 serves as a plain row to compare it with.
    month->setCurrentIndex(4);
    month->showPopup();
    QAbstractItemView* view = month->view();
    ASSERT_TRUE(eventually([&] { return view->isVisible(); }));
    const QRect current = view->visualRect(view->model()->index(4, 0));
    const QRect other = view->visualRect(view->model()->index(6, 0));
    const QImage image = view->viewport()->grab().toImage();
    // Left of the text, where only the item's background is drawn.
    const QColor marked = image.pixelColor(current.left() + 2, current.center().y());
    const QColor plain = image.pixelColor(other.left() + 2, other.center().y());
    month->hidePopup();
    // The current row must be filled with exactly this blue and differ from a plain row by a
    // contrast of at least 2:1.
    EXPECT_EQ(marked, QColor(0x2f, 0x6f, 0xd0)) << marked.name().toStdString();
    EXPECT_GE(contrast(marked, plain), 2.0)
        << marked.name().toStdString() << " beside " << plain.name().toStdString();
}

// A busy day's worth of results; the window's libvlc tests record a full stack for every
// allocation (cmake/Suite.cmake), so a day of 50,000 files would cost minutes under the sanitizers
// when the machine is busy; the clear is the same one step at any size.
TEST_F(WindowTest, a_repeat_search_clears_a_large_day_in_one_step) {
    constexpr int kFiles = 5'000;
    open();
    std::vector<std::wstring> paths;
    for (int i = 0; i < kFiles; ++i) paths.push_back(L"/r/" + std::to_wstring(i) + L".avi");
    // Builds the plan header with 5000 leaves directly, without running a search.
    window_->BuildPlaylist(paths, PLAYLIST_PLAN);
    ASSERT_EQ(node("nodePlanPlaylist")->childCount(), kFiles);
    const QTreeWidgetItem* first = node("nodePlanPlaylist")->child(0);
    // NodeById resolves the id stored under kNodeIdRole. After the clear it must resolve to
    // nothing, so the window's id lookup drops removed nodes as well.
    const NodeId id = first->data(0, kNodeIdRole).toULongLong();
    window_->ClearSearchNodes();
    // The plan header itself is removed, while the search-results header stays with no children.
    EXPECT_EQ(node("nodePlanPlaylist"), nullptr);
    EXPECT_EQ(node("nodePlaylist")->childCount(), 0);
    EXPECT_EQ(window_->NodeById(id), nullptr);
}

TEST_F(WindowTest, a_missing_database_is_told_once_and_no_devices_disable_the_combo) {
    open();
    // Without writeSuiteFiles the database is missing. That gives exactly one prompt in the text
    // the window uses for it and an empty back-up path. With no device list, the device combo is
    // disabled.
    ASSERT_EQ(prompt_->texts().size(), 1u);
    EXPECT_EQ(prompt_->texts()[0], L"数据库不存在");
    EXPECT_TRUE(window_->BackPath().empty());
    EXPECT_FALSE(control("cmbSearchValue")->isEnabled());
}

TEST_F(WindowTest, month_buttons_wrap_within_the_year) {
    open();
    auto* month = control<QComboBox>("ComboMonth");
    month->setCurrentIndex(0);
    // setCurrentIndex does not emit activated, which only user choices raise, so the signal is
    // emitted by hand to make the window take January.
    emit month->activated(0);
    const int year = window_->ShownDate().year;
    // A month back from January gives December of the same year, not of the year before.
    click("BtnMonthForward");
    EXPECT_EQ(window_->ShownDate().month, 12);
    EXPECT_EQ(window_->ShownDate().year, year);
    EXPECT_EQ(month->currentIndex(), 11);
    click("BtnMonthNext");
    EXPECT_EQ(window_->ShownDate().month, 1);
    // The year edit is read when a year button is pressed: with 2015 typed, one year on gives
    // 2016, and the edit is rewritten to match.
    control<QLineEdit>("EditYear")->setText(QStringLiteral("2015"));
    click("BtnYearNext");
    EXPECT_EQ(window_->ShownDate().year, 2016);
    EXPECT_EQ(control<QLineEdit>("EditYear")->text(), QStringLiteral("2016"));
    // January 2016 starts on a Friday: cell 5 is the 1st.
    const auto cells = control("ContainerUI3")->findChildren<QAbstractButton*>();
    // The 1st falls in cell 5 for a month starting on a Friday, so the grid's first column is
    // Sunday. Cell 4, just before it, is disabled.
    EXPECT_EQ(cells[5]->text(), QStringLiteral("1"));
    EXPECT_TRUE(cells[5]->isEnabled());
    EXPECT_FALSE(cells[4]->isEnabled());
}

TEST_F(WindowTest, a_day_cell_click_chooses_the_day) {
    open();
    const auto cells = control("ContainerUI3")->findChildren<QAbstractButton*>();
    for (QAbstractButton* cell : cells) {
        // Only enabled cells are clicked, so a disabled cell that also shows 13 cannot change the
        // chosen day.
        if (cell->isEnabled() && cell->text() == QStringLiteral("13")) cell->click();
    }
    EXPECT_EQ(window_->SelectedDay(), 13);
}

// The cells highlighted in the calendar, by their numbers.
std::vector<int> highlightedDays(QWidget* container) {
    // A cell counts as highlighted when it is checked. The result lists the numbers shown on those
    // cells, in findChildren order.
    std::vector<int> days;
    for (QAbstractButton* cell : container->findChildren<QAbstractButton*>()) {
        if (cell->isChecked()) days.push_back(cell->text().toInt());
    }
    return days;
}

TEST_F(WindowTest, the_calendar_highlights_the_day_the_search_will_use_in_the_month_shown) {
    open();
    QWidget* container = control("ContainerUI3");
    auto* month = control<QComboBox>("ComboMonth");
    struct Case {
        int year;
        int month;
        const char* button;  // a month back or forward
        int shownMonth;
        std::vector<int> shown;  // of the days 1, 10, 28, 29, 30 and 31: those the month has
    };
    // Each case chooses a day in one month and then steps a month back or forward. The day stays
    // selected but is highlighted only if that month has it. March 2015 back gives a 28-day
    // February, March 2016 back gives the leap February with 29, January back gives December, and
    // December forward gives January.
    const Case cases[] = {
        {2015, 3, "BtnMonthForward", 2, {1, 10, 28}},
        {2015, 3, "BtnMonthNext", 4, {1, 10, 28, 29, 30}},
        {2016, 3, "BtnMonthForward", 2, {1, 10, 28, 29}},
        {2016, 1, "BtnMonthForward", 12, {1, 10, 28, 29, 30, 31}},
        {2016, 12, "BtnMonthNext", 1, {1, 10, 28, 29, 30, 31}},
        {2016, 8, "BtnMonthNext", 9, {1, 10, 28, 29, 30}},
        {2016, 10, "BtnMonthForward", 9, {1, 10, 28, 29, 30}},
    };
    for (const Case& c : cases) {
        for (int day : {1, 10, 28, 29, 30, 31}) {
            const std::string where = std::to_string(c.year) + "-" + std::to_string(c.month) +
                                      " day " + std::to_string(day) + " " + c.button;
            // The year is typed, then one year on and one year back are pressed. This makes the
            // window read the typed year and leaves it showing that same year.
            control<QLineEdit>("EditYear")->setText(QString::number(c.year));
            click("BtnYearNext");
            click("BtnYearForward");
            month->setCurrentIndex(c.month - 1);
            emit month->activated(c.month - 1);
            for (QAbstractButton* cell : container->findChildren<QAbstractButton*>()) {
                if (cell->isEnabled() && cell->text().toInt() == day) cell->click();
            }
            ASSERT_EQ(window_->SelectedDay(), day) << where;
            ASSERT_EQ(highlightedDays(container), std::vector<int>{day}) << where;

            click(c.button);
            ASSERT_EQ(window_->ShownDate().month, c.shownMonth) << where;
            // has says whether the month now shown contains the day. For day 30 and February it is
            // false, so nothing may be highlighted, although SelectedDay stays 30.
            const bool has = std::count(c.shown.begin(), c.shown.end(), day) > 0;
            EXPECT_EQ(highlightedDays(container), has ? std::vector<int>{day} : std::vector<int>{})
                << where;
            EXPECT_EQ(window_->SelectedDay(), day) << where;
            // Back to the month the day was chosen in: it is highlighted again.
            click(std::string(c.button) == "BtnMonthNext" ? "BtnMonthForward" : "BtnMonthNext");
            EXPECT_EQ(highlightedDays(container), std::vector<int>{day}) << where;
        }
    }
}

TEST_F(WindowTest, search_lists_each_kind_under_its_header_and_a_new_search_replaces_them) {
    writeSuiteFiles();
    const QDate today = QDate::currentDate();
    const std::string date = today.toString(QStringLiteral("yyyyMMdd")).toStdString();
    const fs::path channel = suite_.path() / "disks/D/RecordFiles" / date / "IP_192.168.1.10-CH_00";
    writeBytes(channel / "080000.avi", "x");
    writeBytes(channel / "090000.avi", "x");
    writeBytes(suite_.path() / "backup" / ("Hall" + date + ".avi"), "x");
    writeBytes(suite_.path() / "record" / ("Hall" + date + "_2.avi"), "x");
    // The .txt file beside the recordings must not count among the manual ones.
    writeBytes(suite_.path() / "record" / ("Hall" + date + "_3.txt"), "x");  // not media
    writeBytes(suite_.path() / "alarm" / ("Hall" + date + ".avi"), "x");
    open();
    // The search runs twice. The second must replace the first's nodes rather than add to them, so
    // the counts are the same in both rounds.
    for (int round = 0; round < 2; ++round) {
        click("btnSearch");
        // The button is disabled while the search runs and enabled again when it ends, which is
        // how the test knows the search has finished.
        EXPECT_FALSE(control("btnSearch")->isEnabled());
        ASSERT_TRUE(eventually([&] { return control("btnSearch")->isEnabled(); }));
        ASSERT_NE(node("nodePlanPlaylist"), nullptr);
        EXPECT_EQ(node("nodePlanPlaylist")->text(0), QStringLiteral("Scheduled recordings (2)"));
        // Manual counts two files: the .avi in the backup folder and the .avi in the record
        // folder.
        EXPECT_EQ(node("nodeRecordPlaylist")->text(0), QStringLiteral("Manual recordings (2)"));
        EXPECT_EQ(node("nodeAlarmPlaylist")->text(0), QStringLiteral("Alarm recordings (1)"));
        EXPECT_EQ(node("nodePlanPlaylist")->child(0)->text(0), QStringLiteral("080000.avi"));
        EXPECT_EQ(node("nodePlanPlaylist")->child(0)->data(0, kNodePathRole).toString(),
                  QStringLiteral("D:\\RecordFiles\\%1\\IP_192.168.1.10-CH_00\\080000.avi")
                      .arg(QString::fromStdString(date)));
        // Five files in all: two scheduled, two manual and one alarm, under three headers in the
        // search results.
        EXPECT_EQ(window_->Playlist().Count(), 5);
        EXPECT_EQ(node("nodePlaylist")->childCount(), 3);
    }
}

TEST_F(WindowTest, opened_files_are_listed_in_order_under_the_local_header) {
    open();
    openFile("/v/one.avi");
    openFile("/v/two.mkv");
    // A file opened a second time is listed again, which gives three entries.
    openFile("/v/one.avi");
    QTreeWidgetItem* local = node("nodeLocalPlaylist");
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(local->text(0), QStringLiteral("Playlist (3)"));
    EXPECT_EQ(local->child(1)->text(0), QStringLiteral("two.mkv"));
    EXPECT_EQ(window_->Playlist().Count(), 3);
    // The local header sits at top-level index 1, after the search-results header.
    EXPECT_EQ(window_->Tree()->indexOfTopLevelItem(local), 1);  // after the search results
}

TEST_F(WindowTest, a_file_that_is_no_media_still_makes_the_header_with_count_0) {
    open();
    // The header is created even though the file is not media, and it shows a count of 0.
    openFile("/v/notes.txt");
    ASSERT_NE(node("nodeLocalPlaylist"), nullptr);
    EXPECT_EQ(node("nodeLocalPlaylist")->text(0), QStringLiteral("Playlist (0)"));
    EXPECT_EQ(window_->Playlist().Count(), 0);
}

TEST_F(WindowTest, dropped_folders_list_their_media_in_drop_order) {
    writeBytes(suite_.path() / "drop/b/x.mp3", "x");
    writeBytes(suite_.path() / "drop/a.avi", "x");
    writeBytes(suite_.path() / "drop/c.txt", "x");
    open();
    // The single file comes first. The folder's media follow: a.avi, then x.mp3 from the subfolder
    // b. c.txt is skipped, and the upper-case .MKV extension is accepted.
    window_->OnDropFiles({wide(suite_.path() / "z.MKV"), wide(suite_.path() / "drop")});
    QTreeWidgetItem* local = node("nodeLocalPlaylist");
    ASSERT_NE(local, nullptr);
    ASSERT_EQ(local->childCount(), 3);
    EXPECT_EQ(local->child(0)->text(0), QStringLiteral("z.MKV"));
    EXPECT_EQ(local->child(1)->text(0), QStringLiteral("a.avi"));
    EXPECT_EQ(local->child(2)->text(0), QStringLiteral("x.mp3"));
}

TEST_F(WindowTest, playing_a_node_shows_the_playing_panel_and_the_end_plays_the_next) {
    makeClip(suite_.path() / "clips/a.avi", 1);
    makeClip(suite_.path() / "clips/b.avi", 1);
    open();
    openFile(suite_.path() / "clips/a.avi");
    openFile(suite_.path() / "clips/b.avi");
    QTreeWidgetItem* local = node("nodeLocalPlaylist");
    window_->ActivateNode(local->child(0));
    // Playing hides the client panel, shows the slider and the media window, and swaps the play
    // button for pause.
    EXPECT_TRUE(control("ctnSlider")->isVisible());
    EXPECT_FALSE(control("ctnClient")->isVisible());
    EXPECT_TRUE(control("wndMedia")->isVisible());
    EXPECT_TRUE(control("btnPause")->isVisible());
    EXPECT_FALSE(control("btnPlay")->isVisible());
    EXPECT_TRUE(control("btnStop")->isEnabled());
    // Both clips last one second, so the end of a.avi moves the window on to b.avi without any
    // input.
    ASSERT_TRUE(eventually([&] { return window_->CurrentNode() == local->child(1); }));
    // The length part of the label must show b.avi's one second.
    ASSERT_TRUE(eventually([&] {
        return control<QLabel>("labelPlayTime")->text().endsWith(QStringLiteral(" / 00:00:01"));
    }));
    click("btnStop");
    EXPECT_FALSE(window_->Player().HasPlayer());
    EXPECT_TRUE(control("ctnClient")->isVisible());
    EXPECT_TRUE(control("btnPlay")->isVisible());
    EXPECT_EQ(window_->CurrentNode(), local->child(1));  // stopping keeps the current item
}

TEST_F(WindowTest, the_video_surface_is_black_where_nothing_is_drawn) {
    makeClip(suite_.path() / "clips/a.avi", 20);
    open();
    openFile(suite_.path() / "clips/a.avi");
    window_->ActivateNode(node("nodeLocalPlaylist")->child(0));
    QWidget* media = control("wndMedia");
    ASSERT_TRUE(media->isVisible());
    const QImage surface = media->grab().toImage();
    ASSERT_FALSE(surface.isNull());
    int notBlack = 0;
    for (int y = 0; y < surface.height(); ++y) {
        // Counts every pixel of the grabbed surface that is not pure black.
        for (int x = 0; x < surface.width(); ++x) notBlack += surface.pixel(x, y) != qRgb(0, 0, 0);
    }
    EXPECT_EQ(notBlack, 0);
}

// Files that are no media, by the name of a recording: libvlc raises its error for an empty one,
// and for the others says playing and then ends.
struct NoMedia {
    const char* name;
    std::string bytes;
};
std::vector<NoMedia> noMediaFiles() {
    return {{"empty.avi", ""}, {"text.avi", "not a recording\n"}, {"noise.avi", noiseBytes()}};
}

TEST_F(WindowTest, a_file_that_cannot_be_played_is_marked_and_the_next_item_plays) {
    makeClip(suite_.path() / "clips/b.avi", 20);
    // Each kind of non-media file is tried in turn, with b.avi, a 20-second clip, listed after it.
    for (const NoMedia& bad : noMediaFiles()) {
        SCOPED_TRACE(bad.name);
        writeBytes(suite_.path() / "clips" / bad.name, bad.bytes);
        open();
        openFile(suite_.path() / "clips" / bad.name);
        openFile(suite_.path() / "clips/b.avi");
        QTreeWidgetItem* local = node("nodeLocalPlaylist");
        window_->ActivateNode(local->child(0));
        // The window must move from the failed file to b.avi on its own, and the label must then
        // show b.avi's 20-second length.
        ASSERT_TRUE(eventually([&] { return window_->CurrentNode() == local->child(1); }));
        EXPECT_TRUE(eventually([&] {
            return control<QLabel>("labelPlayTime")->text().endsWith(QStringLiteral(" / 00:00:20"));
        }));
        EXPECT_TRUE(control("btnPause")->isVisible());
        // The file that failed says so on its node, in the pack's words.
        EXPECT_EQ(local->child(0)->text(0),
                  QString::fromLatin1(bad.name) + QStringLiteral(" \u2014 cannot be played"));
        // The tooltip begins with the bare file name.
        EXPECT_TRUE(local->child(0)->toolTip(0).startsWith(QString::fromLatin1(bad.name)));
        EXPECT_EQ(local->child(1)->text(0), QStringLiteral("b.avi"));
    }
}

TEST_F(WindowTest, playback_stops_when_nothing_listed_can_be_played) {
    struct Case {
        std::int32_t mode;
        int items;
    };
    for (const NoMedia& bad : noMediaFiles()) {
        writeBytes(suite_.path() / "clips/one.avi", bad.bytes);
        writeBytes(suite_.path() / "clips/two.avi", bad.bytes);
        // Sequence and random get two unplayable items each, single loop gets one. In every mode
        // the window must end with no player, the play button back and stop disabled.
        for (const Case c : {Case{PLAY_MODE_SEQUENCE, 2}, Case{PLAY_MODE_RANDOM, 2},
                             Case{PLAY_MODE_SINGLE_LOOP, 1}}) {
            SCOPED_TRACE(std::string(bad.name) + " mode " + std::to_string(c.mode));
            open();
            window_->SetPlayMode(c.mode);
            openFile(suite_.path() / "clips/one.avi");
            if (c.items > 1) openFile(suite_.path() / "clips/two.avi");
            QTreeWidgetItem* local = node("nodeLocalPlaylist");
            window_->ActivateNode(local->child(0));
            EXPECT_TRUE(control("btnPause")->isVisible());
            // Pause shows as soon as the node is activated. The player goes away only after libvlc
            // fails.
            ASSERT_TRUE(eventually([&] { return !window_->Player().HasPlayer(); }));
            EXPECT_TRUE(control("ctnClient")->isVisible());
            EXPECT_TRUE(control("btnPlay")->isVisible());
            EXPECT_FALSE(control("btnPause")->isVisible());
            EXPECT_FALSE(control("btnStop")->isEnabled());
            EXPECT_TRUE(local->child(0)->text(0).endsWith(QStringLiteral("cannot be played")));
        }
    }
}

TEST_F(WindowTest, the_end_of_a_media_replaced_meanwhile_plays_nothing_new) {
    makeClip(suite_.path() / "clips/a.avi", 20);
    makeClip(suite_.path() / "clips/b.avi", 20);
    open();
    openFile(suite_.path() / "clips/a.avi");
    openFile(suite_.path() / "clips/b.avi");
    QTreeWidgetItem* local = node("nodeLocalPlaylist");
    window_->ActivateNode(local->child(0));
    // After the second activation, events carrying this serial must be ignored: neither the end
    // nor the error may move the current node.
    const std::uint32_t first = window_->Player().MediaSerial();
    window_->ActivateNode(local->child(0));
    QCoreApplication::postEvent(window_.get(), new PlayerEvent(WM_PLAYER_END_REACHED, 1000, first));
    QCoreApplication::postEvent(window_.get(), new PlayerEvent(WM_PLAYER_ERROR, 0, first));
    QApplication::processEvents();
    EXPECT_EQ(window_->CurrentNode(), local->child(0));
    // Events carrying the current serial are obeyed: playing and then end moves on to the next
    // node.
    QCoreApplication::postEvent(
        window_.get(), new PlayerEvent(WM_PLAYER_PLAYING, 0, window_->Player().MediaSerial()));
    QCoreApplication::postEvent(window_.get(), new PlayerEvent(WM_PLAYER_END_REACHED, 1000,
                                                               window_->Player().MediaSerial()));
    QApplication::processEvents();
    EXPECT_EQ(window_->CurrentNode(), local->child(1));
}

TEST_F(WindowTest, up_and_down_move_in_the_focused_playlist_and_enter_plays) {
    open();
    for (const char* f : {"/v/1.avi", "/v/2.avi", "/v/3.avi"}) openFile(f);
    QTreeWidget* tree = window_->Tree();
    QTreeWidgetItem* local = node("nodeLocalPlaylist");
    QApplication::setActiveWindow(window_.get());
    tree->setFocus();
    tree->setCurrentItem(local->child(0));
    QTest::keyClick(tree, Qt::Key_Down);
    QTest::keyClick(tree, Qt::Key_Down);
    QTest::keyClick(tree, Qt::Key_Up);
    // Two Downs and one Up from the first item leave the second item current, and Return then
    // plays it.
    EXPECT_EQ(tree->currentItem(), local->child(1));
    QTest::keyClick(tree, Qt::Key_Return);
    EXPECT_EQ(window_->CurrentNode(), local->child(1));
    EXPECT_TRUE(window_->Player().HasPlayer());

    // Elsewhere the keys seek and leave the list alone.
    control("btnOpenMini")->setFocus();
    // With another widget focused, Down must not move the tree's current item.
    QTest::keyClick(control("btnOpenMini"), Qt::Key_Down);
    EXPECT_EQ(tree->currentItem(), local->child(1));
}

TEST_F(WindowTest, a_click_on_the_play_slider_groove_seeks_to_that_place) {
    ASSERT_NO_FATAL_FAILURE(playClip(20));
    auto* slider = control<QSlider>("sliderPlay");
    ASSERT_TRUE(slider->isVisible());
    // A click at three quarters of the groove jumps straight there instead of paging, so the value
    // exceeds 600 and playback passes 12 s of the 20-second clip.
    QTest::mouseClick(slider, Qt::LeftButton, {},
                      QPoint(slider->width() * 3 / 4, slider->height() / 2));
    EXPECT_GT(slider->value(), 600);
    EXPECT_TRUE(eventually([&] { return window_->Player().GetTime() > 12'000; }));
}

TEST_F(WindowTest, the_time_label_follows_a_groove_click_while_paused) {
    ASSERT_NO_FATAL_FAILURE(playClip(20));
    // Playback is paused before the click, so the label's update has to come from the seek and not
    // from playback.
    click("btnPause");
    auto* label = control<QLabel>("labelPlayTime");
    auto* slider = control<QSlider>("sliderPlay");
    QTest::mouseClick(slider, Qt::LeftButton, {},
                      QPoint(slider->width() * 3 / 4, slider->height() / 2));
    // About 15 s of 20: the label tells so although libvlc, paused, tells nothing.
    EXPECT_TRUE(eventually([&] {
        // Three quarters of 20 s is 15 s. A position just under that shows as 14 because whole
        // seconds are cut off, so both readings are accepted.
        return label->text().startsWith(QStringLiteral("00:00:14")) ||
               label->text().startsWith(QStringLiteral("00:00:15"));
    })) << label->text().toStdString();
    EXPECT_GT(slider->value(), 600);
}

TEST(QtTranslations, qts_own_words_follow_the_pack) {
    app();
    struct Case {
        const wchar_t* language;
        bool english;
    };
    // As the shared language file names them.
    const Case cases[] = {
        {L"English", true}, {L"Chinese", false}, {L"Russian", false}, {L"Portuguese", false}};
    for (const Case& c : cases) {
        // The result is checked only for the languages other than English, and each of them must
        // load a catalogue.
        const bool loaded = platform::useQtTranslations(c.language);
        QMessageBox box(QMessageBox::NoIcon, QString(), QStringLiteral("?"),
                        QMessageBox::Ok | QMessageBox::Cancel);
        // Mnemonic ampersands are stripped before the texts are compared.
        const QString ok = box.button(QMessageBox::Ok)->text().remove(QLatin1Char('&'));
        const QString cancel = box.button(QMessageBox::Cancel)->text().remove(QLatin1Char('&'));
        if (c.english) {
            EXPECT_EQ(cancel, QStringLiteral("Cancel"));
        } else {
            EXPECT_TRUE(loaded);
            EXPECT_NE(cancel, QStringLiteral("Cancel"));
        }
        // Qt's Russian catalogue keeps "OK" as it is.
        if (std::wstring(c.language) == L"Chinese") EXPECT_EQ(ok, QStringLiteral("确定"));
    }
    // Switches back to English so that Qt's own words in later tests do not come from the last
    // language tried.
    platform::useQtTranslations(L"English");
}

TEST_F(WindowTest, pop_ups_are_drawn_dark_under_the_skins_light_text) {
    open();
    QComboBox* type = control<QComboBox>("cmbType");
    QMenu* modes = control<QPushButton>("btnPlayMode")->menu();
    ASSERT_NE(modes, nullptr);
    QMessageBox box(QMessageBox::NoIcon, QString(), QStringLiteral("A file is being checked."),
                    QMessageBox::Ok, window_.get());
    QFileDialog dialog(window_.get());
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    struct Case {
        const char* name;
        QWidget* popUp;
        QWidget* text;  // the widget whose text colour counts
    };
    // Each pop-up is paired with the widget whose text colour counts: the combo list and the menu
    // draw their own text, the message box uses its label and the file dialog its item view.
    const Case cases[] = {{"combo list", type->view(), type->view()},
                          {"play-mode menu", modes, modes},
                          {"message box", &box, box.findChild<QLabel*>()},
                          {"file dialog", &dialog, dialog.findChild<QAbstractItemView*>()}};
    for (const Case& c : cases) {
        ASSERT_NE(c.text, nullptr) << c.name;
        c.popUp->ensurePolished();
        c.text->ensurePolished();
        // Each pop-up is resized to at least 200x120 before the grab, and its most frequent colour
        // is taken as the background.
        c.popUp->resize(c.popUp->sizeHint().expandedTo(QSize(200, 120)));
        const QColor background = dominantColour(c.popUp->grab().toImage());
        const QColor text = c.text->palette().color(c.text->foregroundRole());
        // 4.5 is the body-text minimum given at contrast().
        EXPECT_GE(contrast(background, text), 4.5)
            << c.name << ": " << background.name().toStdString() << " under "
            << text.name().toStdString();
    }
}

TEST_F(WindowTest, labels_are_as_wide_as_their_texts_in_every_pack) {
    for (const wchar_t* language : {L"English", L"Chinese", L"Russian", L"Portuguese"}) {
        CLanguagePack::GetInstance()->Load(language, programDir().toStdWString());
        open();
        // Labels are checked at the narrowest window, where one would be cut first.
        window_->AdjustWindowSize(1024);  // the narrowest window
        auto* time = control<QLabel>("labelPlayTime");
        // 86,399,000 ms is 23:59:59, the latest time of day, used for both the current time and
        // the length so the time label holds its widest text.
        time->setText(PlayTimeText(86'399'000, 86'399'000));
        QApplication::processEvents();
        for (const char* name : {"SystemName", "labelFileType", "labelValue", "labelPlayTime"}) {
            auto* label = control<QLabel>(name);
            EXPECT_GE(label->width(), label->sizeHint().width())
                << name << " " << label->text().toStdString();
        }
    }
}

TEST_F(WindowTest, playlist_nodes_keep_the_end_of_a_name_and_a_headers_count) {
    const QFontMetrics metrics(QApplication::font());
    const QString name = QStringLiteral("1_20261214_100000.avi");
    // Two thirds of the name's width forces a cut.
    const int narrow = metrics.horizontalAdvance(name) * 2 / 3;
    // A file name is cut at its start with an ellipsis, and its tail is kept.
    const QString file = ElideNodeText(name, false, metrics, narrow);
    EXPECT_TRUE(file.startsWith(QChar(0x2026))) << file.toStdString();
    EXPECT_TRUE(file.endsWith(QStringLiteral("100000.avi"))) << file.toStdString();
    EXPECT_LE(metrics.horizontalAdvance(file), narrow);

    const QString header = QStringLiteral("Записи по расписанию (12)");
    const int room = metrics.horizontalAdvance(header) / 2;
    // A header (the true argument) keeps its start and its bracketed count, and the cut falls
    // between them.
    const QString shown = ElideNodeText(header, true, metrics, room);
    EXPECT_TRUE(shown.startsWith(QStringLiteral("За"))) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(QStringLiteral("\u2026 (12)"))) << shown.toStdString();
    EXPECT_LE(metrics.horizontalAdvance(shown), room);
    // A file that cannot be played keeps the end of its name beside the mark, and the mark is
    // cut instead: the Russian word is the longest.
    const QString marked = name + QStringLiteral(" \u2014 ") +
                           QString::fromUtf8("не воспроизводится");
    for (const int room : {metrics.horizontalAdvance(marked) * 2 / 3,
                           metrics.horizontalAdvance(marked) / 3}) {
        // The last argument marks a name that carries the cannot-be-played mark. At both two
        // thirds and one third of the full width, the result keeps the name's tail "100000.avi "
        // and cuts off the end of the mark.
        const QString cut = ElideNodeText(marked, false, metrics, room, true);
        EXPECT_TRUE(cut.startsWith(QChar(0x2026) + QStringLiteral("100000.avi ")))
            << cut.toStdString();
        EXPECT_TRUE(cut.endsWith(QChar(0x2026))) << cut.toStdString();
    }
    // Room for the whole mark and more than the name's tail: the name alone is cut.
    const int forMark = metrics.horizontalAdvance(marked) - metrics.horizontalAdvance(name) / 4;
    // forMark is the full width minus a quarter of the name's width. That leaves room for the
    // whole mark, so only the start of the name is cut.
    const QString nameCut = ElideNodeText(marked, false, metrics, forMark, true);
    EXPECT_TRUE(nameCut.startsWith(QChar(0x2026))) << nameCut.toStdString();
    EXPECT_TRUE(nameCut.endsWith(QString::fromUtf8("100000.avi \u2014 не воспроизводится")))
        << nameCut.toStdString();
    EXPECT_LE(metrics.horizontalAdvance(nameCut), forMark);
    // What fits stays whole.
    EXPECT_EQ(ElideNodeText(header, true, metrics, 1000), header);
    EXPECT_EQ(ElideNodeText(name, false, metrics, 1000), name);

    open();
    EXPECT_NE(dynamic_cast<PlaylistDelegate*>(window_->Tree()->itemDelegate()), nullptr);
    // The listed text must equal name, without the opened file's leading "cam", while the tooltip
    // keeps the full file name.
    openFile("/v/cam1_20261214_100000.avi");
    QTreeWidgetItem* item = node("nodeLocalPlaylist")->child(0);
    EXPECT_EQ(item->text(0), name);
    EXPECT_EQ(item->toolTip(0), QStringLiteral("cam1_20261214_100000.avi"));
}

TEST_F(WindowTest, next_and_previous_wrap_in_sequence_mode) {
    open();
    for (const char* f : {"/v/1.avi", "/v/2.avi", "/v/3.avi"}) openFile(f);
    QTreeWidgetItem* local = node("nodeLocalPlaylist");
    window_->SetPlayMode(PLAY_MODE_SEQUENCE);
    // With no current item, going back gives the last item, and going forward gives the first and
    // makes it current.
    EXPECT_EQ(window_->GetNeighbourItem(false), L"/v/3.avi");  // no current item: the last
    EXPECT_EQ(window_->GetNeighbourItem(true), L"/v/1.avi");
    EXPECT_EQ(window_->Tree()->currentItem(), local->child(0));
    window_->SetPlayMode(PLAY_MODE_SINGLE_LOOP);
    // Single loop returns the current item, /v/1.avi, again.
    EXPECT_EQ(window_->GetNeighbourItem(true), L"/v/1.avi");
    window_->SetPlayMode(PLAY_MODE_RANDOM);
    const std::wstring random = window_->GetNeighbourItem(true);
    EXPECT_TRUE(random == L"/v/1.avi" || random == L"/v/2.avi" || random == L"/v/3.avi");
}

TEST_F(WindowTest, the_play_mode_items_set_the_mode_and_it_is_kept_at_exit) {
    std::string cfg;
    // ZEV.cfg starts as two 4-byte little-endian fields holding 0 and 7.
    putLE(cfg, 0, 4);
    putLE(cfg, 7, 4);
    writeBytes(program_ / "ZEV.cfg", cfg);
    open();
    control<QAction>("menuRandom")->trigger();
    EXPECT_EQ(window_->PlayMode(), PLAY_MODE_RANDOM);
    openFile("/v/1.avi");
    // Destroying the window is its exit. Afterwards the first field holds 1, random having been
    // chosen, the second still holds 7, and Playlist.m3u has been written empty even though a file
    // was listed.
    window_.reset();
    EXPECT_EQ(readBytes(program_ / "ZEV.cfg"), std::string("\x01\0\0\0\x07\0\0\0", 8));
    ASSERT_TRUE(fs::exists(program_ / "Playlist.m3u"));
    EXPECT_EQ(readBytes(program_ / "Playlist.m3u"), "");
}

TEST_F(WindowTest, full_screen_hides_caption_and_playlist_and_leaving_keeps_the_playlist_hidden) {
    open();
    window_->SetFullScreen(true);
    // Entering full screen hides the caption and the search panel. Leaving it brings the caption
    // back, but the search panel stays hidden.
    EXPECT_TRUE(window_->IsFullScreen());
    EXPECT_FALSE(control("ctnCaption")->isVisible());
    EXPECT_FALSE(control("wndSearch")->isVisible());
    EXPECT_TRUE(control("btnPlaylistShow")->isVisible());
    EXPECT_TRUE(control("btnScreenNormal")->isVisible());
    window_->SetFullScreen(false);
    EXPECT_FALSE(window_->IsFullScreen());
    EXPECT_TRUE(control("ctnCaption")->isVisible());
    EXPECT_FALSE(control("wndSearch")->isVisible());
    EXPECT_TRUE(control("btnScreenFull")->isVisible());
}

TEST_F(WindowTest, mute_swaps_the_volume_buttons) {
    open();
    click("btnVolume");
    EXPECT_FALSE(window_->IsSoundOn());
    EXPECT_TRUE(control("btnVolumeZero")->isVisible());
    EXPECT_FALSE(control("btnVolume")->isVisible());
    click("btnVolumeZero");
    EXPECT_TRUE(window_->IsSoundOn());
    EXPECT_TRUE(control("btnVolume")->isVisible());
}

TEST_F(WindowTest, the_stamp_check_marks_its_node_and_a_node_under_check_is_not_played) {
    // A stamped recording: the digest of the bytes from 2048, at 1888.
    std::string bytes(5000, 'r');
    // The stamp's place is zeroed before the digest is computed, as in an unstamped recording.
    bytes[1888] = '\0';
    writeBytes(suite_.path() / "rec/good.avi", bytes);
    // The shell writes the first 32 characters of md5sum's output, without a newline, to a file,
    // and those characters then replace the 32 bytes at 1888.
    const std::string command = "tail -c +2049 '" + (suite_.path() / "rec/good.avi").string() +
                                "' | md5sum | cut -c1-32 | tr -d '\\n' > '" +
                                (suite_.path() / "digest").string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    bytes.replace(1888, 32, readBytes(suite_.path() / "digest"));
    writeBytes(suite_.path() / "rec/good.avi", bytes);
    // bad.avi has no stamp and must fail the check.
    writeBytes(suite_.path() / "rec/bad.avi", std::string(5000, 'b'));

    open();
    openFile(suite_.path() / "rec/good.avi");
    openFile(suite_.path() / "rec/bad.avi");
    QTreeWidgetItem* local = node("nodeLocalPlaylist");
    for (int i = 0; i < 2; ++i) {
        window_->Tree()->setCurrentItem(local->child(i));
        // kMenuDetectionEvent queues a check of the tree's current item. As soon as the event is
        // processed, the node shows NODE_TAG_CHECKING, before the worker has finished.
        QCoreApplication::postEvent(window_.get(), new QEvent(kMenuDetectionEvent));
        QApplication::processEvents();
        EXPECT_EQ(local->child(i)->data(0, kNodeTagRole).toInt(), NODE_TAG_CHECKING);
    }
    // Activating bad.avi while its check may still run either shows the tip or plays, depending on
    // timing, and both are accepted. The test then waits until neither node is under check.
    window_->ActivateNode(local->child(1));
    // Either the tip (still under check) or, when the check was quick, a play.
    ASSERT_TRUE(eventually([&] {
        return local->child(0)->data(0, kNodeTagRole).toInt() != NODE_TAG_CHECKING &&
               local->child(1)->data(0, kNodeTagRole).toInt() != NODE_TAG_CHECKING;
    }));
    EXPECT_EQ(local->child(0)->data(0, kNodeTagRole).toInt(), NODE_TAG_CHECK_OK);
    EXPECT_EQ(local->child(1)->data(0, kNodeTagRole).toInt(), NODE_TAG_CHECK_FAILED);
    // A checked node can be checked no more.
    window_->Tree()->setCurrentItem(local->child(0));
    // OnMenuDetection on a node that has already been checked leaves its tag at NODE_TAG_CHECK_OK.
    window_->OnMenuDetection();
    EXPECT_EQ(local->child(0)->data(0, kNodeTagRole).toInt(), NODE_TAG_CHECK_OK);
}

TEST_F(WindowTest, activating_a_node_under_check_shows_the_tip_and_plays_nothing) {
    open();
    openFile("/v/1.avi");
    QTreeWidgetItem* item = node("nodeLocalPlaylist")->child(0);
    // The tag is set by hand, so no real check is running.
    item->setData(0, kNodeTagRole, NODE_TAG_CHECKING);
    window_->ActivateNode(item);
    ASSERT_EQ(prompt_->texts().size(), 2u);  // the missing database, then the tip
    EXPECT_EQ(prompt_->texts()[1],
              L"This file is being checked. Please wait until the check has finished.");
    EXPECT_FALSE(window_->Player().HasPlayer());
}

TEST_F(WindowTest, the_pop_up_menu_opens_for_unchecked_file_nodes_and_queues_their_check) {
    writeBytes(suite_.path() / "rec/a.avi", std::string(3000, 'a'));
    open();
    openFile(suite_.path() / "rec/a.avi");
    QTreeWidget* tree = window_->Tree();
    QTreeWidgetItem* file = node("nodeLocalPlaylist")->child(0);

    // With a header current, requesting the context menu must create no menu.
    tree->setCurrentItem(node("nodeLocalPlaylist"));
    emit tree->customContextMenuRequested(QPoint(5, 5));
    EXPECT_EQ(window_->findChild<CMenuWnd*>(), nullptr);  // a header has no menu

    tree->setCurrentItem(file);
    emit tree->customContextMenuRequested(QPoint(5, 5));
    auto* menu = window_->findChild<CMenuWnd*>();
    ASSERT_NE(menu, nullptr);
    EXPECT_TRUE(menu->isVisible());
    // The menu's owner is the tree, its delete item is enabled and its watermark label shows the
    // expected text.
    EXPECT_EQ(menu->Owner(), tree);
    EXPECT_TRUE(menu->findChild<QWidget*>(QStringLiteral("menu_Delete"))->isEnabled());
    EXPECT_EQ(menu->findChild<QLabel*>(QStringLiteral("menuwatermark"))->text(),
              QStringLiteral("Lumbrel"));
    menu->findChild<QAbstractButton*>(QStringLiteral("menu_detection"))->click();
    // The window hears of it after the menu has gone.
    EXPECT_EQ(file->data(0, kNodeTagRole).toInt(), NODE_TAG_FILE);
    ASSERT_TRUE(eventually([&] { return window_->findChild<CMenuWnd*>() == nullptr; }));
    // The tag first leaves NODE_TAG_FILE and then settles on NODE_TAG_CHECK_FAILED, because a.avi
    // carries no stamp.
    ASSERT_TRUE(eventually([&] { return file->data(0, kNodeTagRole).toInt() != NODE_TAG_FILE; }));
    ASSERT_TRUE(
        eventually([&] { return file->data(0, kNodeTagRole).toInt() == NODE_TAG_CHECK_FAILED; }));

    // Once a node has been checked, it gets no menu.
    emit tree->customContextMenuRequested(QPoint(5, 5));
    EXPECT_EQ(window_->findChild<CMenuWnd*>(), nullptr);  // checked once only
}

TEST_F(WindowTest, a_search_result_removed_during_its_check_is_never_touched) {
    writeSuiteFiles();
    const std::string date =
        QDate::currentDate().toString(QStringLiteral("yyyyMMdd")).toStdString();
    // A 4 MiB alarm file keeps its check long enough for the second search to remove the node
    // while the check is queued or running.
    writeBytes(suite_.path() / "alarm" / ("Hall" + date + ".avi"), std::string(4 << 20, 'x'));
    open();
    click("btnSearch");
    ASSERT_TRUE(eventually([&] { return control("btnSearch")->isEnabled(); }));
    QTreeWidgetItem* alarm = node("nodeAlarmPlaylist");
    ASSERT_NE(alarm, nullptr);
    window_->Tree()->setCurrentItem(alarm->child(0));
    window_->OnMenuDetection();
    click("btnSearch");  // removes the node while its check is queued or running
    ASSERT_TRUE(eventually([&] { return control("btnSearch")->isEnabled(); }));
    // Waits 200 ms so a late report has time to arrive. The alarm node built by the second search
    // must still show NODE_TAG_FILE.
    QTest::qWait(200);
    ASSERT_NE(node("nodeAlarmPlaylist"), nullptr);
    EXPECT_EQ(node("nodeAlarmPlaylist")->child(0)->data(0, kNodeTagRole).toInt(), NODE_TAG_FILE);
}

TEST(PlayTime, label_reads_time_of_day_of_current_and_length) {
    // 83,000 ms is 00:01:23, and 3,725,000 ms is 1 h 2 min 5 s.
    EXPECT_EQ(PlayTimeText(83'000, 3'725'000), QStringLiteral("00:01:23 / 01:02:05"));
    // 25 hours shows as 01:00:00: the label shows time of day, which wraps at 24 h.
    EXPECT_EQ(PlayTimeText(0, 25LL * 3600 * 1000), QStringLiteral("00:00:00 / 01:00:00"));
    // Milliseconds are dropped, not rounded: 999 gives 0 s and 1999 gives 1 s.
    EXPECT_EQ(PlayTimeText(999, 1999), QStringLiteral("00:00:00 / 00:00:01"));
}

TEST(MenuPlacement, stays_inside_the_work_area_correcting_bottom_and_right_only) {
    const QRect area(0, 0, 1000, 700);
    const QSize size(150, 100);
    EXPECT_EQ(MenuPosition({10, 10}, size, area), QPoint(10, 10));
    // At (950, 650), a 150x100 menu would reach 1100 and 750. It is pulled back to x = 1000 - 150
    // = 850 and y = 700 - 100 = 600.
    EXPECT_EQ(MenuPosition({950, 650}, size, area), QPoint(850, 600));
    // A menu taller than the area goes to y 0, and one wider than the area goes to x 0. In both
    // cases the corrected position stops at the area's start.
    EXPECT_EQ(MenuPosition({10, 10}, QSize(150, 900), area), QPoint(10, 0));
    EXPECT_EQ(MenuPosition({900, 10}, QSize(1200, 100), area), QPoint(0, 10));
}

}  // namespace
