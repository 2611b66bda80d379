// Stamps one large recording that sits in the page cache and times it against md5sum and
// openssl md5, so the stamp writer's throughput is judged against the tools everyone trusts.
// The fair peers read the whole file themselves (`md5sum FILE`, `openssl md5 FILE`: MD5 is
// serial, so nothing else is faster); the same bytes as the stamp through `tail -c` and a pipe
// are timed too, and their digests must equal the stamp. The goal is at least 0.9 of md5sum's
// throughput.
//
//   md5_bench [size in MiB, default 1024] [rounds, default 3] [folder, default the temp folder]
//
// Each figure is the best of the rounds. The stamp is cleared before every round of the writer.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "platform/clock/clock.h"
#include "platform/paths/paths.h"
#include "stampsvc/settings.h"
#include "stampsvc/stamp_writer.h"
#include "tools/testsupport/recording_file.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr double kGoal = 0.9;
// Takes the writer's settle time out of the figures (the wait has a floor of 1 ms).
constexpr double kNoWaits = 1e-9;

struct Suite {
    fs::path root;
    fs::path recording;
};

Suite makeSuite(const fs::path& parent, std::uint64_t size) {
    std::string pattern = (parent / "md5-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    Suite s{pattern, {}};
    const fs::path drive = s.root / "drive_d";
    fs::create_directories(drive / "RecordFiles" / "bench");
    fs::create_directories(s.root / "suite" / "config");
    fs::create_directories(s.root / "suite" / "Sumrook" / "config");
    std::ofstream(drive / ".drive");
    std::ofstream(s.root / "suite" / "config" / "drives.ini")
        << "[Drives]\nD=" << drive.string() << "\n";
    platform::setSuiteDir(s.root / "suite");
    g_strIniPath = (s.root / "suite" / "Sumrook" / kSettingsFile).string();

    s.recording = drive / "RecordFiles" / "bench" / "recording.avi";
    std::ofstream out(s.recording, std::ios::binary);
    std::vector<char> block(kMiB);
    std::uint32_t x = 2463534242u;
    for (std::uint64_t written = 0; written < size; written += block.size()) {
        for (char& c : block) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = static_cast<char>(x);
        }
        if (written == 0) {
            // The service stamps only what begins with a recording's header.
            const std::string head = testsupport::withRecordingHeader(
                std::string(block.begin(), block.begin() + testsupport::kSmallestHeaderEnd));
            std::copy(head.begin(), head.end(), block.begin());
        }
        out.write(block.data(), static_cast<std::streamsize>(
                                    std::min<std::uint64_t>(block.size(), size - written)));
    }
    return s;
}

double seconds(const std::function<void()>& run) {
    const auto start = Clock::now();
    run();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string commandOutput(const std::string& command) {
    std::string text;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char line[256];
        while (std::fgets(line, sizeof(line), pipe)) text += line;
        ::pclose(pipe);
    }
    return text;
}

// The first 32-character lowercase hexadecimal run of the text.
std::string hexIn(const std::string& text) {
    for (std::size_t i = 0; i + kStampSize <= text.size(); ++i) {
        if (text.find_first_not_of("0123456789abcdef", i) >= i + kStampSize) {
            return text.substr(i, kStampSize);
        }
    }
    return {};
}

std::string stampOf(const fs::path& file) {
    std::string stamp(kStampSize, '\0');
    std::ifstream in(file, std::ios::binary);
    in.seekg(kStampOffset);
    in.read(stamp.data(), static_cast<std::streamsize>(stamp.size()));
    return stamp;
}

void clearStamp(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    const std::string zeros(kStampSize, '\0');
    if (fd < 0 || ::pwrite(fd, zeros.data(), zeros.size(), kStampOffset) !=
                      static_cast<ssize_t>(zeros.size())) {
        std::perror("clear stamp");
        std::exit(1);
    }
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t sizeMiB = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const fs::path parent = argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path();
    if (sizeMiB == 0) {
        std::fprintf(stderr, "usage: md5_bench [size MiB] [rounds] [folder]\n");
        return 2;
    }
    platform::setTimeScale(kNoWaits);

    const std::uint64_t size = sizeMiB * kMiB;
    std::printf("writing a %llu MiB recording...\n", static_cast<unsigned long long>(sizeMiB));
    const Suite suite = makeSuite(parent, size);
    const std::string file = suite.recording.string();
    // Reads it once so every contender starts from the page cache.
    commandOutput("cat '" + file + "' > /dev/null");

    const std::string tail = "tail -c +" + std::to_string(kStampedFrom + 1) + " '" + file + "'";
    struct Contender {
        const char* name;
        std::function<std::string()> run;
        std::uint64_t bytes;  // hashed
        bool stampBytes;      // hashes what the stamp covers, so its digest must equal it
    };
    const std::uint64_t stamped = size - kStampedFrom;
    const std::vector<Contender> contenders = {
        {"stamp writer",
         [&] {
             clearStamp(suite.recording);
             if (WriteFileMD5(file.c_str()) != kStampWritten) return std::string();
             return stampOf(suite.recording);
         },
         stamped, true},
        {"md5sum FILE", [&] { return hexIn(commandOutput("md5sum '" + file + "'")); }, size, false},
        {"openssl md5 FILE", [&] { return hexIn(commandOutput("openssl md5 '" + file + "'")); },
         size, false},
        {"tail | md5sum", [&] { return hexIn(commandOutput(tail + " | md5sum")); }, stamped, true},
        {"tail | openssl md5", [&] { return hexIn(commandOutput(tail + " | openssl md5")); },
         stamped, true},
    };
    std::vector<double> best(contenders.size(), 1e300);
    std::vector<std::string> digests(contenders.size());
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t i = 0; i < contenders.size(); ++i) {
            best[i] = std::min(best[i], seconds([&] { digests[i] = contenders[i].run(); }));
        }
    }

    std::vector<double> mibPerS(contenders.size());
    bool agree = true;
    for (std::size_t i = 0; i < contenders.size(); ++i) {
        mibPerS[i] = static_cast<double>(contenders[i].bytes) / kMiB / best[i];
        std::printf("%-20s %8.3f s  %8.1f MiB/s  %s\n", contenders[i].name, best[i], mibPerS[i],
                    digests[i].c_str());
        agree =
            agree && !digests[i].empty() && (!contenders[i].stampBytes || digests[i] == digests[0]);
    }
    // Throughput ratios against the whole-file peers (the fair ones) and the piped ones.
    for (std::size_t i = 1; i < contenders.size(); ++i) {
        std::printf("stamp writer / %-18s throughput: %.2f\n", contenders[i].name,
                    mibPerS[0] / mibPerS[i]);
    }
    const double ratio = mibPerS[0] / mibPerS[1];
    std::printf("against md5sum FILE: %.2f (goal %.2f): %s\n", ratio, kGoal,
                ratio >= kGoal ? "met" : "NOT met");
    std::printf("digests of the stamped bytes %s\n", agree ? "agree" : "DIFFER");

    std::error_code ec;
    fs::remove_all(suite.root, ec);
    return agree ? 0 : 1;
}
