/*
 * Runs the suite's command-line client. Run picks a command by its first word, and each command
 * parses its own options with parse, works through the database, server and stamp helpers, and
 * returns an exit code. Device commands change the server database and rewrite the device list in
 * the same transaction, then tell a running server with control commands, and end with a line
 * about the changed camera or the server. The run command loops until StopRequested is set,
 * keeping the stamp service alive while a RecordingWatch asks for the stamps of finished
 * recordings. It then drains for a bounded time and reports what is left. Errors go to stderr
 * through fail or usageError, and each returns the code the command passes back.
 */
#include "oxa/cli.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>

#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "common/text.h"
#include "oxa/device_list_file.h"
#include "oxa/device_store.h"
#include "oxa/failure.h"
#include "oxa/local_config.h"
#include "oxa/manual_record.h"
#include "oxa/recording_watch.h"
#include "oxa/server_link.h"
#include "oxa/server_state.h"
#include "oxa/stamp_link.h"
#include "oxa/suite_files.h"
#include "platform/clock/clock.h"
#include "platform/fs/fs.h"
#include "platform/paths/paths.h"
#include "stampsvc/service_log.h"

namespace oxa {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How long a command waits for a stamp service it just started to listen.
constexpr auto kStampPatience = 10s;
// The watch's pass, the pause between two starts of the stamp service, and its rescan.
constexpr auto kWatchPass = 1000ms;
// The drain's shorter pass, so that while stopping the counts are checked ten times a second
// instead of once.
constexpr auto kStopDrainPass = 100ms;
constexpr auto kServiceRestartPause = 5s;
constexpr auto kRescanPeriod = 60s;
// How long a stopped watch stays to get the files that the stop found finished stamped: while it
// runs, the stamp service does too. A 5-minute file of a 4 Mbit/s camera takes the service about
// half a second; the limit only keeps a service that takes nothing from holding the stop up.
constexpr auto kStopDrainLimit = 30s;

// Printed to stdout for --help, and to stderr as a usage error when no arguments are given at all.
constexpr char kUsage[] =
    "usage: OXA COMMAND ...\n"
    "The suite's client: adds cameras to the recording server, keeps the player's device list,\n"
    "records manual clips and gets recordings stamped.\n"
    "\n"
    "  OXA init\n"
    "      creates config/db/oxa.db (the folders of manual, alarm and backup recordings, under\n"
    "      the first recording drive) and config/rgn_dev.bin; never replaces an oxa.db\n"
    "  OXA device add IP [--port N] [--user U] [--password-file F | --password-stdin]\n"
    "                    [--channels N] [--name NAME] [--plan always|none|HH:MM:SS-HH:MM:SS]\n"
    "      adds a camera with the weekly plan of its channels (default: port 554, 1 channel,\n"
    "      the IP as its name, plan always); while the server records, it records the new\n"
    "      camera at once, and the command waits up to 20 s to say whether it does, or why not\n"
    "  OXA device remove IP\n"
    "      removes the camera; a running server stops recording it at once\n"
    "  OXA device credentials IP [--user U] [--password-file F | --password-stdin]\n"
    "      changes the user name or the password the server logs in with\n"
    "  OXA device list\n"
    "      lists the cameras: IP, port, channels, name, plan and, while the server runs,\n"
    "      whether it records each one or why not\n"
    "  OXA record IP [--channel N] [--seconds S]\n"
    "      records a manual clip of channel N (counted from 0; default 0) for S seconds\n"
    "      (default 60) into the folder of manual recordings, then asks for its stamp\n"
    "  OXA stamp FILE...\n"
    "      asks the stamp service to stamp each recording, starting the service when needed;\n"
    "      a file the service would refuse is refused here, with the reason\n"
    "  OXA run\n"
    "      stays in the foreground: keeps the stamp service running and asks for the stamp of\n"
    "      every recording the server finishes; Ctrl-C ends it\n"
    "\n"
    "Passwords are never given on the command line, where every user could read them:\n"
    "--password-file reads the first line of a file, --password-stdin the first line of the\n"
    "standard input (asked for without echo on a terminal).\n"
    "\n"
    "Exit codes:\n"
    "  0 done\n"
    "  1 a database, file or network step failed: no such file, a record folder off the\n"
    "    recording drives, a camera or stamp service that does not answer, or another program\n"
    "    holding the stamp service's port (then nothing is sent to it)\n"
    "  2 a bad command line or value: an address, name, user name or password that a camera\n"
    "    cannot be recorded with, or a file outside every recording folder or that the stamp\n"
    "    service refuses for what it is (stamp: no recording, a second name, a folder that\n"
    "    another user may change)\n"
    "  3 the camera exists already, or there is no such camera (init: oxa.db exists)\n"
    "  4 the server database or oxa.db is missing\n"
    "  5 the change is saved but the running server was not told, or shows no sign of it\n"
    "    (\"not delivered\"): it loads the change at its next start\n"
    "  6 device add or credentials: the server does not record the camera for a cause to act\n"
    "    on (the last line names it: a refused login, something that is no camera, a stream\n"
    "    that cannot be recorded, a recording disk at fault, or a server that does not record)\n"
    "  7 device add or credentials: not recorded yet, but the server goes on trying (\"the\n"
    "    server is still trying\": no answer on the port, a busy camera) or waiting (\"the\n"
    "    server is still waiting for\": the stream's first picture); OXA device list shows\n"
    "    when it records\n";

// Prints the failure's message with the program prefix and hands back its exit code, so a command
// can end with return fail(failure).
int fail(const Failure& failure) {
    std::fprintf(stderr, "OXA: %s\n", failure.message.c_str());
    return failure.exitCode;
}

// Every command-line mistake ends here with the message and a pointer to the help, and always with
// kExitUsage; device() uses that code to skip its closing server-state line.
int usageError(const std::string& message) {
    std::fprintf(stderr, "OXA: %s\nRun \"OXA --help\" for the commands.\n", message.c_str());
    return kExitUsage;
}

// Flushes at once, so the lines keep their order next to stderr and reach a pipe while run keeps
// going for a long time.
void say(const std::string& text) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

// The words and options of a command line. Options take a value unless listed as flags.
struct CommandLine {
    // Arguments that are not options, in their order. A lone "--" and single-dash text such as
    // "-x" are kept here as words, not treated as the end of options.
    std::vector<std::string> words;
    std::map<std::string, std::string> values;
    // Only ever set to true: what matters is the presence of the key, which has() checks.
    std::map<std::string, bool> flags;

    // Looks in both maps, so parse can reject a second use of any option, whether it is a flag or
    // takes a value.
    bool has(const std::string& option) const {
        return values.count(option) != 0 || flags.count(option) != 0;
    }
    std::optional<std::string> value(const std::string& option) const {
        const auto it = values.find(option);
        if (it == values.end()) return std::nullopt;
        return it->second;
    }
};

std::optional<CommandLine> parse(const std::vector<std::string>& args, std::size_t from,
                                 const std::vector<std::string>& valueOptions,
                                 const std::vector<std::string>& flagOptions, std::string& error) {
    auto listed = [](const std::vector<std::string>& list, const std::string& option) {
        return std::find(list.begin(), list.end(), option) != list.end();
    };
    CommandLine line;
    for (std::size_t i = from; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.rfind("--", 0) != 0 || a == "--") {
            line.words.push_back(a);
            continue;
        }
        if (line.has(a)) {
            error = a + " is given twice";
            return std::nullopt;
        }
        if (listed(flagOptions, a)) {
            line.flags[a] = true;
        } else if (listed(valueOptions, a)) {
            if (i + 1 >= args.size()) {
                error = a + " needs a value";
                return std::nullopt;
            }
            // The pre-increment consumes the value, so "--name --port" stores "--port" as the name
            // and never reads it as an option.
            line.values[a] = args[++i];
        } else {
            // Only the name: the value after "=" may be a password typed where it must not be.
            const std::string name = a.substr(0, a.find('='));
            error = "unknown option " + name;
            if (name == "--password") {
                error +=
                    " (a password is never given on the command line: use --password-file "
                    "or --password-stdin)";
            }
            return std::nullopt;
        }
    }
    return line;
}

// std::stol must consume every character, so "12a" (2 of 3 used) is refused. Non-numeric or
// out-of-long-range text throws and becomes false. Both limits are inclusive: 65535 fits --port
// and 0 does not.
bool parseInt(const std::string& text, int low, int high, int& out) {
    try {
        std::size_t used = 0;
        const long value = std::stol(text, &used);
        if (used != text.size() || value < low || value > high) return false;
        out = static_cast<int>(value);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The number of an option, its default when not given; false after reporting a bad value.
bool intOption(const CommandLine& line, const std::string& option, int low, int high, int& out,
               int& exitCode) {
    // When the option is absent, out keeps the caller's default. A bad value prints the usage
    // message and sets exitCode, so callers chain several calls with || and then return exitCode.
    const auto text = line.value(option);
    if (!text) return true;
    if (parseInt(*text, low, high, out)) return true;
    exitCode = usageError(option + " takes a number from " + std::to_string(low) + " to " +
                          std::to_string(high) + ", not \"" + *text + "\"");
    return false;
}

// Keeps the text up to the first newline and drops one trailing carriage return, so
// "secret\r\nmore" gives "secret". Empty text stays empty.
std::string firstLine(std::string text) {
    if (const auto end = text.find('\n'); end != std::string::npos) text.resize(end);
    if (!text.empty() && text.back() == '\r') text.pop_back();
    return text;
}

// Reads a line from the terminal without showing it.
std::string readHidden(std::istream& in) {
    termios saved{};
    // tcgetattr fails when stdin is not a terminal; then the terminal settings are left alone and
    // no prompt is shown.
    const bool tty = ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (tty) {
        termios quiet = saved;
        // Only echo is turned off and canonical input stays on, so getline still ends when Enter
        // is pressed.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        // The prompt goes to stderr, which keeps stdout for the command's own output.
        std::fputs("Password: ", stderr);
    }
    std::string line;
    std::getline(in, line);
    // The saved settings are restored before returning. Because the user's Enter was not echoed, a
    // newline is written to stderr to end the prompt line.
    if (tty) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::fputs("\n", stderr);
    }
    return firstLine(line);
}

// The password of --password-file or --password-stdin; none when neither is given.
bool readPassword(const CommandLine& line, std::istream& in, std::optional<std::string>& password,
                  int& exitCode) {
    const auto file = line.value("--password-file");
    const bool fromStdin = line.has("--password-stdin");
    // Both sources at once is a usage error, caught before any file or input is read.
    if (file && fromStdin) {
        exitCode = usageError("give --password-file or --password-stdin, not both");
        return false;
    }
    if (file) {
        const auto text = platform::readFile(*file);
        if (!text) {
            exitCode = usageError("cannot read the password file " + *file);
            return false;
        }
        // Only the file's first line is used, so a trailing newline left by an editor is not part
        // of the password.
        password = firstLine(*text);
    } else if (fromStdin) {
        // A hidden read happens only for the process's real stdin on a terminal. Any other stream
        // passed in, or a piped stdin, is read with a plain getline and cut to its first line.
        password = (&in == &std::cin && ::isatty(STDIN_FILENO)) ? readHidden(in) : [&in] {
            std::string text;
            std::getline(in, text);
            return firstLine(text);
        }();
    }
    return true;
}

// A change of the rows also rewrites the device list, inside the transaction: both change or
// neither does.
BeforeCommit rewriteDeviceList(const SuiteFiles& suite) {
    // The lambda captures the list path by value, so it does not depend on suite living on. It
    // reads every device through the same db handle inside the transaction, so the file shows the
    // rows about to be committed.
    return [file = suite.deviceList()](CppSQLite3DB& db, Failure& failure) {
        return WriteDeviceList(file, ReadDevices(db), failure);
    };
}

// The list file follows the database again after a killed or failed command. Without the
// database there is nothing to follow (the command says so itself).
void syncDeviceList(const SuiteFiles& suite) {
    // Any failure other than a missing database is printed. The command goes on either way, since
    // this only repairs the list file.
    Failure failure;
    if (!SyncDeviceList(suite.serverDb().string(), suite.deviceList(), failure) &&
        failure.exitCode != kExitNoDatabase) {
        std::fprintf(stderr, "OXA: %s\n", failure.message.c_str());
    }
}

// On success the report of TellServer is printed and kExitOk returned; otherwise the failure's
// message and exit code are used.
int tellServer(const SuiteFiles& suite, const std::vector<__ControlCommand>& commands) {
    std::string report;
    Failure failure;
    if (!TellServer(suite, commands, report, failure)) return fail(failure);
    say(report);
    return kExitOk;
}

// The camera a command changed, for the line that ends it: whether the server records it.
struct Followup {
    // Left empty unless add or credentials changed a camera and told the server. device() waits
    // for the camera's state only when this is set.
    std::string ip;
    std::int64_t sentAt = 0;  // tessly::SteadyMilliseconds() before the command was sent
};

// An absent plan prints as "none" whatever the user typed for it; otherwise the typed text is
// shown, e.g. "always".
std::string planWords(const std::optional<PlanPeriod>& plan, const std::string& text) {
    return plan ? text : "none";
}

// Everything on the command line is checked before the database is touched: the IP, the port and
// channel ranges, the plan, then the password. A bad line therefore changes nothing.
int deviceAdd(const SuiteFiles& suite, const CommandLine& line, std::istream& in,
              Followup& followup) {
    if (line.words.size() != 1) return usageError("device add takes one IP address");
    DeviceRows rows;
    rows.ip = line.words[0];
    Failure failure;
    if (!CheckNewIp(rows.ip, failure)) return fail(failure);
    int exitCode = kExitOk;
    // Port is 1 to 65535 and channels 1 to kMaxChannels. An option that is not given leaves the
    // field as DeviceRows sets it.
    if (!intOption(line, "--port", 1, 0xFFFF, rows.port, exitCode) ||
        !intOption(line, "--channels", 1, kMaxChannels, rows.channels, exitCode)) {
        return exitCode;
    }
    const std::string planText = line.value("--plan").value_or("always");
    const auto plan = ParsePlan(planText);
    if (!plan) {
        return usageError(
            "--plan takes always, none or HH:MM:SS-HH:MM:SS (start before end), not "
            "\"" +
            planText + "\"");
    }
    rows.plan = *plan;
    // Absent name, user and password options are passed on as empty strings.
    rows.name = line.value("--name").value_or("");
    rows.userName = line.value("--user").value_or("");
    std::optional<std::string> password;
    if (!readPassword(line, in, password, exitCode)) return exitCode;
    rows.password = password.value_or("");

    // Writes the rows, and through the BeforeCommit the list file, in one transaction, and yields
    // the new DevID.
    const auto devId =
        AddDeviceRows(suite.serverDb().string(), rows, failure, rewriteDeviceList(suite));
    if (!devId) {
        // Only a kExitFailed failure brings the list file back in line with the database. A
        // duplicate or bad value returns without it.
        if (failure.exitCode == kExitFailed) syncDeviceList(suite);
        return fail(failure);
    }
    say("added " + rows.ip + " (DevID " + std::to_string(*devId) + "): " +
        std::to_string(rows.channels) + " channel(s), plan " + planWords(rows.plan, planText));

    __ControlCommand command;
    command.nCommand = CMD_ADD_DEVICE;
    command.DevID = *devId;
    // snprintf cuts the IP to fit IPAddr and always ends it with a nul.
    std::snprintf(command.IPAddr, sizeof(command.IPAddr), "%s", rows.ip.c_str());
    // The steady-clock stamp is taken just before the send, as the sentAt field requires, and
    // later bounds the wait for the camera's state.
    followup = {rows.ip, tessly::SteadyMilliseconds()};
    return tellServer(suite, {command});
}

// Takes no options. The server is told to delete by DevID only, and followup stays empty, so
// device() waits for the camera to be gone instead of for its recording state.
int deviceRemove(const SuiteFiles& suite, const CommandLine& line) {
    if (line.words.size() != 1) return usageError("device remove takes one IP address");
    Failure failure;
    const auto devId = RemoveDeviceRows(suite.serverDb().string(), line.words[0], failure,
                                        rewriteDeviceList(suite));
    if (!devId) {
        if (failure.exitCode == kExitFailed) syncDeviceList(suite);
        return fail(failure);
    }
    say("removed " + line.words[0] + " (DevID " + std::to_string(*devId) + ")");
    __ControlCommand command;
    command.nCommand = CMD_DELETE_DEVICE;
    command.DevID = *devId;
    return tellServer(suite, {command});
}

int deviceCredentials(const SuiteFiles& suite, const CommandLine& line, std::istream& in,
                      Followup& followup) {
    if (line.words.size() != 1) return usageError("device credentials takes one IP address");
    const std::optional<std::string> user = line.value("--user");
    std::optional<std::string> password;
    int exitCode = kExitOk;
    if (!readPassword(line, in, password, exitCode)) return exitCode;
    // Neither a user nor a password is a usage error, raised before the database is opened.
    if (!user && !password) {
        return usageError("give --user, --password-file or --password-stdin: nothing to change");
    }
    Failure failure;
    const auto device =
        SetCredentialRows(suite.serverDb().string(), line.words[0], user, password, failure);
    if (!device) return fail(failure);
    say("changed the credentials of " + device->ip + " (DevID " + std::to_string(device->devId) +
        ")");
    __ControlCommand command;
    command.DevID = device->devId;
    followup = {device->ip, tessly::SteadyMilliseconds()};
    // size() counts bytes, and strictly less than the field leaves room for the nul. With the
    // 32-byte fields, a 31-byte value is sent as is and a 32-byte one takes the reload path below.
    if (device->userName.size() < sizeof(command.UserName) &&
        device->password.size() < sizeof(command.Password)) {
        command.nCommand = CMD_SET_USER_PASSWORD;
        std::snprintf(command.UserName, sizeof(command.UserName), "%s", device->userName.c_str());
        std::snprintf(command.Password, sizeof(command.Password), "%s", device->password.c_str());
        return tellServer(suite, {command});
    }
    // The command holds each credential in 32 bytes, and 31 characters of most scripts take more:
    // cut, it would log in with another password for ever. Instead the server drops the device
    // and loads it again from its rows, in one write so the two cannot swap.
    command.nCommand = CMD_DELETE_DEVICE;
    __ControlCommand reload;
    reload.nCommand = CMD_ADD_DEVICE;
    reload.DevID = device->devId;
    std::snprintf(reload.IPAddr, sizeof(reload.IPAddr), "%s", device->ip.c_str());
    return tellServer(suite, {command, reload});
}

// Pads to a width in characters, so names in any script line up.
std::string padded(const std::string& text, std::size_t width) {
    // Counts characters after a lenient UTF-8 decode rather than bytes. Text as wide as the column
    // or wider still gets one space, so columns never run together. Example: "PORT" at width 6
    // gets two spaces.
    const std::size_t chars = Utf8ToWideLenient(text).size();
    return chars >= width ? text + " " : text + std::string(width - chars, ' ');
}

int deviceList(const SuiteFiles& suite, const CommandLine& line) {
    if (!line.words.empty()) return usageError("device list takes no arguments");
    Failure failure;
    const auto devices = ListDevices(suite.serverDb().string(), failure);
    if (!devices) return fail(failure);
    // Each camera's state, while the server runs and has published it.
    std::optional<tessly::PublishedState> state;
    // The published state is read only while the server's lock file is locked. problem and stale
    // are not used here, and without a state the STATE column is left out entirely.
    if (platform::isFileLocked(suite.serverLock().string())) {
        std::string problem;
        bool stale = false;
        state = ReadPublishedState(suite, problem, stale);
    }
    // kNameWidth is one column more than the longest name allowed, so the widest name is still
    // followed by a space.
    constexpr std::size_t kIpWidth = 16, kPortWidth = 6, kChannelsWidth = 9,
                          kNameWidth = kDevNameMaxChars + 1, kPlanWidth = 18;
    std::string table = padded("IP", kIpWidth) + padded("PORT", kPortWidth) +
                        padded("CHANNELS", kChannelsWidth) + padded("NAME", kNameWidth) +
                        (state ? padded("PLAN", kPlanWidth) + "STATE" : std::string("PLAN")) + "\n";
    for (const DeviceRecord& d : *devices) {
        table += padded(d.ip, kIpWidth) + padded(std::to_string(d.port), kPortWidth) +
                 padded(std::to_string(d.channels), kChannelsWidth) + padded(d.name, kNameWidth) +
                 (state ? padded(d.plan, kPlanWidth) + CameraStateText(*state, d.ip) : d.plan) +
                 "\n";
    }
    std::fputs(table.c_str(), stdout);
    return kExitOk;
}

int deviceCommand(const SuiteFiles& suite, const std::vector<std::string>& args, std::istream& in,
                  Followup& followup) {
    if (args.size() < 2) return usageError("device takes add, remove, credentials or list");
    // The list file is brought in line with the database before any subcommand runs. A bare
    // "device" with no subcommand returns before this.
    syncDeviceList(suite);
    const std::string& what = args[1];
    std::string error;
    if (what == "add") {
        const auto line = parse(
            args, 2, {"--port", "--user", "--password-file", "--channels", "--name", "--plan"},
            {"--password-stdin"}, error);
        return line ? deviceAdd(suite, *line, in, followup) : usageError(error);
    }
    if (what == "credentials") {
        const auto line =
            parse(args, 2, {"--user", "--password-file"}, {"--password-stdin"}, error);
        return line ? deviceCredentials(suite, *line, in, followup) : usageError(error);
    }
    // remove and list accept no options, so any "--" argument fails here with the parse error.
    const auto line = parse(args, 2, {}, {}, error);
    if (!line) return usageError(error);
    if (what == "remove") return deviceRemove(suite, *line);
    if (what == "list") return deviceList(suite, *line);
    return usageError("unknown device command \"" + what + "\"");
}

// Every device command ends with the server's state, so nobody is left believing a camera
// records while the server cannot; an add or a change of credentials says whether the server
// records that camera, and exits with kExitNotRecorded when it does not.
int device(const SuiteFiles& suite, const std::vector<std::string>& args, std::istream& in) {
    Followup followup;
    const int exitCode = deviceCommand(suite, args, in, followup);
    // A usage error ends at once, without the closing state line, since nothing was changed.
    if (exitCode == kExitUsage) return exitCode;
    // Only add and credentials set followup.ip, and only after the database change and the server
    // message both succeeded. The camera's verdict then replaces the exit code.
    if (exitCode == kExitOk && !followup.ip.empty()) {
        const CameraOutcome outcome =
            AwaitCameraState(suite, followup.ip, followup.sentAt, kCameraStateWait);
        say(outcome.line);
        return CameraExitCode(outcome.verdict);
    }
    // args[2] is the IP, because a successful remove had exactly one word and parse would have
    // failed on an option there. The size check still guards the index.
    if (exitCode == kExitOk && args[1] == "remove" && args.size() > 2) {
        say(AwaitCameraGone(suite, args[2], kCameraRemoveWait).line);
        return exitCode;
    }
    // Every other outcome, failures included, ends with the server's state line and keeps its own
    // exit code.
    say(ReadServerState(suite).line);
    return exitCode;
}

int init(const SuiteFiles& suite, const std::vector<std::string>& args) {
    if (args.size() != 1) return usageError("init takes no arguments");
    std::string report;
    Failure failure;
    // Success and failure both come from InitLocalConfig; this only prints its report or its
    // failure.
    if (!InitLocalConfig(suite, report, failure)) return fail(failure);
    say(report);
    return kExitOk;
}

int record(const SuiteFiles& suite, const std::vector<std::string>& args) {
    std::string error;
    const auto line = parse(args, 1, {"--channel", "--seconds"}, {}, error);
    if (!line) return usageError(error);
    if (line->words.size() != 1) return usageError("record takes one IP address");
    ClipRequest request;
    int exitCode = kExitOk;
    // Channels count from 0, so the top is kMaxChannels - 1. The camera's own channel count is
    // checked only once it is found below.
    if (!intOption(*line, "--channel", 0, kMaxChannels - 1, request.channel, exitCode) ||
        !intOption(*line, "--seconds", 1, kMaxClipSeconds, request.seconds, exitCode)) {
        return exitCode;
    }
    syncDeviceList(suite);
    Failure failure;
    const auto device = FindDevice(suite.serverDb().string(), line->words[0], failure);
    if (!device) return fail(failure);
    // Example: a camera with 2 channels accepts --channel 0 or 1, and --channel 2 is a usage
    // error.
    if (request.channel >= device->channels) {
        return usageError(device->ip + " has " + std::to_string(device->channels) +
                          " channel(s), counted from 0");
    }
    if (!CheckDeviceName(device->name, failure)) return fail(failure);
    // The target folder is resolved before recording starts, so a missing folder fails without
    // contacting the camera.
    const auto folder = RecordFolder(suite, failure);
    if (!folder) return fail(failure);
    request.device = *device;
    request.folder = *folder;
    say("recording " + device->ip + " channel " + std::to_string(request.channel) + " for " +
        std::to_string(request.seconds) + " s (Ctrl-C ends it sooner)");
    std::string path;
    // RecordClip is given the shared stop flag, which the usage describes as letting Ctrl-C end
    // the clip sooner.
    if (!RecordClip(request, StopRequested(), path, failure)) return fail(failure);
    say("recorded " + path);
    // A recorded clip whose stamp request fails is reported with this prefix and returns the
    // failure's code, not kExitOk.
    if (!AskForStamp(suite, path, kStampPatience, failure)) {
        failure.message = "its stamp was not asked for: " + failure.message;
        return fail(failure);
    }
    say("asked for its stamp");
    return kExitOk;
}

// A native absolute path of a file named on the command line (Windows form or native).
std::optional<std::string> nativeFile(const std::string& name) {
    // A second character ':' marks a Windows-form path such as C:\rec\a.mp4, which toNativePath
    // converts; any other name is taken as native.
    const bool windowsForm = name.size() >= 2 && name[1] == ':';
    const auto native = windowsForm ? platform::toNativePath(std::string_view(name))
                                    : std::optional<std::string>(name);
    if (!native) return std::nullopt;
    std::error_code ec;
    const fs::path absolute = fs::absolute(*native, ec);
    // Relative names resolve against the working directory. Anything that is not a regular file, a
    // directory included, gives nullopt.
    if (ec || !fs::is_regular_file(absolute, ec)) return std::nullopt;
    // lexically_normal folds "." and ".." segments textually, without resolving links.
    return absolute.lexically_normal().string();
}

int stamp(const SuiteFiles& suite, const std::vector<std::string>& args) {
    // Each file is tried on its own, and a bad one is reported while the rest still go.
    if (args.size() < 2) return usageError("stamp takes one or more files");
    int exitCode = kExitOk;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const auto path = nativeFile(args[i]);
        Failure failure;
        if (!path) {
            failure = {kExitFailed, "no such file: " + args[i]};
        } else if (CheckStampable(suite, *path, failure) &&
                   AskForStamp(suite, *path, kStampPatience, failure)) {
            say("asked for the stamp of " + *path);
            continue;
        }
        const int code = fail(failure);
        // The exit code is the first failure's. A missing file followed by a refused one gives
        // kExitFailed.
        if (exitCode == kExitOk) exitCode = code;
    }
    return exitCode;
}

// Says a trouble once, not again until it changes or goes.
class OnceReporter {
public:
    // Prints only when the text differs from the last one, and remembers it either way. After
    // clear(), the same text prints again. Example: "port busy" on three passes prints once; a
    // success clears it, and the next "port busy" prints again.
    void report(const std::string& text) {
        if (text != last_) std::fprintf(stderr, "OXA: %s\n", text.c_str());
        last_ = text;
    }
    void clear() { last_.clear(); }

private:
    std::string last_;
};

int run(const SuiteFiles& suite, const std::vector<std::string>& args) {
    if (args.size() != 1) return usageError("run takes no arguments");
    syncDeviceList(suite);
    // The service address is read once, and the same address is used for every start message and
    // request of this run.
    const Endpoint service = ReadStampAddress(suite);
    // A start and a request that fail for one reason (another program on the port) say it once.
    OnceReporter trouble;
    // The watch calls this for each finished recording, and the AskResult tells it whether to try
    // again later, count the file as asked, or refuse it.
    RecordingWatch watch([&](const std::string& path) {
        Failure failure;
        // The service answers nothing, and only its log would tell of a file it refuses: such
        // a file is named here, and never asked for again while nobody changes it.
        if (!CheckStampable(suite, path, failure)) {
            // A check that fails for another reason than kExitUsage, such as a file that cannot be
            // read yet, is retried later. Only usage-type reasons are final.
            if (failure.exitCode != kExitUsage) return AskResult::later;
            std::fprintf(stderr, "OXA: %s; not asked for again\n", failure.message.c_str());
            return AskResult::refused;
        }
        switch (SendToOwnService(suite, service, path, failure)) {
            case StampSend::sent:
                trouble.clear();
                say("asked for the stamp of " + path);
                return AskResult::asked;
            case StampSend::refused:
                // A path that does not fit a request never will; another program on the port
                // may go.
                if (failure.exitCode == kExitUsage) {
                    std::fprintf(stderr, "OXA: %s; not asked for again\n", failure.message.c_str());
                    return AskResult::refused;
                }
                break;
            case StampSend::retry:
                break;
        }
        // Retries and refusals that may pass fall through to one reporter, so the same cause
        // repeated every pass is printed once.
        trouble.report(failure.message);
        return AskResult::later;
    });
    Failure failure;
    // The watch must be running before the loop; a failed start ends the command with its failure.
    if (!watch.Start(failure)) return fail(failure);

    const auto restartPause = platform::scaled(kServiceRestartPause);
    const auto rescanPeriod = platform::scaled(kRescanPeriod);
    // lastStart is set a full pause in the past, so the first call is not held back by the restart
    // pause.
    auto lastStart = std::chrono::steady_clock::now() - restartPause;
    auto keepServiceAlive = [&] {
        // The services this process started and that ended since.
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        const auto now = std::chrono::steady_clock::now();
        // A running service, or a start less than the pause ago, is left alone, so a service that
        // keeps dying is started at most once per pause.
        if (StampServiceRunning(suite) || now - lastStart < restartPause) return;
        lastStart = now;
        Failure startFailure;
        if (StartStampService(suite, kStampPatience, startFailure)) {
            trouble.clear();
            say("started the stamp service (" + service.text() +
                "; its log: " + ServiceLogPath(suite.stampProgram().parent_path()).string() + ")");
        } else {
            trouble.report(startFailure.message);
        }
    };
    say("watching the recording drives; Ctrl-C ends it");
    // The service is started and the drives walked once before the loop, so recordings finished
    // while no watch ran are found without waiting a rescan period.
    keepServiceAlive();
    watch.Rescan();
    auto lastRescan = std::chrono::steady_clock::now();
    // Each pass keeps the service alive, polls the watch for up to kWatchPass, and rescans once
    // rescanPeriod has passed. StopRequested is checked only between passes.
    while (!StopRequested().load()) {
        keepServiceAlive();
        watch.Poll(kWatchPass);
        if (std::chrono::steady_clock::now() - lastRescan >= rescanPeriod) {
            watch.Rescan();
            lastRescan = std::chrono::steady_clock::now();
        }
    }
    // The stop: a last walk finds every file the server has finished by now (a stop of the
    // suite ends the server first, so that the files the stop cut are among them) and counts
    // those still being written; the finished ones are asked for, and their stamps waited for.
    watch.Rescan();
    // The limit is measured from the end of the last walk and bounds the whole drain, service
    // starts included.
    const auto drainUntil = std::chrono::steady_clock::now() + kStopDrainLimit;
    std::size_t awaiting = watch.AwaitingStampCount();
    // The drain goes on while stamps are awaited or finished files still wait to be asked for, and
    // never past drainUntil. The service is kept alive because the drain depends on it.
    while ((awaiting > 0 || watch.FinishedWaitingCount() > 0) &&
           std::chrono::steady_clock::now() < drainUntil) {
        keepServiceAlive();
        watch.Poll(kStopDrainPass);
        awaiting = watch.AwaitingStampCount();
    }
    std::string stopped = "stopped; " + std::to_string(watch.WaitingCount()) +
                          " recording(s) not asked for yet (still recording, or not taken) wait "
                          "for the next start";
    // Stamps still awaited when the limit is reached are named apart from the files never asked
    // for.
    if (awaiting > 0) {
        stopped += "; " + std::to_string(awaiting) +
                   " asked for are not stamped yet (asked again at the next start)";
    }
    if (const std::size_t refused = watch.RefusedCount(); refused > 0) {
        stopped += "; " + std::to_string(refused) +
                   " the stamp service would refuse were not asked for (named above)";
    }
    say(stopped);
    return kExitOk;
}

}  // namespace

// A function-local static, created on the first call, so every caller shares the one flag. Here
// the run loop and RecordClip read it.
std::atomic<bool>& StopRequested() {
    static std::atomic<bool> stop{false};
    return stop;
}

// No arguments print the usage to stderr as a usage error. Any "--help" or "-h" anywhere, or
// "help" as the command, prints it to stdout and succeeds before any suite file is read.
int Run(const std::vector<std::string>& args, std::istream& in) {
    if (args.empty()) {
        std::fputs(kUsage, stderr);
        return kExitUsage;
    }
    for (const std::string& a : args) {
        if (a == "--help" || a == "-h" || args[0] == "help") {
            std::fputs(kUsage, stdout);
            return kExitOk;
        }
    }
    // The suite's files are resolved once and passed to whichever command runs.
    const SuiteFiles suite = CurrentSuite();
    const std::string& command = args[0];
    if (command == "device") return device(suite, args, in);
    if (command == "init") return init(suite, args);
    if (command == "record") return record(suite, args);
    if (command == "stamp") return stamp(suite, args);
    if (command == "run") return run(suite, args);
    return usageError("unknown command \"" + command + "\"");
}

}  // namespace oxa
