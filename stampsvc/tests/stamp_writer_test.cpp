/*
 * Calls WriteFileMD5, QueueRequest and DrainQueue in this process against a temporary suite, and
 * checks ParseRequest, RecvRequest and the service log on their own. The fixture points the
 * platform at the suite folder and scales time to a thousandth, so the 250 ms settle time costs
 * 0.25 ms. It also sets g_strIniPath to the suite's settings file. TearDown resets the folder and
 * the scale and empties the global queue, which every test in the process shares. Tests compare
 * whole files, so a stamp may change only the kStampSize bytes at kStampOffset.
 */
#include "stampsvc/stamp_writer.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/md5.h"
#include "platform/clock/clock.h"
#include "platform/net/socket.h"
#include "platform/paths/paths.h"
#include "stampsvc/service_log.h"
#include "stampsvc/settings.h"
#include "stampsvc/stamp_request.h"
#include "stampsvc/stamp_worker.h"
#include "stampsvc/tests/temp_suite.h"
#include "tools/testsupport/recording_file.h"

namespace {

using namespace stamptest;
using namespace std::chrono_literals;

// The stamp of a header-only file, which has no bytes after the header to hash.
constexpr char kEmptyDigest[] = "d41d8cd98f00b204e9800998ecf8427e";
constexpr double kFastTime = 0.001;

class StampWriter : public ::testing::Test {
protected:
    void SetUp() override {
        platform::setSuiteDir(suite_.suite());
        platform::setTimeScale(kFastTime);
        g_strIniPath = suite_.settings().string();
    }
    void TearDown() override {
        platform::setSuiteDir({});
        platform::setTimeScale(1);
        std::lock_guard lock(g_csQueue);
        g_vecRequest.clear();
    }

    // Passes the native absolute form of the path.
    static int stamp(const fs::path& path) { return WriteFileMD5(path.c_str()); }

    TempSuite suite_;
};

// MD5 of every byte from kStampedFrom to the end, which is what the service stamps. bytes must
// hold at least kStampedFrom bytes, or the size difference wraps around.
std::string digestAfterHeader(const std::string& bytes) {
    CMD5 md5;
    md5.Update(reinterpret_cast<const unsigned char*>(bytes.data()) + kStampedFrom,
               static_cast<std::uint32_t>(bytes.size() - kStampedFrom));
    return md5.Finalize().HexDigest();
}

TEST_F(StampWriter, stamps_a_header_only_recording_with_the_empty_message_digest) {
    const fs::path file = suite_.dayFolder() / "header.avi";
    const std::string bytes = recordingBytes(kStampedFrom);
    writeFile(file, bytes);

    EXPECT_EQ(stamp(file), kStampWritten);

    std::string expected = bytes;
    // Only the stamp bytes may differ from the file as written.
    expected.replace(kStampOffset, kStampSize, kEmptyDigest);
    EXPECT_EQ(readFile(file), expected);
}

TEST_F(StampWriter, stamps_the_digest_of_every_byte_after_the_header_and_nothing_else) {
    const fs::path file = suite_.dayFolder() / "long.avi";
    // Three whole chunks and a partial one.
    const std::string bytes = recordingBytes(kStampedFrom + 3 * kHashChunkSize + 1001);
    writeFile(file, bytes);

    EXPECT_EQ(stamp(file), kStampWritten);

    std::string expected = bytes;
    expected.replace(kStampOffset, kStampSize, digestAfterHeader(bytes));
    EXPECT_EQ(readFile(file), expected);
}

TEST_F(StampWriter, takes_windows_form_paths_through_the_drive_map) {
    const fs::path file = suite_.dayFolder() / "windows.avi";
    writeFile(file, recordingBytes(5000));

    // The same file, named through the Windows form of its day folder.
    EXPECT_EQ(WriteFileMD5((std::string(kDayFolderWindows) + "windows.avi").c_str()),
              kStampWritten);
    // A zero first byte would mean no stamp was written.
    EXPECT_NE(stampOf(file)[0], '\0');
}

struct LeftCase {
    const char* name;
    // Lays out what the request names; returns the path to request.
    std::function<std::string(const TempSuite&)> setUp;
};

TEST_F(StampWriter, leaves_everything_it_must_not_stamp_unchanged) {
    const std::string recording = recordingBytes(10000);
    std::string stamped = recording;
    // One non-zero byte in the stamp area is enough for the file to count as stamped.
    stamped[kStampOffset] = 'x';

    const LeftCase cases[] = {
        {"already stamped",
         [&](const TempSuite& s) {
             writeFile(s.dayFolder() / "stamped.avi", stamped);
             return (s.dayFolder() / "stamped.avi").string();
         }},
        {"shorter than the header",
         [&](const TempSuite& s) {
             // One byte short of the header area.
             writeFile(s.dayFolder() / "short.avi", recording.substr(0, kStampedFrom - 1));
             return (s.dayFolder() / "short.avi").string();
         }},
        {"missing", [](const TempSuite& s) { return (s.dayFolder() / "missing.avi").string(); }},
        {"outside the recording folders",
         [&](const TempSuite& s) {
             writeFile(s.elsewhere() / "outside.avi", recording);
             return (s.elsewhere() / "outside.avi").string();
         }},
        {"a link to a recording",
         [&](const TempSuite& s) {
             writeFile(s.dayFolder() / "target.avi", recording);
             // The link points at a real recording in the day folder, yet the request is refused
             // because the name itself is a link.
             fs::create_symlink(s.dayFolder() / "target.avi", s.dayFolder() / "link.avi");
             return (s.dayFolder() / "link.avi").string();
         }},
        {"through a folder link leading outside",
         [&](const TempSuite& s) {
             writeFile(s.elsewhere() / "escaped.avi", recording);
             // The path runs through a folder link inside the day folder, but the file it reaches
             // is outside every recording root.
             fs::create_directory_symlink(s.elsewhere(), s.dayFolder() / "escape");
             return (s.dayFolder() / "escape" / "escaped.avi").string();
         }},
        {"a hard link to a file outside the recording folders",
         [&](const TempSuite& s) {
             writeFile(s.elsewhere() / "linked.avi", recording);
             // The name lies in the day folder, but the file is the same one that is named outside
             // the roots.
             fs::create_hard_link(s.elsewhere() / "linked.avi", s.dayFolder() / "hard.avi");
             return (s.dayFolder() / "hard.avi").string();
         }},
        {"not a recording: no AVI header",
         [&](const TempSuite& s) {
             // No AVI header at all, with zeros where a stamp would go.
             std::string plain(10000, 'p');
             plain.replace(kStampOffset, kStampSize, std::string(kStampSize, '\0'));
             writeFile(s.dayFolder() / "plain.avi", plain);
             return (s.dayFolder() / "plain.avi").string();
         }},
        {"not a recording: the stamp area outside JUNK padding",
         [&](const TempSuite& s) {
             std::string moved = recording;
             std::memcpy(moved.data() + 164, "LIST", 4);
             writeFile(s.dayFolder() / "moved.avi", moved);
             return (s.dayFolder() / "moved.avi").string();
         }},
        {"a channel folder others may write",
         [&](const TempSuite& s) {
             const fs::path channel = s.dayFolder().parent_path() / "IP_10.0.0.6-CH_00";
             fs::create_directories(channel);
             // Group write permission on the channel folder is enough to refuse it.
             fs::permissions(channel, fs::perms::group_write, fs::perm_options::add);
             writeFile(channel / "shared.avi", recording);
             return (channel / "shared.avi").string();
         }},
        {"a sticky channel folder open to all",
         [&](const TempSuite& s) {
             const fs::path channel = s.dayFolder().parent_path() / "IP_10.0.0.7-CH_00";
             fs::create_directories(channel);
             // Permissions 1777: anyone may create files there, sticky bit or not.
             fs::permissions(channel, fs::perms::all | fs::perms::sticky_bit);
             writeFile(channel / "sticky.avi", recording);
             return (channel / "sticky.avi").string();
         }},
        {"a channel folder of another user",
         [&](const TempSuite& s) {
             const fs::path channel = s.dayFolder().parent_path() / "IP_10.0.0.8-CH_00";
             fs::create_directories(channel);
             // Only the superuser can give a folder away; for anybody else the case names a
             // missing file.
             if (::chown(channel.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)) != 0)
                 return (channel / "missing.avi").string();
             writeFile(channel / "foreign.avi", recording);
             return (channel / "foreign.avi").string();
         }},
        {"a day folder others may write",
         [&](const TempSuite& s) {
             // A second day folder beside the suite's, writable by others, holding a channel
             // folder that is not.
             const fs::path day = s.driveD() / "RecordFiles" / "20150201";
             fs::create_directories(day / "IP_10.0.0.5-CH_00");
             fs::permissions(day, fs::perms::others_write, fs::perm_options::add);
             writeFile(day / "IP_10.0.0.5-CH_00" / "open.avi", recording);
             return (day / "IP_10.0.0.5-CH_00" / "open.avi").string();
         }},
        {"a fifo",
         [](const TempSuite& s) {
             ::mkfifo((s.dayFolder() / "pipe.avi").c_str(), 0600);
             return (s.dayFolder() / "pipe.avi").string();
         }},
        {"a folder", [](const TempSuite& s) { return s.dayFolder().string(); }},
        {"relative", [](const TempSuite&) { return std::string(kDayFolder) + "/x.avi"; }},
        {"on a drive that is not mapped",
         [](const TempSuite&) { return std::string("E:\\RecordFiles\\x.avi"); }},
        {"invalid text", [](const TempSuite&) { return std::string("D:\\RecordFiles\\\xff.avi"); }},
    };
    // All cases run in the same suite one after another. Each snapshot therefore includes files
    // left by earlier cases, and those must stay unchanged too.
    for (const LeftCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.setUp(suite_);
        std::map<fs::path, std::string> before;
        // Every regular file under the suite root, not only the file named by the case.
        for (const auto& entry : fs::recursive_directory_iterator(suite_.root())) {
            if (entry.is_regular_file()) before[entry.path()] = readFile(entry.path());
        }

        // None of these files is held by a recorder, so each result must be kStampLeft, never
        // kStampBusy.
        EXPECT_EQ(WriteFileMD5(path.c_str()), kStampLeft);

        for (const auto& [file, bytes] : before) EXPECT_EQ(readFile(file), bytes) << file;
    }
    // The FIFO is still there, unreplaced.
    EXPECT_TRUE(fs::is_fifo(suite_.dayFolder() / "pipe.avi"));
}

TEST_F(StampWriter, stamps_a_recording_cut_by_a_crash_past_its_index_entries) {
    const fs::path file = suite_.dayFolder() / "cut.avi";
    // A file shaped by withCrashIndex with 3 must still be stamped with the digest of every byte
    // after the header.
    const std::string bytes = testsupport::withCrashIndex(recordingBytes(kStampedFrom + 7000), 3);
    writeFile(file, bytes);

    EXPECT_EQ(stamp(file), kStampWritten);

    std::string expected = bytes;
    expected.replace(kStampOffset, kStampSize, digestAfterHeader(bytes));
    EXPECT_EQ(readFile(file), expected);
}

// Every line of the service also goes to its log file, which never holds much more than twice
// its bound.
TEST_F(StampWriter, refusals_go_to_the_service_log_which_turns_over_at_its_bound) {
    // The log lives in the suite's program folder. The Unset guard below clears it on every way
    // out of this test.
    const fs::path log = ServiceLogPath(suite_.programDir());
    SetServiceLog(log);
    struct Unset {
        ~Unset() { SetServiceLog({}); }
    } unset;
    const fs::path file = suite_.dayFolder() / "plain.avi";
    writeFile(file, std::string(4096, '\0'));

    EXPECT_EQ(stamp(file), kStampLeft);
    // The refusal line names the full path and the reason.
    EXPECT_NE(readFile(log).find(file.string() + " not stamped: not a recording"),
              std::string::npos)
        << readFile(log);

    // Standard error holds thousands of lines meanwhile.
    const int savedErr = ::dup(STDERR_FILENO);
    // Standard error goes to /dev/null while the filler is written, and is restored afterwards.
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(devNull, STDERR_FILENO);
    const std::string filler(500, 'f');
    // Lines of 500 bytes until three times the bound has been written, enough for the log to turn
    // over at least once.
    for (std::size_t written = 0; written < 3 * kServiceLogMaxBytes; written += filler.size())
        ServiceLine("%s", filler.c_str());
    ServiceLine("the last line");
    ::dup2(savedErr, STDERR_FILENO);
    ::close(savedErr);
    ::close(devNull);

    // After turning over, both the current file and the rotated one stay within the bound, and the
    // newest line is in the current file.
    EXPECT_LE(fs::file_size(log), kServiceLogMaxBytes);
    EXPECT_LE(fs::file_size(log.string() + kServiceLogRotatedSuffix), kServiceLogMaxBytes);
    EXPECT_NE(readFile(log).find("the last line"), std::string::npos);
}

TEST_F(StampWriter, never_stamps_an_outside_file_swapped_in_and_out_of_a_recording_name) {
    constexpr int kRequests = 3000;
    const std::string bytes = recordingBytes(kStampedFrom + 4096);
    const fs::path outside = suite_.elsewhere() / "outside.avi";
    writeFile(outside, bytes);
    const fs::path name = suite_.dayFolder() / "swapped.avi";
    const fs::path linkTmp = suite_.dayFolder() / "link.tmp";
    const fs::path fileTmp = suite_.dayFolder() / "file.tmp";
    // The name starts as a genuine recording inside the day folder.
    writeFile(name, bytes);

    // A hard link of the outside file renamed over the recording's name, then a plain file
    // renamed over it again, as fast as it goes.
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        while (!stop) {
            ::link(outside.c_str(), linkTmp.c_str());
            ::rename(linkTmp.c_str(), name.c_str());
            // An empty file replaces the link, so between swaps the name holds something with no
            // recording header.
            const int fd = ::open(fileTmp.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
            if (fd >= 0) ::close(fd);
            ::rename(fileTmp.c_str(), name.c_str());
        }
    });
    // Every refusal writes a line; thousands of them would drown the test's own output.
    const int savedErr = ::dup(STDERR_FILENO);
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(devNull, STDERR_FILENO);
    int requests = 0;
    // The loop stops early once the outside file has changed. Each refused request returns
    // quickly, so thousands of attempts fit in the run.
    while (requests < kRequests && readFile(outside) == bytes) {
        WriteFileMD5(name.c_str());
        ++requests;
    }
    ::dup2(savedErr, STDERR_FILENO);
    ::close(savedErr);
    ::close(devNull);
    stop = true;
    swapper.join();

    // The hard link shares the outside file's contents, so any stamp written through it would show
    // here.
    EXPECT_EQ(readFile(outside), bytes) << "stamped after " << requests << " requests";
}

TEST_F(StampWriter, stamps_files_in_the_folders_of_the_local_configuration_database) {
    for (const char* column : {"recordfilepath", "backfilepath", "alarmrecordfilepath"}) {
        SCOPED_TRACE(column);
        TempSuite suite;
        platform::setSuiteDir(suite.suite());
        g_strIniPath = suite.settings().string();
        // Names elsewhere() in this column of a fresh suite, with the globals pointed at that
        // suite.
        suite.writeLocalConfig(column, (suite.elsewhere().string() + "/").c_str());
        writeFile(suite.elsewhere() / "local.avi", recordingBytes(4096));

        EXPECT_EQ(stamp(suite.elsewhere() / "local.avi"), kStampWritten);
    }
}

TEST_F(StampWriter, leaves_files_in_the_picture_folder_and_after_a_null_column) {
    for (const char* column : {"picfilepath", "recordfilepath"}) {
        SCOPED_TRACE(column);
        TempSuite suite;
        platform::setSuiteDir(suite.suite());
        g_strIniPath = suite.settings().string();
        // picfilepath names elsewhere(), and recordfilepath is written as null. In both cases
        // elsewhere() must not become a recording root.
        suite.writeLocalConfig(
            column, column == std::string("picfilepath") ? suite.elsewhere().c_str() : nullptr);
        writeFile(suite.elsewhere() / "local.avi", recordingBytes(4096));

        EXPECT_EQ(stamp(suite.elsewhere() / "local.avi"), kStampLeft);
    }
}

TEST_F(StampWriter, stamps_files_in_folders_of_the_settings_file) {
    // An entry under any key of kStampRootsSection in the settings file makes elsewhere() a
    // recording root.
    suite_.setSetting(kStampRootsSection, L"ARCHIVE", suite_.elsewhere().wstring());
    writeFile(suite_.elsewhere() / "archived.avi", recordingBytes(4096));

    EXPECT_EQ(stamp(suite_.elsewhere() / "archived.avi"), kStampWritten);
}

TEST_F(StampWriter, waits_for_a_recording_in_progress_to_be_released) {
    const fs::path file = suite_.dayFolder() / "recording.avi";
    const std::string bytes = recordingBytes(8192);
    writeFile(file, bytes);
    platform::UniqueFd recorder(::open(file.c_str(), O_RDWR | O_CLOEXEC));
    // WriteFileMD5 takes a shared flock without blocking. While this exclusive lock is held that
    // fails with EWOULDBLOCK, giving kStampBusy with the file untouched.
    ASSERT_EQ(::flock(recorder.get(), LOCK_EX), 0);

    EXPECT_EQ(stamp(file), kStampBusy);
    EXPECT_EQ(readFile(file), bytes);

    // Closing the descriptor drops the lock, so the next attempt stamps.
    recorder.reset();
    EXPECT_EQ(stamp(file), kStampWritten);
}

TEST_F(StampWriter, gives_no_digest_when_a_chunk_comes_up_short) {
    const fs::path file = suite_.dayFolder() / "shrunk.avi";
    writeFile(file, recordingBytes(kStampedFrom + kHashChunkSize + 10));
    platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    std::vector<unsigned char> buffer(kHashChunkSize);

    // The length taken when hashing began, before the file shrank.
    const std::int64_t length = static_cast<std::int64_t>(kStampedFrom + 2 * kHashChunkSize);
    // The claimed length is kStampedFrom + 2 * kHashChunkSize, but the file has kStampedFrom +
    // kHashChunkSize + 10 bytes. The second chunk therefore reads only 10 bytes, and no digest
    // comes back.
    EXPECT_EQ(DigestFromHeaderEnd(fd.get(), length, buffer.data()), std::nullopt);
    // length - kHashChunkSize + 10 equals the true size, kStampedFrom + kHashChunkSize + 10, so a
    // digest comes back.
    EXPECT_NE(DigestFromHeaderEnd(fd.get(), length - kHashChunkSize + 10, buffer.data()),
              std::nullopt);
}

MD5_REQUEST requestFor(const fs::path& path) {
    MD5_REQUEST request;
    request.nType = kRequestStamp;
    // Copies at most sizeof(szPath) - 1 bytes, padding with NULs up to that count when the path is
    // shorter.
    std::strncpy(request.szPath, path.c_str(), sizeof(request.szPath) - 1);
    return request;
}

TEST_F(StampWriter, requeues_a_busy_recording_until_the_retry_time_is_over) {
    const fs::path busy = suite_.dayFolder() / "busy.avi";
    const fs::path free = suite_.dayFolder() / "free.avi";
    writeFile(busy, recordingBytes(4096));
    writeFile(free, recordingBytes(4096));
    platform::UniqueFd recorder(::open(busy.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_EQ(::flock(recorder.get(), LOCK_EX), 0);
    // Long enough that the first passes stay within the retry time.
    platform::setTimeScale(0.0001);  // 30 min -> 180 ms

    ASSERT_TRUE(QueueRequest(requestFor(busy)));
    ASSERT_TRUE(QueueRequest(requestFor(free)));
    // One pass: free.avi is stamped, and busy.avi goes back to the end of the queue with its retry
    // time started.
    DrainQueue();
    EXPECT_NE(stampOf(free)[0], '\0');
    {
        std::lock_guard lock(g_csQueue);
        // Only the busy request is left.
        ASSERT_EQ(g_vecRequest.size(), 1u);
        EXPECT_STREQ(g_vecRequest.front().request.szPath, busy.c_str());
    }

    // 180 ms plus a 50 ms margin puts the first failed attempt beyond the retry time.
    std::this_thread::sleep_for(platform::scaled(kBusyRetryTime) + 50ms);
    // This pass finds the retry time over and drops the request without stamping it.
    DrainQueue();
    std::lock_guard lock(g_csQueue);
    EXPECT_TRUE(g_vecRequest.empty());
    EXPECT_EQ(stampOf(busy)[0], '\0');
}

TEST_F(StampWriter, drops_requests_beyond_the_queue_limit) {
    const MD5_REQUEST request = requestFor(suite_.dayFolder() / "x.avi");
    // Exactly kMaxQueuedRequests requests fit, and the next one is refused. TearDown empties the
    // queue again.
    for (std::size_t i = 0; i < kMaxQueuedRequests; ++i) ASSERT_TRUE(QueueRequest(request));
    EXPECT_FALSE(QueueRequest(request));
}

// --- the request record -------------------------------------------------------------------

std::string wireRequest(std::int32_t type, std::string_view path, std::size_t pathBytes) {
    // The type as four little-endian bytes, then a path field of pathBytes bytes. A path longer
    // than pathBytes lengthens the record.
    std::string wire(4 + pathBytes, '\0');
    for (int i = 0; i < 4; ++i)
        wire[i] = static_cast<char>(static_cast<std::uint32_t>(type) >> (8 * i));
    wire.replace(4, path.size(), path);
    return wire;
}

TEST(StampRequest, takes_the_path_up_to_its_nul_and_refuses_other_records) {
    char buffer[kRecvBufferSize] = {};
    std::string wire = wireRequest(1, "D:\\RecordFiles\\a.avi", kRequestPathSize);
    wire[4 + 30] = 'z';  // after the NUL: not part of the path
    std::memcpy(buffer, wire.data(), wire.size());
    const auto request = ParseRequest(buffer);
    ASSERT_TRUE(request);
    EXPECT_STREQ(request->szPath, "D:\\RecordFiles\\a.avi");
    // The path is 20 characters, so the record's z at field index 30 lay past its NUL. The parsed
    // path reads zero there.
    EXPECT_EQ(request->szPath[30], '\0');

    // Refused records: type 2, type 0, and a path filling the whole field with no NUL.
    const std::string refused[] = {
        wireRequest(2, "D:\\RecordFiles\\a.avi", kRequestPathSize),
        wireRequest(0, "D:\\RecordFiles\\a.avi", kRequestPathSize),
        wireRequest(1, std::string(kRequestPathSize, 'a'), kRequestPathSize),
    };
    for (const std::string& bad : refused) {
        std::memcpy(buffer, bad.data(), bad.size());
        EXPECT_FALSE(ParseRequest(buffer));
    }
}

TEST(StampRequest, receives_at_most_one_record_and_counts_a_short_one) {
    // Each case gets 10 s from the moment its deadline is taken.
    const auto deadline = [] { return std::chrono::steady_clock::now() + 10s; };
    // Bytes sent and the count RecvRequest must give. One byte short gives that short count, an
    // exact record gives kRequestSize, 40 extra bytes still give only kRequestSize, and nothing
    // gives 0.
    const struct {
        std::size_t sent;
        int received;
    } cases[] = {{kRequestSize - 1, static_cast<int>(kRequestSize) - 1},
                 {kRequestSize, static_cast<int>(kRequestSize)},
                 {kRequestSize + 40, static_cast<int>(kRequestSize)},
                 {0, 0}};
    for (const auto& c : cases) {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        platform::UniqueFd service(pair[0]);
        {
            // The sender is closed at the end of this block, so the service side sees end of
            // stream right after the bytes.
            platform::UniqueFd sender(pair[1]);
            const std::string bytes(c.sent, 'r');
            ASSERT_TRUE(platform::sendAll(sender.get(), bytes.data(), bytes.size(), 5s));
        }
        char buffer[kRecvBufferSize] = {};
        EXPECT_EQ(RecvRequest(service.get(), buffer, deadline()), c.received) << c.sent;
    }
}

TEST(StampRequest, gives_up_on_a_sender_that_stops_part_way) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    platform::UniqueFd service(pair[0]);
    // The sender stays open, so no end of stream arrives after the four bytes.
    platform::UniqueFd sender(pair[1]);
    ASSERT_TRUE(platform::sendAll(sender.get(), "part", 4, 5s));

    char buffer[kRecvBufferSize] = {};
    // Part of a record followed by silence: at the 50 ms deadline RecvRequest gives -1, not the
    // partial count.
    EXPECT_EQ(RecvRequest(service.get(), buffer, std::chrono::steady_clock::now() + 50ms), -1);
}

}  // namespace
