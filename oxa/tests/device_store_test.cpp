/*
 * Tests of the client's device rows, each run on a fresh ClientSuite copy of the server database.
 * They call AddDeviceRows, SetCredentialRows, RemoveDeviceRows, ParsePlan and ListDevices, then
 * check the outcome by counting rows with ClientSuite::count, with texts bound as a parameter and
 * never spliced into the query. Refusals are judged by the exitCode and message that each call
 * writes into the shared Failure. The counts of zero after refused calls show that the delivered
 * database starts with no DeviceInfo or Schedule rows.
 */
#include "oxa/device_store.h"

#include <string>

#include <gtest/gtest.h>

#include "oxa/tests/client_suite.h"

namespace {

class ClientDeviceRows : public ::testing::Test {
protected:
    oxatest::ClientSuite suite;
    // Initialised from suite, so suite must stay declared above it: members are built in the order
    // they are declared.
    std::string db = suite.db();
    oxa::Failure failure;
};

// Each channel gets 28 Schedule rows: 7 days of 4 periods. So 2 channels give 56 rows, of which 14
// are whole-day period 0 rows and 42 are empty periods 1 to 3.
TEST_F(ClientDeviceRows, add_writes_the_device_row_and_a_plan_per_channel_with_its_devid) {
    oxa::DeviceRows rows;
    rows.ip = "127.0.0.9";
    rows.port = 8554;
    rows.channels = 2;
    rows.userName = "admin";
    rows.password = "secret";
    const auto devId = oxa::AddDeviceRows(db, rows, failure);
    ASSERT_TRUE(devId) << failure.message;
    EXPECT_EQ(suite.count("select count(*) from DeviceInfo where IPAddr = ?", "127.0.0.9"), 1);
    EXPECT_EQ(suite.count("select count(*) from Schedule where IPAddr = ?", "127.0.0.9"), 2 * 28);
    EXPECT_EQ(suite.count("select count(*) from Schedule where DevID = ?", std::to_string(*devId)),
              2 * 28);
    // Period 0 of every day covers the day; the other periods are empty.
    EXPECT_EQ(suite.count("select count(*) from Schedule where TimeIndex = 0 and StartHour = 0 and "
                          "EndHour = 23 and EndMin = 59 and EndSec = 59"),
              2 * 7);
    EXPECT_EQ(suite.count("select count(*) from Schedule where TimeIndex > 0 and EndHour = 0"),
              2 * 21);
}

// The first add uses the default channel count, and the final total of 28 Schedule rows shows that
// this is one channel. It also shows that the refused 3-channel add wrote no rows at all.
TEST_F(ClientDeviceRows, add_refuses_an_ip_already_present_and_writes_nothing) {
    oxa::DeviceRows rows;
    rows.ip = "127.0.0.9";
    ASSERT_TRUE(oxa::AddDeviceRows(db, rows, failure));
    rows.channels = 3;
    EXPECT_FALSE(oxa::AddDeviceRows(db, rows, failure));
    EXPECT_EQ(failure.exitCode, oxa::kExitRefused);
    EXPECT_NE(failure.message.find("exists already"), std::string::npos);
    EXPECT_EQ(suite.count("select count(*) from Schedule"), 28);
}

// If the name were run as SQL, the Schedule table would be gone and the last count could not
// return 28.
TEST_F(ClientDeviceRows, texts_are_stored_as_given_never_as_sql) {
    oxa::DeviceRows rows;
    rows.ip = "127.0.0.9";
    rows.name = "a';drop table Schedule--";
    ASSERT_TRUE(oxa::AddDeviceRows(db, rows, failure)) << failure.message;
    EXPECT_EQ(suite.count("select count(*) from DeviceInfo where DevName = ?", rows.name), 1);
    EXPECT_EQ(suite.count("select count(*) from Schedule"), 28);
}

// Each case breaks one rule: a host name where an IP is wanted, a 32-character password, a
// 26-character name, a slash, or "..". Every case must be refused as a usage error, and no
// DeviceInfo row may be left behind.
TEST_F(ClientDeviceRows, refuses_values_the_record_or_a_file_name_cannot_hold) {
    const struct {
        const char* ip;
        std::string name;
        std::string password;
    } cases[] = {
        {"camera.local", "", ""},
        {"127.0.0.9", "", std::string(32, 'p')},
        {"127.0.0.9", std::string(26, 'n'), ""},
        {"127.0.0.9", "front/door", ""},
        {"127.0.0.9", "..", ""},
    };
    for (const auto& c : cases) {
        oxa::DeviceRows rows;
        rows.ip = c.ip;
        rows.name = c.name;
        rows.password = c.password;
        EXPECT_FALSE(oxa::AddDeviceRows(db, rows, failure)) << c.ip << " " << c.name;
        EXPECT_EQ(failure.exitCode, oxa::kExitUsage) << c.name;
    }
    EXPECT_EQ(suite.count("select count(*) from DeviceInfo"), 0);
}

// The stored column is what DevName must hold afterwards. Invisible fillers, format points and
// blanks at the ends are dropped, a soft hyphen inside is removed, and a Braille blank between
// letters is kept. A name with nothing visible left is refused, and so is a zero-width space, a
// joiner, a direction mark, a word joiner or a tab.
TEST_F(ClientDeviceRows, names_are_stored_as_they_show_and_refused_when_nothing_shows) {
    const struct {
        const char* what;
        std::string name;
        const char* stored;  // null: refused
    } cases[] = {
        {"a soft hyphen alone", "\u00AD", nullptr},
        {"a Hangul filler", "\u3164", nullptr},
        {"halfwidth Hangul fillers", "\uFFA0\u115F", nullptr},
        {"a Braille blank", "\u2800", nullptr},
        {"a Mongolian vowel separator", "\u180E", nullptr},
        {"a combining grapheme joiner", "\u034F", nullptr},
        {"spaces and a tag character", " \U000E0041 ", nullptr},
        {"cam and a tag character", "cam\U000E0041", "cam"},
        {"cam and a Mongolian vowel separator", "cam\u180E", "cam"},
        {"cam and a combining grapheme joiner", "cam\u034F", "cam"},
        {"cam and a Hangul choseong filler", "cam\u115F", "cam"},
        {"cam and an unassigned format point", "cam\u2065", "cam"},
        {"cam and a musical symbol format point", "cam\U0001D173", "cam"},
        {"cam and a Khmer inherent vowel", "cam\u17B4", "cam"},
        {"cam and a trailing space", "cam ", "cam"},
        {"cam between blanks of other kinds", "\u3000\tcam\u00A0\u2800", "cam"},
        {"a blank after an invisible point", "cam \U000E0041", "cam"},
        {"a soft hyphen inside", "Tor\u00ADeinfahrt", "Toreinfahrt"},
        {"a variation selector after a letter", "Hof\uFE0F", "Hof"},
        {"a Braille blank between letters", "A\u2800B", "A\u2800B"},
        {"a zero-width space stays refused", "Do\u200Bor", nullptr},
        {"a zero-width joiner stays refused", "cam\u200D", nullptr},
        {"a right-to-left mark stays refused", "cam\u200F", nullptr},
        {"a word joiner stays refused", "cam\u2060", nullptr},
        {"a tab inside stays refused", "c\tam", nullptr},
    };
    int ip = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        oxa::DeviceRows rows;
        rows.ip = "127.0.0." + std::to_string(ip++);
        rows.name = c.name;
        const auto devId = oxa::AddDeviceRows(db, rows, failure);
        if (!c.stored) {
            EXPECT_FALSE(devId);
            EXPECT_EQ(failure.exitCode, oxa::kExitUsage);
            continue;
        }
        ASSERT_TRUE(devId) << failure.message;
        const std::string stored =
            "select count(*) from DeviceInfo where DevName = ? and DevID = " +
            std::to_string(*devId);
        EXPECT_EQ(suite.count(stored.c_str(), c.stored), 1);
    }
}

// The fourth argument is a step run on the open database before the commit. When it returns false,
// AddDeviceRows fails with the step's own Failure, and nothing written earlier in that call stays.
TEST_F(ClientDeviceRows, a_failed_step_before_the_commit_leaves_the_database_as_it_was) {
    oxa::DeviceRows rows;
    rows.ip = "127.0.0.9";
    const auto refuse = [](CppSQLite3DB&, oxa::Failure& f) {
        f = {oxa::kExitFailed, "no room"};
        return false;
    };
    EXPECT_FALSE(oxa::AddDeviceRows(db, rows, failure, refuse));
    EXPECT_EQ(failure.message, "no room");
    EXPECT_EQ(suite.count("select count(*) from DeviceInfo"), 0);
    EXPECT_EQ(suite.count("select count(*) from Schedule"), 0);
}

// SetCredentialRows gets no user name here, only a new password, so UserName must still read
// admin. The call returns the devId of the changed device. RemoveDeviceRows returns the removed
// devId, and a second removal of the same IP is refused.
TEST_F(ClientDeviceRows, remove_and_credentials_act_on_the_rows_of_the_ip) {
    oxa::DeviceRows rows;
    rows.ip = "127.0.0.9";
    rows.userName = "admin";
    const auto devId = oxa::AddDeviceRows(db, rows, failure);
    ASSERT_TRUE(devId);
    const auto changed = oxa::SetCredentialRows(db, "127.0.0.9", std::nullopt, "new", failure);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->devId, *devId);
    EXPECT_EQ(suite.count("select count(*) from DeviceInfo where UserName = 'admin' and "
                          "Password = ?",
                          "new"),
              1);
    EXPECT_EQ(oxa::RemoveDeviceRows(db, "127.0.0.9", failure), devId);
    EXPECT_EQ(suite.count("select count(*) from DeviceInfo"), 0);
    EXPECT_EQ(suite.count("select count(*) from Schedule"), 0);
    EXPECT_FALSE(oxa::RemoveDeviceRows(db, "127.0.0.9", failure));
    EXPECT_EQ(failure.exitCode, oxa::kExitRefused);
}

// Every plan that parses is stored on a new device, and the last entry ListDevices returns must
// give back the same text. Among the refused texts are a range that ends before it starts, missing
// seconds, a one-digit hour, hour 24 and the empty text.
TEST_F(ClientDeviceRows, plans_read_back_in_the_words_they_were_given) {
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"always", true},
        {"none", true},
        {"08:00:00-18:30:00", true},
        {"18:00:00-08:00:00", false},
        {"08:00-18:00", false},
        {"8:00:00-18:00:00", false},
        {"24:00:00-24:00:01", false},
        {"sometimes", false},
        {"", false},
    };
    // The counter moves only for plans that parse, so each stored plan gets an unused IP.
    int ip = 1;
    for (const auto& c : cases) {
        const auto plan = oxa::ParsePlan(c.text);
        ASSERT_EQ(plan.has_value(), c.valid) << c.text;
        if (!plan) continue;
        oxa::DeviceRows rows;
        rows.ip = "127.0.0." + std::to_string(ip++);
        rows.plan = *plan;
        ASSERT_TRUE(oxa::AddDeviceRows(db, rows, failure)) << failure.message;
        const auto devices = oxa::ListDevices(db, failure);
        ASSERT_TRUE(devices);
        EXPECT_EQ(devices->back().plan, c.text);
    }
}

// The database file is deleted first. The add must fail with kExitNoDatabase and must not open the
// path in a way that creates a new file.
TEST_F(ClientDeviceRows, a_missing_database_is_reported_and_never_created) {
    std::filesystem::remove(db);
    oxa::DeviceRows rows;
    rows.ip = "127.0.0.9";
    EXPECT_FALSE(oxa::AddDeviceRows(db, rows, failure));
    EXPECT_EQ(failure.exitCode, oxa::kExitNoDatabase);
    EXPECT_FALSE(std::filesystem::exists(db));
}

}  // namespace
