// The service as a process: a suite folder of its own, a loopback sender, and a watched program
// named by the test (a copy of sleep).
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vlc/vlc.h>

#include "common/text.h"
#include "platform/ini/ini_file.h"
#include "platform/net/socket.h"
#include "stampsvc/settings.h"
#include "stampsvc/stamp_request.h"
#include "stampsvc/stamp_writer.h"
#include "stampsvc/tests/temp_suite.h"
#include "tools/testsupport/stamped.h"
#include "tools/testsupport/wait.h"

// Read by environment(), which copies the test process's own variables into the environment the
// service is started with.
extern char** environ;

namespace {

using namespace stamptest;
using namespace std::chrono_literals;

// The stamp of a header-only recording: no bytes follow the header, so this is the digest of an
// empty message.
constexpr char kEmptyDigest[] = "d41d8cd98f00b204e9800998ecf8427e";
// Fast enough for quick passes, slow enough that a loaded machine still delivers a request
// within the scaled request time-out (1.2 s).
constexpr char kTimeScale[] = "0.2";
// The limit for every eventually() wait and every wait for the service to exit. Under the slow
// time scale the service still finishes each step well within it.
constexpr auto kEventually = 60s;

using testsupport::eventually;
using testsupport::stamped;

// A child process that is killed and reaped when the test ends.
class Child {
public:
    Child() = default;
    // Starts argv[0] by its path, since posix_spawn does no PATH search. Standard input comes from
    // /dev/null, and standard output and error go to the given files, truncated first. The
    // environment is exactly env, so an empty list starts the child with no variables at all. On a
    // failed spawn pid_ stays -1 and running() is false.
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
          const fs::path& output = "/dev/null", const fs::path& errors = "/dev/null") {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        // Both argument arrays must end with a null pointer for posix_spawn.
        args.push_back(nullptr);
        std::vector<char*> envp;
        for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    // The object moved from keeps -1, so its destructor kills nothing. Move assignment first kills
    // and reaps whatever this object held.
    Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
    Child& operator=(Child&& o) noexcept {
        stop();
        pid_ = std::exchange(o.pid_, -1);
        return *this;
    }
    ~Child() { stop(); }

    bool running() const { return pid_ > 0; }

    // The exit status once the process ended within the time; none while it runs.
    std::optional<int> waitExit(std::chrono::milliseconds limit) {
        std::optional<int> result;
        eventually(
            [&] {
                int status = 0;
                // With WNOHANG this returns at once while the child runs. When pid_ is not
                // positive there is nothing to wait for, and result stays empty.
                if (pid_ <= 0 || ::waitpid(pid_, &status, WNOHANG) != pid_) return false;
                // Cleared so that stop() later neither signals a reaped pid nor waits for it a
                // second time.
                pid_ = -1;
                // The exit code, or 128 plus the signal number for a child ended by a signal, as
                // shells report it. A SIGKILL gives 137.
                result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return true;
            },
            limit);
        return result;
    }

    // SIGKILL cannot be caught, so the blocking waitpid that follows returns promptly and reaps
    // the child, leaving no zombie.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// A loopback address of this test process's own, so tests running side by side each have the
// fixed stamp port to themselves. Never 127.0.0.1.
std::string loopbackAddress(int attempt) {
    // Worked example: pid 1000 at attempt 0 gives v = 7000. The octets are then 1 + 0 % 254 = 1,
    // (7000 >> 8) & 0xff = 27, and 1 + 88 % 254 = 89, giving 127.1.27.89. The second octet is at
    // least 1, which keeps out 127.0.0.1. The last octet is 1 to 254. Unsigned arithmetic wraps
    // for large pids, and each attempt moves v by 7919.
    const unsigned v =
        static_cast<unsigned>(::getpid()) * 7u + static_cast<unsigned>(attempt) * 7919u;
    return "127." + std::to_string(1 + (v >> 16) % 254) + "." + std::to_string((v >> 8) & 0xff) +
           "." + std::to_string(1 + (v & 0xff) % 254);
}

// Builds one request record as the service reads it. The type comes first as four little-endian
// bytes. The path follows from offset 4, cut at kRequestPathSize bytes, with zero bytes after it.
// A path of kRequestPathSize bytes or more fills the field with no terminating NUL.
std::string wireRequest(std::int32_t type, std::string_view path) {
    std::string wire(kRequestSize, '\0');
    // Byte i holds bits 8i to 8i+7, so type 1 goes out as 01 00 00 00.
    for (int i = 0; i < 4; ++i) {
        wire[i] = static_cast<char>(static_cast<std::uint32_t>(type) >> (8 * i));
    }
    wire.replace(4, std::min(path.size(), kRequestPathSize), path.substr(0, kRequestPathSize));
    return wire;
}

class StampService : public ::testing::Test {
protected:
    void SetUp() override {
        // The pid in the name keeps test processes running side by side from seeing each other's
        // client.
        watchedName_ = "OXA_" + std::to_string(::getpid());
        // The suite's own client, in its folder of the suite.
        watchedProgram_ = suite_.suite() / kWatchFolder / watchedName_;
        fs::create_directories(watchedProgram_.parent_path());
        fs::copy_file("/bin/sleep", watchedProgram_);
        // The service watches for a running program of exactly this name in the suite's watch
        // folder.
        suite_.setSetting(kWatchSection, kWatchNameKey, *Utf8ToWide(watchedName_));
        // Runs for 600 seconds, which outlasts every wait. The fixture kills it when the test
        // ends, and tests kill it earlier to make the service exit.
        watched_ = Child({watchedProgram_.string(), "600"}, {});
        ASSERT_TRUE(watched_.running());

        program_ = suite_.programDir() / "Sumrook";
        // A copy, not a link: the service finds its settings beside its own executable.
        std::error_code ec;
        // A hard link is tried first, and a copy is made when that fails, for instance across file
        // systems.
        fs::create_hard_link(SUMROOK_PROGRAM, program_, ec);
        if (ec) fs::copy_file(SUMROOK_PROGRAM, program_);
    }

    void TearDown() override {
        // Stopped before its output files are read, so nothing more is written to them while they
        // are printed.
        service_.stop();
        if (HasFailure()) {
            std::fprintf(stderr, "--- service output:\n%s\n--- service errors:\n%s\n",
                         readFile(output()).c_str(), readFile(errors()).c_str());
        }
    }

    fs::path output() const { return suite_.root() / "service.out"; }
    fs::path errors() const { return suite_.root() / "service.err"; }

    // Any inherited VELMO_ variables are dropped and replaced. The service therefore always runs
    // with this suite's folder and time scale, whatever the outer environment holds.
    std::vector<std::string> environment() const {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string_view entry(*e);
            if (entry.starts_with("VELMO_")) continue;
            env.emplace_back(entry);
        }
        env.push_back(std::string("VELMO_TIME_SCALE=") + kTimeScale);
        env.push_back("VELMO_SUITE_DIR=" + suite_.suite().string());
        return env;
    }

    Child spawnService() const {
        return Child({program_.string()}, environment(), output(), errors());
    }

    // Reads the port entry of the server section in the suite's settings file. start() takes a
    // non-empty value to mean the service is listening.
    bool published() const {
        return !platform::iniReadString(*Utf8ToWide(suite_.settings().string()), kServerSection,
                                        kPortKey)
                    .empty();
    }

    // Starts the service on an address of its own; true once it listens.
    bool start() {
        // Up to five addresses are tried. A bind failure, which the service reports as the exact
        // output "Socket Bind Failed !" before it exits, means another process holds the address,
        // so the next attempt picks another. Any other exit, or no published port within
        // kEventually, makes start() return false.
        for (int attempt = 0; attempt < 5; ++attempt) {
            address_ = loopbackAddress(attempt);
            suite_.setSetting(kServerSection, kBindAddressKey, *Utf8ToWide(address_));
            service_ = spawnService();
            std::optional<int> status;
            // status is set only once the service has exited. Either a published port or an exit
            // ends the wait.
            eventually([&] { return published() || (status = service_.waitExit(0ms)); },
                       kEventually);
            if (published()) return true;
            if (!status || readFile(output()) != "Socket Bind Failed !") return false;
        }
        return false;
    }

    // Sends the bytes as one connection and waits until the service has closed it, which it
    // does only after queueing or dropping the request.
    bool send(std::string_view bytes) const {
        platform::UniqueFd fd = platform::connectTcp(address_, kStampPort, 10s);
        if (!fd || !platform::sendAll(fd.get(), bytes.data(), bytes.size(), 10s)) return false;
        ::shutdown(fd.get(), SHUT_WR);
        // After the write half is shut, the service sees the end of the record and closes the
        // connection. That close makes the socket readable with recv returning 0. A byte sent
        // back, or no close within kEventually, counts as failure.
        if (!platform::waitReadable(fd.get(), kEventually)) return false;
        char byte;
        return ::recv(fd.get(), &byte, 1, 0) <= 0;
    }
    bool request(const fs::path& path) const {
        return send(wireRequest(kRequestStamp, path.string()));
    }

    // The first member, so it is destroyed last, after service_ and watched_ have been killed.
    TempSuite suite_;
    std::string watchedName_;
    fs::path watchedProgram_;
    fs::path program_;
    Child watched_;
    Child service_;
    std::string address_;
};

TEST_F(StampService, stamps_a_recording_with_the_md5sum_of_its_bytes_after_the_header) {
    const fs::path header = suite_.dayFolder() / "header.avi";
    const fs::path recording = suite_.dayFolder() / "recording.avi";
    // Exactly the header area, so its digest covers zero bytes.
    writeFile(header, recordingBytes(kStampedFrom));
    writeFile(recording, recordingBytes(3 * kHashChunkSize + 12345));
    ASSERT_TRUE(start());

    ASSERT_TRUE(request(header));
    // The same day folder in its Windows form, which the service maps to the native path.
    ASSERT_TRUE(send(wireRequest(kRequestStamp, std::string(kDayFolderWindows) + "recording.avi")));

    ASSERT_TRUE(eventually([&] { return stamped(header) && stamped(recording); }, kEventually));
    EXPECT_EQ(stampOf(header), kEmptyDigest);
    EXPECT_EQ(stampOf(recording), md5sumAfterHeader(recording));
    // The stamp is written inside the header and never changes the file's length.
    EXPECT_EQ(readFile(header).size(), kStampedFrom);
}

TEST_F(StampService, leaves_everything_unchanged_that_it_must_not_stamp) {
    const std::string bytes = recordingBytes(10000);
    std::string alreadyStamped = bytes;
    // Non-zero bytes in the stamp area mark a file as already stamped.
    alreadyStamped.replace(kStampOffset, 3, "abc");
    const fs::path day = suite_.dayFolder();
    writeFile(day / "stamped.avi", alreadyStamped);
    // One byte shorter than the header area.
    writeFile(day / "short.avi", bytes.substr(0, kStampedFrom - 1));
    writeFile(day / "twice.avi", bytes);
    writeFile(day / "target.avi", bytes);
    writeFile(suite_.elsewhere() / "outside.avi", bytes);
    fs::create_symlink(day / "target.avi", day / "link.avi");
    // A FIFO must be refused without the worker ever blocking on it.
    ASSERT_EQ(::mkfifo((day / "pipe.avi").c_str(), 0600), 0);
    std::map<fs::path, std::string> before;
    for (const auto& entry : fs::recursive_directory_iterator(suite_.root())) {
        // Only regular files directly in the day folder are recorded. is_regular_file follows
        // link.avi, so it is recorded with target.avi's bytes.
        if (entry.is_regular_file() && entry.path().parent_path() == day) {
            before[entry.path()] = readFile(entry.path());
        }
    }
    // Added by hand because it lies outside the day folder.
    before[suite_.elsewhere() / "outside.avi"] = bytes;
    ASSERT_TRUE(start());

    // In order, the records are: already stamped, too short, missing, one byte short of a whole
    // record, an unknown type, a path filling the field with no NUL, a file outside the recording
    // folders, a symbolic link, a FIFO, and a folder.
    const std::string sent[] = {
        wireRequest(kRequestStamp, (day / "stamped.avi").string()),
        wireRequest(kRequestStamp, (day / "short.avi").string()),
        wireRequest(kRequestStamp, (day / "missing.avi").string()),
        wireRequest(kRequestStamp, (day / "twice.avi").string()).substr(0, kRequestSize - 1),
        wireRequest(2, (day / "twice.avi").string()),
        wireRequest(kRequestStamp, std::string(kRequestPathSize, 'a')),
        wireRequest(kRequestStamp, (suite_.elsewhere() / "outside.avi").string()),
        wireRequest(kRequestStamp, (day / "link.avi").string()),
        wireRequest(kRequestStamp, (day / "pipe.avi").string()),
        wireRequest(kRequestStamp, day.string()),
    };
    for (const std::string& bytesSent : sent) ASSERT_TRUE(send(bytesSent));
    // Requests are stamped in order: once this one is, the others have been dealt with.
    writeFile(day / "last.avi", bytes);
    ASSERT_TRUE(request(day / "last.avi"));
    ASSERT_TRUE(eventually([&] { return stamped(day / "last.avi"); }, kEventually));

    for (const auto& [file, content] : before) EXPECT_EQ(readFile(file), content) << file;
    EXPECT_TRUE(fs::is_fifo(day / "pipe.avi"));
    EXPECT_TRUE(fs::is_symlink(day / "link.avi"));
    // Still running: none of these records ended the service.
    EXPECT_FALSE(service_.waitExit(0ms));
    // Each refusal is in the service's log, where it stays when nobody reads standard error.
    const std::string log = readFile(suite_.programDir() / "LogFile" / "Sumrook.log");
    for (const std::string line : {"short.avi not stamped: shorter than the header area",
                                   "outside.avi not stamped: outside the recording folders",
                                   "link.avi not stamped: a link, not the recording",
                                   "pipe.avi not stamped: not a regular file"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
}

TEST_F(StampService, stamps_a_file_in_a_folder_of_the_local_configuration_database) {
    // Makes elsewhere() a recording root through the recordfilepath column, so a file there is
    // stamped although it is outside the day folders.
    suite_.writeLocalConfig("recordfilepath", (suite_.elsewhere().string() + "/").c_str());
    const fs::path file = suite_.elsewhere() / "manual.avi";
    writeFile(file, recordingBytes(70000));
    ASSERT_TRUE(start());

    ASSERT_TRUE(request(file));

    ASSERT_TRUE(eventually([&] { return stamped(file); }, kEventually));
    EXPECT_EQ(stampOf(file), md5sumAfterHeader(file));
}

TEST_F(StampService, stamps_a_recording_once_its_recorder_lets_go) {
    const fs::path recording = suite_.dayFolder() / "recording.avi";
    const fs::path other = suite_.dayFolder() / "other.avi";
    writeFile(recording, recordingBytes(50000));
    writeFile(other, recordingBytes(50000, 7));
    platform::UniqueFd recorder(::open(recording.c_str(), O_RDWR | O_CLOEXEC));
    // The exclusive flock makes WriteFileMD5 return kStampBusy, so the request goes back to the
    // queue instead of being stamped.
    ASSERT_EQ(::flock(recorder.get(), LOCK_EX), 0);
    ASSERT_TRUE(start());

    // At time scale 0.2 the 30-minute retry time lasts 6 minutes, so this request stays queued
    // through the passes below.
    ASSERT_TRUE(request(recording));
    ASSERT_TRUE(request(other));
    // other.avi, queued after the busy file, is stamped meanwhile, so a busy file does not hold up
    // the rest of the queue.
    ASSERT_TRUE(eventually([&] { return stamped(other); }, kEventually));
    // A few more passes find it still recorded.
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(stamped(recording));

    // Closing the descriptor releases the flock, and a later pass stamps the file.
    recorder.reset();
    ASSERT_TRUE(eventually([&] { return stamped(recording); }, kEventually));
    EXPECT_EQ(stampOf(recording), md5sumAfterHeader(recording));
}

TEST_F(StampService, stamps_what_was_queued_before_the_watched_program_ended_then_exits_with_1) {
    std::vector<fs::path> files;
    // Twenty files of half a chunk each, all queued before the client is stopped.
    for (int i = 0; i < 20; ++i) {
        files.push_back(suite_.dayFolder() / ("queued" + std::to_string(i) + ".avi"));
        writeFile(files.back(), recordingBytes(kHashChunkSize / 2, i));
    }
    ASSERT_TRUE(start());

    for (const fs::path& file : files) ASSERT_TRUE(request(file));
    // Once the client is gone, the worker drains what is queued and then ends the process with
    // status 1.
    watched_.stop();

    EXPECT_EQ(service_.waitExit(kEventually), 1);
    for (const fs::path& file : files) {
        EXPECT_TRUE(stamped(file)) << file;
        EXPECT_EQ(stampOf(file), md5sumAfterHeader(file)) << file;
    }
}

TEST_F(StampService, ends_when_only_a_program_whose_name_differs_in_case_runs) {
    // Only the first letter changes case, so the setting names a program that does not run. The
    // name match is exact, and the service ends as if its client had stopped.
    std::string lower = watchedName_;
    lower[0] = 'o';
    suite_.setSetting(kWatchSection, kWatchNameKey, *Utf8ToWide(lower));
    ASSERT_TRUE(start());

    EXPECT_EQ(service_.waitExit(kEventually), 1);
}

TEST_F(StampService, ends_when_its_own_client_ends_while_another_suites_client_runs) {
    // The same program of another suite folder.
    const fs::path otherClient = suite_.root() / "other-suite" / kWatchFolder / watchedName_;
    fs::create_directories(otherClient.parent_path());
    fs::copy_file("/bin/sleep", otherClient);
    Child other({otherClient.string(), "600"}, {});
    ASSERT_TRUE(other.running());
    const fs::path file = suite_.dayFolder() / "recording.avi";
    writeFile(file, recordingBytes(10000));
    ASSERT_TRUE(start());
    ASSERT_TRUE(request(file));
    ASSERT_TRUE(eventually([&] { return stamped(file); }, kEventually));
    EXPECT_FALSE(service_.waitExit(0ms));

    watched_.stop();

    EXPECT_EQ(service_.waitExit(kEventually), 1);
    // The other suite's client was not touched by the service's exit.
    EXPECT_FALSE(other.waitExit(0ms));
}

TEST_F(StampService, never_writes_a_file_renamed_into_a_channel_folder_and_out_again) {
    constexpr int kRequests = 150;
    // Not a recording: a file of the user's own that happens to have zeros where a stamp goes.
    std::string bytes(8192, 'v');
    // Zeros in the stamp area mean the "already stamped" check alone would not leave this file
    // alone. Only the check that it is a recording protects it.
    bytes.replace(kStampOffset, kStampSize, std::string(kStampSize, '\0'));
    const fs::path outside = suite_.elsewhere() / "victim.avi";
    const fs::path inside = suite_.dayFolder() / "victim.avi";
    writeFile(outside, bytes);
    ASSERT_TRUE(start());

    // In for the request, out again at once and at every moment after, as fast as it goes.
    std::atomic<bool> stop{false};
    // Each pause is n % 7 * 500 microseconds, from 0 to 3000. For example, n = 3 waits 1500, which
    // varies where a check falls against the renames.
    std::thread mover([&] {
        for (unsigned n = 0; !stop; ++n) {
            ::rename(outside.c_str(), inside.c_str());
            std::this_thread::sleep_for(std::chrono::microseconds(n % 7 * 500));
            ::rename(inside.c_str(), outside.c_str());
        }
    });
    // Counts requests the service accepted and closed. A failed send ends the loop, and the
    // EXPECT_EQ below reports it.
    int sent = 0;
    for (; sent < kRequests; ++sent) {
        if (!request(inside)) break;
    }
    // Requests are served in order: once this one is stamped, every one before was dealt with.
    const fs::path last = suite_.dayFolder() / "last.avi";
    writeFile(last, recordingBytes(10000));
    const bool lastAsked = request(last);
    const bool lastStamped = eventually([&] { return stamped(last); }, kEventually);
    // The mover stops only after the last request is stamped, so every earlier request raced a
    // rename.
    stop = true;
    mover.join();

    EXPECT_EQ(sent, kRequests);
    EXPECT_TRUE(lastAsked && lastStamped);
    // The file may end on either side of a rename, but its bytes must be untouched wherever it is.
    EXPECT_EQ(readFile(fs::exists(outside) ? outside : inside), bytes);
    // At least one request found the file inside the day folder and refused it for not being a
    // recording.
    EXPECT_NE(readFile(errors()).find("not a recording"), std::string::npos);
}

TEST_F(StampService, reports_a_taken_port_and_exits_with_a_failure) {
    ASSERT_TRUE(start());

    // Started with the same settings, so it binds the same address the first service already
    // holds.
    Child second = spawnService();
    EXPECT_NE(second.waitExit(kEventually).value_or(0), 0);
    // The exact text that start() relies on to try another address.
    EXPECT_EQ(readFile(output()), "Socket Bind Failed !");
    EXPECT_FALSE(service_.waitExit(0ms));
}

// libvlc plays the file through to its end, dummy outputs, no display.
bool playsToTheEnd(const fs::path& file) {
    // Dummy interface, audio and video outputs, so playback needs no display or sound device.
    const char* const args[] = {"--intf=dummy", "--aout=dummy", "--vout=dummy",
                                "--no-video-title-show"};
    libvlc_instance_t* vlc = libvlc_new(std::size(args), args);
    if (!vlc) return false;
    libvlc_media_t* media = libvlc_media_new_path(vlc, file.c_str());
    libvlc_media_player_t* player = libvlc_media_player_new_from_media(media);
    libvlc_media_release(media);

    // flags holds pointers to these atomics for the capture-less callback. Having no captures, the
    // lambda converts to the plain function pointer that libvlc_event_attach takes.
    std::atomic<bool> ended{false};
    std::atomic<bool> failed{false};
    struct Flags {
        std::atomic<bool>* ended;
        std::atomic<bool>* failed;
    } flags{&ended, &failed};
    libvlc_event_manager_t* events = libvlc_media_player_event_manager(player);
    const auto onEvent = [](const libvlc_event_t* event, void* data) {
        auto* f = static_cast<Flags*>(data);
        if (event->type == libvlc_MediaPlayerEndReached) f->ended->store(true);
        if (event->type == libvlc_MediaPlayerEncounteredError) f->failed->store(true);
    };
    libvlc_event_attach(events, libvlc_MediaPlayerEndReached, onEvent, &flags);
    libvlc_event_attach(events, libvlc_MediaPlayerEncounteredError, onEvent, &flags);

    // Playback must start, then end or report an error within kEventually. A player that does
    // neither gives false.
    bool result = libvlc_media_player_play(player) == 0 &&
                  eventually([&] { return ended.load() || failed.load(); }, kEventually);
    const libvlc_time_t length = libvlc_media_player_get_length(player);
    // The end event alone is not enough: there must be no error event and a known, positive length
    // as well.
    result = result && ended && !failed && length > 0;

    // Detached before the player is released, so no callback can reach flags after this function
    // returns.
    libvlc_event_detach(events, libvlc_MediaPlayerEndReached, onEvent, &flags);
    libvlc_event_detach(events, libvlc_MediaPlayerEncounteredError, onEvent, &flags);
    libvlc_media_player_stop(player);
    libvlc_media_player_release(player);
    libvlc_release(vlc);
    return result;
}

TEST_F(StampService, leaves_a_stamped_recording_playable_to_its_end) {
    const fs::path recording = suite_.dayFolder() / "camera.avi";
    // ffmpeg writes a two-second test pattern, 320x240 at 25 frames a second, coded as MPEG-4 into
    // the AVI at this path.
    const std::string make =
        "ffmpeg -nostdin -loglevel error -y -f lavfi -i "
        "testsrc=duration=2:size=320x240:rate=25 -c:v mpeg4 '" +
        recording.string() + "'";
    ASSERT_EQ(std::system(make.c_str()), 0);
    // Fresh from the encoder, the stamp area is all zeros, so the file starts unstamped.
    ASSERT_EQ(stampOf(recording), std::string(kStampSize, '\0'));
    ASSERT_TRUE(start());

    ASSERT_TRUE(request(recording));
    ASSERT_TRUE(eventually([&] { return stamped(recording); }, kEventually));
    EXPECT_EQ(stampOf(recording), md5sumAfterHeader(recording));

    // Playing through to the end shows the stamp written into the header left the file intact.
    EXPECT_TRUE(playsToTheEnd(recording));
}

}  // namespace
