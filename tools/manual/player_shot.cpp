// manual_player_shot: the picture of the player for the user manuals, taken from the real player
// window on a throw-away suite. A program of its own, because the player and the server are
// separate programs whose windows share names and may never be linked together.
//
//   manual_player_shot --language Chinese --player-data DIR --work DIR --output PNG
#include <QAbstractButton>
#include <QApplication>
#include <QDate>
#include <QElapsedTimer>
#include <QImage>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <system_error>
#include <utility>

#include "common/text.h"
#include "platform/paths/paths.h"
#include "platform/sqlite/cppsqlite3.h"
#include "player/core/language_pack.h"
#include "player/ui/main_frame_wnd.h"

namespace {

namespace fs = std::filesystem;

// The search runs on a thread of the player: its results are waited for, within reason.
constexpr int kSettleMs = 200;
constexpr int kSearchDeadlineMs = 10000;

bool writeFile(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << bytes;
    return static_cast<bool>(out);
}

// The device list file as the client program writes it: "DHDR", eight zero bytes, the counts of
// the three blocks and a zero word, then one 272-byte record per device of the third block with
// its key (the IP) at 12 and its name at 204.
std::string deviceListFile() {
    const auto le32 = [](std::string& out, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    std::string bytes("DHDR\0\0\0\0\0\0\0\0", 12);
    for (std::uint32_t word : {0u, 0u, 2u, 0u}) le32(bytes, word);
    for (const auto& [key, name] : {std::pair{"192.168.1.64", "Gate"}, {"192.168.1.65", "Yard"}}) {
        std::string record(272, '\0');
        record.replace(12, std::strlen(key), key);
        record.replace(204, std::strlen(name), name);
        bytes += record;
    }
    return bytes;
}

// The suite the player reads at start: its skin and packs, the current language, drive D: chosen
// for recording, the two cameras, the client's folders, and four recordings of the gate camera
// made today (the calendar opens on the real today).
bool makeSuite(const fs::path& root, const fs::path& playerData, const std::string& language) {
    std::error_code ec;
    fs::remove_all(root, ec);
    const fs::path program = root / "Lumbrel";
    fs::create_directories(program);
    fs::copy(playerData / "skin", program / "skin", fs::copy_options::recursive, ec);
    if (ec) return false;
    fs::copy(playerData / "config", program / "config", fs::copy_options::recursive, ec);
    if (ec) return false;
    const std::string diskFile(
        "\x01\x00\x01\x00\x00\x00"
        "D\x00:\x00\\\x00\x00\x00",
        14);
    if (!writeFile(root / "config" / "drives.ini", "[Drives]\nD=disks/D\n") ||
        !writeFile(root / "disks" / "D" / platform::kDriveMarker, "") ||
        !writeFile(root / "config" / "lang" / "language.ini",
                   "[CURLANGUAGE]\nLANGUAGE=" + language + "\n") ||
        !writeFile(root / "VELMO" / "LogFile" / "diskCfg.ini", diskFile) ||
        !writeFile(root / "config" / "rgn_dev.bin", deviceListFile())) {
        return false;
    }
    fs::create_directories(root / "config" / "db");
    CppSQLite3DB db;
    db.open((root / "config" / "db" / "oxa.db").c_str(), true);
    db.execDML(
        "create table t_LocalConfig (picfilepath text, backfilepath text, recordfilepath text, "
        "alarmrecordfilepath text)");
    CppSQLite3Statement insert = db.compileStatement("insert into t_LocalConfig values (?,?,?,?)");
    int column = 1;
    for (const char* folder : {"Pic", "Backup", "Record", "AlarmRecord"}) {
        insert.bind(column++, (root / "disks" / "D" / "OXA" / folder).string() + "/");
    }
    insert.execDML();
    const std::string today =
        QDate::currentDate().toString(QStringLiteral("yyyyMMdd")).toStdString();
    for (const char* start : {"080000", "081000", "082000", "083000"}) {
        const fs::path file = root / "disks" / "D" / "RecordFiles" / today /
                              "IP_192.168.1.64-CH_00" / (std::string(start) + ".avi");
        if (!writeFile(file, std::string(4096, '\0'))) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> args;
    for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
    for (const char* option : {"--language", "--player-data", "--work", "--output"}) {
        if (args[option].empty()) {
            std::fprintf(stderr,
                         "usage: manual_player_shot --language NAME --player-data DIR "
                         "--work DIR --output PNG\n");
            return 2;
        }
    }
    // Never the minimal platform: it draws every glyph as a box.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);

    const fs::path root = fs::path(args["--work"]) / "player-suite";
    if (!makeSuite(root, args["--player-data"], args["--language"])) {
        std::fprintf(stderr, "manual: cannot make the player's suite in %s\n", root.c_str());
        return 1;
    }
    platform::setSuiteDir(root);
    // The player's paths that begin with ".." start from its folder, as when the server starts it.
    const fs::path program = root / "Lumbrel";
    fs::current_path(program);
    const std::wstring programDir = Utf8ToWide(program.string() + "/").value_or(L"");
    CLanguagePack::GetInstance()->Load(Utf8ToWide(args["--language"]).value_or(L""), programDir);
    bool ok = false;
    {
        CMainFrameWnd window(PlayerSettings{QString::fromStdWString(programDir),
                                            {"--aout=dummy", "--vout=dummy", "--quiet"},
                                            nullptr});
        if (window.Create(QString::fromStdWString(
                CLanguagePack::GetInstance()->GetText(L"UIDS_SYSTEM_NAME")))) {
            window.show();
            if (auto* search = window.FindControl<QAbstractButton>("btnSearch")) search->click();
            QElapsedTimer waited;
            waited.start();
            while ((window.IsSearching() || waited.elapsed() < kSettleMs) &&
                   waited.elapsed() < kSearchDeadlineMs) {
                QCoreApplication::processEvents(QEventLoop::AllEvents, kSettleMs);
            }
            const QImage image = window.grab().toImage();
            ok = !image.isNull() && image.save(QString::fromStdString(args["--output"]), "PNG");
        }
    }
    CLanguagePack::Release();
    if (!ok) std::fprintf(stderr, "manual: cannot picture the player\n");
    return ok ? 0 : 1;
}
