// The smaller stand-ins: clock, file helpers, autostart, instance lock, sockets.
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/autostart/autostart.h"
#include "platform/clock/clock.h"
#include "platform/fs/fs.h"
#include "platform/instance/instance_lock.h"
#include "platform/net/socket.h"
#include "platform/prompt/prompt.h"
#include "tools/testsupport/loopback.h"
#include "tools/testsupport/temp_dir.h"
#include "tools/testsupport/wait.h"

namespace {

using namespace std::chrono_literals;

// Starting at 59.500 seconds in the last minute of a year, 600 ms more gives 1100 ms, which
// carries into every field up to the year and leaves 100 ms; the weekday moves from 4 to 5.
TEST(Clock, manual_clock_crosses_midnight_and_new_year) {
    platform::ManualClock clock({2015, 12, 31, 23, 59, 59, 500, 4});
    clock.advance(600ms);
    const auto t = clock.now();
    EXPECT_EQ(t.year, 2016);
    EXPECT_EQ(t.month, 1);
    EXPECT_EQ(t.day, 1);
    EXPECT_EQ(t.hour, 0);
    EXPECT_EQ(t.second, 0);
    EXPECT_EQ(t.millisecond, 100);
    EXPECT_EQ(t.weekday, 5);  // 1 January 2016 was a Friday
    // A day added to the 28th of a leap year's February gives the 29th, and the weekday goes from
    // 0 to 1.
    platform::ManualClock leap({2016, 2, 28, 12, 0, 0, 0, 0});
    leap.advance(24h);
    EXPECT_EQ(leap.now().day, 29);
    EXPECT_EQ(leap.now().weekday, 1);
}

TEST(Clock, step_per_read_shows_how_often_the_clock_was_read) {
    // Each read returns the current time and then steps the clock a second, so the first read
    // shows 0 and the second shows 1; reads() counts both. setClock(nullptr) at the end uninstalls
    // the clock.
    auto clock = std::make_shared<platform::ManualClock>(platform::LocalTime{2020, 1, 1, 8, 0, 0});
    clock->setStepPerRead(1s);
    platform::setClock(clock);
    EXPECT_EQ(platform::localNow().second, 0);
    EXPECT_EQ(platform::localNow().second, 1);
    EXPECT_EQ(clock->reads(), 2);
    platform::setClock(nullptr);
}

TEST(Clock, waits_scale_with_the_time_scale) {
    // scaled multiplies by the scale: 15000 ms × 0.01 = 150 ms, while 10 ms × 0.01 = 0.1 ms is
    // raised to 1 ms. The scale goes back to 1 for the tests that follow.
    platform::setTimeScale(0.01);
    EXPECT_EQ(platform::scaled(15000ms), 150ms);
    EXPECT_EQ(platform::scaled(10ms), 1ms);  // never zero
    platform::setTimeScale(1);
    EXPECT_EQ(platform::scaled(3000ms), 3000ms);
}

TEST(Fs, atomic_write_keeps_permissions_and_replaces_whole) {
    testsupport::TempDir dir;
    const std::string f = dir.str() + "/x.bin";
    // The mode given on the first write holds, and the second write names none yet the file stays
    // 0600. All three bytes come back even with a NUL in the middle, so the length, not a
    // terminator, bounds the content.
    ASSERT_TRUE(platform::writeFileAtomic(f, "first", 0600));
    struct stat st {};
    ::stat(f.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(platform::writeFileAtomic(f, std::string("a\0b", 3)));
    ::stat(f.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(platform::readFile(f), std::string("a\0b", 3));
    // A missing parent folder makes the write return false, and readFile of a folder gives no
    // value.
    EXPECT_FALSE(platform::writeFileAtomic(dir.str() + "/no/such/dir/f", "x"));
    EXPECT_FALSE(platform::readFile(dir.str()).has_value());  // a folder is not a file
}

// A symlink at the path lends nothing: the new file takes the mode asked for and replaces the
// link, and the file it pointed to keeps its bytes and rights. A file whose mode must hold takes
// it over the mode of the file it replaces.
TEST(Fs, atomic_write_replaces_a_symlink_and_never_takes_its_targets_mode) {
    testsupport::TempDir dir;
    const std::string target = dir.str() + "/open.txt";
    const std::string f = dir.str() + "/x.bin";
    ASSERT_TRUE(platform::writeFileAtomic(target, "theirs", 0666));
    ASSERT_EQ(::symlink(target.c_str(), f.c_str()), 0);
    ASSERT_TRUE(platform::writeFileAtomic(f, "ours", 0600));
    struct stat st {};
    // lstat does not follow links, so a regular file here shows that the link itself was replaced.
    ASSERT_EQ(::lstat(f.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(platform::readFile(f), "ours");
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    EXPECT_EQ(platform::readFile(target), "theirs");

    ASSERT_TRUE(platform::writeFileAtomic(target, "ours", 0600, platform::ExistingMode::replaced));
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(Fs, sees_a_recording_lock_held_elsewhere) {
    testsupport::TempDir dir;
    const std::string f = dir.str() + "/rec.avi";
    std::ofstream(f) << "data";
    EXPECT_FALSE(platform::isFileLocked(f));
    // The lock is taken with flock on a second descriptor; isFileLocked sees it, and closing that
    // descriptor releases it.
    const int fd = ::open(f.c_str(), O_RDWR);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    EXPECT_TRUE(platform::isFileLocked(f));
    ::close(fd);
    EXPECT_FALSE(platform::isFileLocked(f));
    EXPECT_TRUE(platform::freeBytes(dir.str()).value_or(0) > 0);
    EXPECT_FALSE(platform::freeBytes(dir.str() + "/missing").has_value());
}

TEST(Fs, capacity_holds_the_free_space_and_a_failed_query_gives_none) {
    testsupport::TempDir dir;
    const auto free = platform::freeBytes(dir.str());
    ASSERT_TRUE(free.has_value());
    // The size of the file system holding the folder can be no less than its free space.
    EXPECT_GE(platform::capacityBytes(dir.str()).value_or(0), *free);
    EXPECT_FALSE(platform::capacityBytes(dir.str() + "/missing").has_value());
}

TEST(Fs, unique_fd_closes_what_it_owns_once_and_hands_it_over_on_move) {
    const int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    {
        platform::UniqueFd first(raw);
        // After the move the first owner is empty and the descriptor is still open; leaving the
        // block closes it through the second owner.
        platform::UniqueFd second(std::move(first));
        EXPECT_FALSE(first);
        EXPECT_EQ(second.get(), raw);
        EXPECT_NE(::fcntl(raw, F_GETFD), -1) << "a move closes nothing";
    }
    EXPECT_EQ(::fcntl(raw, F_GETFD), -1) << "the last owner closes it";

    const int kept = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(kept, 0);
    // release hands the descriptor back, so the temporary's destructor leaves it open and the test
    // closes it itself.
    platform::UniqueFd(kept).release();
    EXPECT_NE(::fcntl(kept, F_GETFD), -1) << "a released descriptor stays open";
    ::close(kept);
}

TEST(Autostart, entry_quotes_exec_and_is_removed_again) {
    testsupport::TempDir dir;
    const char* old = std::getenv("XDG_CONFIG_HOME");
    const std::string saved = old ? old : "";
    ::setenv("XDG_CONFIG_HOME", dir.str().c_str(), 1);
    ASSERT_TRUE(platform::setAutostart("Tessly", "/opt/my suite/VELMO/Tessly$1%"));
    const auto entry = dir.path() / "autostart/Tessly.desktop";
    EXPECT_EQ(platform::autostartEntryPath("Tessly"), entry);
    const auto text = platform::readFile(entry.string()).value_or("");
    // In the file the path is quoted because of its space, the $ is preceded by two backslashes
    // and the % is doubled, which is how the desktop entry format escapes them in an Exec value.
    EXPECT_NE(text.find("Exec=\"/opt/my suite/VELMO/Tessly\\\\$1%%\"\n"), std::string::npos)
        << text;
    EXPECT_TRUE(platform::removeAutostart("Tessly"));
    EXPECT_FALSE(std::filesystem::exists(entry));
    // Removing an entry that is already gone still reports success.
    EXPECT_TRUE(platform::removeAutostart("Tessly"));
    if (old)
        ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");
}

TEST(InstanceLock, second_holder_is_refused_until_the_first_goes) {
    testsupport::TempDir dir;
    const std::string f = dir.str() + "/Tessly.lock";
    // The first lock lives on the heap so that reset() can end it mid-test; a second lock on the
    // same file is refused until then.
    auto first = std::make_unique<platform::InstanceLock>(f);
    EXPECT_TRUE(first->acquired());
    EXPECT_FALSE(platform::InstanceLock(f).acquired());
    first.reset();
    EXPECT_TRUE(platform::InstanceLock(f).acquired());
}

TEST(Socket, dotted_ipv4_table) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"127.0.0.1", true}, {"255.255.255.255", true}, {"0.0.0.0", true}, {"256.1.1.1", false},
        {"1.2.3", false},    {"1.2.3.4.5", false},      {"1..2.3", false}, {"a.b.c.d", false},
        {"1.2.3.4 ", false}, {"0001.2.3.4", false},     {"", false},       {"1.2.3.-4", false},
        {"../../etc", false}};
    // Only four dot-separated decimal parts from 0 to 255 pass. A part too large, a missing or
    // extra part, an empty part, letters, a trailing space, a zero-padded part, a sign and an
    // empty string all fail.
    for (const auto& c : cases) EXPECT_EQ(platform::isDottedIpv4(c.text), c.ok) << c.text;
}

TEST(Socket, asking_again_gets_through_a_full_queue_and_a_refusal_ends_it_at_once) {
    const std::string address = testsupport::privateLoopback();
    // Port 0 lets the system choose a free port, which localPort reads back.
    auto listener = platform::listenTcp(address, 0, 0);
    ASSERT_TRUE(listener);
    const auto port = platform::localPort(listener.get());
    // Connections nobody takes, until the kernel drops the next request.
    std::vector<platform::UniqueFd> queued;
    // Each connect waits up to 200 ms, and the first that fails ends the loop; the assertion fails
    // the test once 16 connections are queued.
    for (;;) {
        auto fd = platform::connectTcp(address, port, 200ms);
        if (!fd) break;
        queued.push_back(std::move(fd));
        ASSERT_LT(queued.size(), 16u);
    }
    auto asked = std::async(std::launch::async,
                            [&] { return platform::connectTcpAgain(address, port, 600s, 50ms); });
    // A place comes free.
    platform::UniqueFd taken(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(taken);
    EXPECT_TRUE(
        testsupport::eventually([&] { return asked.wait_for(0s) == std::future_status::ready; }));
    EXPECT_TRUE(asked.get());

    // Nobody listens: the request is refused, and the long time is not waited out.
    listener.reset();
    queued.clear();
    auto refused = std::async(std::launch::async,
                              [&] { return platform::connectTcpAgain(address, port, 600s, 50ms); });
    EXPECT_TRUE(
        testsupport::eventually([&] { return refused.wait_for(0s) == std::future_status::ready; }));
    EXPECT_FALSE(refused.get());
}

TEST(Socket, exact_receive_across_split_writes_and_closed_peer) {
    auto listener = platform::listenTcp("127.0.0.1", 0);
    ASSERT_TRUE(listener);
    const auto port = platform::localPort(listener.get());
    auto client = platform::connectTcp("127.0.0.1", port, 2s);
    ASSERT_TRUE(client);
    platform::UniqueFd server(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(server);
    std::thread writer([&] {
        // The two writes are 20 ms apart, so recvExact may have to join two reads to reach 5
        // bytes; closing the client afterwards lets the second receive see the peer gone.
        platform::sendAll(client.get(), "abc", 3, 2s);
        std::this_thread::sleep_for(20ms);
        platform::sendAll(client.get(), "de", 2, 2s);
        client.reset();
    });
    // Eight zeroed bytes keep the five received bytes NUL-terminated for EXPECT_STREQ.
    char buf[8] = {};
    std::size_t got = 0;
    EXPECT_TRUE(
        platform::recvExact(server.get(), buf, 5, std::chrono::steady_clock::now() + 10s, &got));
    EXPECT_STREQ(buf, "abcde");
    writer.join();
    EXPECT_FALSE(
        platform::recvExact(server.get(), buf, 1, std::chrono::steady_clock::now() + 10s, &got));
    // On the closed connection nothing arrives, so the one-byte receive fails with got at 0.
    EXPECT_EQ(got, 0u);
    // Sending to a closed peer fails instead of raising SIGPIPE.
    EXPECT_FALSE(platform::sendAll(server.get(), std::string(1 << 20, 'x').data(), 1 << 20, 2s) &&
                 platform::sendAll(server.get(), "x", 1, 2s));
}

TEST(Prompt, scripted_answers_and_headless_default) {
    std::vector<std::string> logged;
    platform::setPromptLogSink([&](const std::string& line) { logged.push_back(line); });
    // With no prompt installed, no box is shown: one line is logged and the Esc answer is
    // returned.
    EXPECT_EQ(platform::messageBox(L"No data!", L"Tessly", platform::PromptButtons::yesNo,
                                   platform::PromptAnswer::no),
              platform::PromptAnswer::no);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0], "message box [Tessly]: No data! (answered No, as Esc would)");
    auto scripted = std::make_shared<platform::ScriptedPrompt>();
    scripted->push(platform::PromptAnswer::yes);
    // A ScriptedPrompt answers from its queue and records each box's text; the second box, with
    // the queue used up, still returns OK.
    platform::setPrompt(scripted);
    EXPECT_EQ(platform::messageBox(L"a", L"c", platform::PromptButtons::yesNo,
                                   platform::PromptAnswer::no),
              platform::PromptAnswer::yes);
    EXPECT_EQ(platform::messageBox(L"b", L"c"), platform::PromptAnswer::ok);
    EXPECT_EQ(scripted->texts(), (std::vector<std::wstring>{L"a", L"b"}));
    platform::setPrompt(nullptr);
    platform::setPromptLogSink(nullptr);
}

TEST(Prompt, headless_boxes_are_answered_as_esc_and_named_by_their_text_number) {
    struct Case {
        platform::PromptButtons buttons;
        platform::PromptAnswer defaultAnswer;
        platform::PromptAnswer escape;
        const char* line;
    };
    const Case cases[] = {
        {platform::PromptButtons::ok, platform::PromptAnswer::ok, platform::PromptAnswer::ok,
         "message box [Tessly] text 130: Please add equipment (answered OK, as Esc would)"},
        {platform::PromptButtons::okCancel, platform::PromptAnswer::ok,
         platform::PromptAnswer::cancel,
         "message box [Tessly] text 130: Please add equipment (answered Cancel, as Esc would)"},
        {platform::PromptButtons::yesNo, platform::PromptAnswer::yes, platform::PromptAnswer::no,
         "message box [Tessly] text 130: Please add equipment (answered No, as Esc would)"},
    };
    std::vector<std::string> logged;
    platform::setPromptLogSink([&](const std::string& line) { logged.push_back(line); });
    // The numbering maps one text to 130 and every other text to -1; a numbered box adds "text
    // 130" to its log line, and -1 leaves it out.
    platform::setPromptTextNumbering(
        [](const std::wstring& text) { return text == L"Please add equipment" ? 130 : -1; });
    for (const Case& c : cases) {
        logged.clear();
        // Each box returns its Esc answer, not the default passed in: Cancel for OK/Cancel, and No
        // for Yes/No even when Yes is the default.
        EXPECT_EQ(
            platform::messageBox(L"Please add equipment", L"Tessly", c.buttons, c.defaultAnswer),
            c.escape);
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0], c.line);
    }
    logged.clear();
    platform::messageBox(L"no such text", L"Tessly");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0], "message box [Tessly]: no such text (answered OK, as Esc would)");
    platform::setPromptTextNumbering(nullptr);
    platform::setPromptLogSink(nullptr);
}

}  // namespace
