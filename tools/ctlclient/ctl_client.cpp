/*
 * Command-line client that edits a device database's DeviceInfo and Schedule tables and then tells
 * a local server about the change with a control command over TCP. Run parses the arguments and
 * picks the command. It calls AddDeviceRows, RemoveDeviceRows or SetCredentialRows, each of which
 * validates its input and makes its changes inside one transaction. The DevID they return goes
 * into the command, which SendCommand encodes and sends to a loopback address. The database step
 * always comes before the send, and either step can be skipped with --send-only or --db-only.
 */
#include "tools/ctlclient/ctl_client.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>

#include "common/text.h"
#include "platform/ini/ini_file.h"
#include "platform/net/socket.h"
#include "platform/sqlite/cppsqlite3.h"

namespace ctlclient {
namespace {

// Lock waits can last up to a minute before a statement gives up with a busy error.
constexpr int kBusyTimeoutMs = 60000;
constexpr std::chrono::milliseconds kSendTimeout{5000};
constexpr char kDefaultHost[] = "127.0.0.1";

constexpr char kUsage[] =
    "usage: ctlclient [--db FILE] [--ini FILE] [--host ADDR] [--server-port N] COMMAND ...\n"
    "  add --ip IP [--port N] [--channels N] [--name TEXT] [--user TEXT] [--password TEXT]\n"
    "      [--type N] [--plan always|none|HH:MM:SS-HH:MM:SS]\n"
    "        writes the device's DeviceInfo and Schedule rows, then sends command 1\n"
    "  remove --ip IP            deletes the device's rows, then sends command 2\n"
    "  credentials --ip IP [--user TEXT] [--password TEXT]\n"
    "        changes the device's user name and password, then sends command 4\n"
    "  stop-disk-check           sends command 3\n"
    "  --db-only skips the command; --send-only --devid N skips the database.\n"
    "  The server port is --server-port, else SVRPORT of --ini, else 20011. Loopback only.\n";

// Rolls back unless committed, so a failed step leaves the file as it was.
class Transaction {
public:
    // begin immediate takes the write lock at the start, so the IP lookup and the inserts or
    // deletes that depend on it see the same data. Two clients cannot both add the same IP.
    explicit Transaction(CppSQLite3DB& db) : db_(db) { db_.execDML("begin immediate"); }
    ~Transaction() {
        if (!done_) {
            try {
                // Errors are swallowed because a destructor must not throw, and this often runs
                // while an exception is already unwinding.
                db_.execDML("rollback");
            } catch (const CppSQLite3Exception&) {
            }
        }
    }
    void commit() {
        db_.execDML("commit");
        // Set only after commit succeeds, so a failing commit still leaves the destructor to roll
        // back.
        done_ = true;
    }

private:
    CppSQLite3DB& db_;
    bool done_ = false;
};

void openDb(CppSQLite3DB& db, const std::string& path) {
    db.open(path.c_str(), /*create=*/false);
    // Set right after opening, so every statement on this connection waits for locks instead of
    // failing at once.
    db.setBusyTimeout(kBusyTimeoutMs);
}

std::optional<int> findDevId(CppSQLite3DB& db, const std::string& ip) {
    // Ordered so that, when several rows share an IP, the lowest DevID is the one returned.
    auto stmt = db.compileStatement("select DevID from DeviceInfo where IPAddr = ? order by DevID");
    stmt.bind(1, ip);
    auto q = stmt.execQuery();
    if (q.eof()) return std::nullopt;
    return q.getIntField(0);
}

bool checkText(const std::string& text, std::size_t maxChars, const char* what,
               std::string& error) {
    const auto wide = Utf8ToWide(text);
    if (!wide) {
        error = std::string(what) + " is not valid UTF-8";
        return false;
    }
    // The limit counts wide characters, not UTF-8 bytes: a name of 10 two-byte characters is 20
    // bytes but passes a 10-character limit.
    if (wide->size() > maxChars) {
        error = std::string(what) + " is longer than " + std::to_string(maxChars) + " characters";
        return false;
    }
    return true;
}

bool checkIp(const std::string& ip, std::string& error) {
    if (platform::isDottedIpv4(ip)) return true;
    error = "not a dotted IPv4 address: " + ip;
    return false;
}

bool parseTime(const std::string& text, int& h, int& m, int& s) {
    char tail = 0;
    // The trailing %c catches extra text: "08:00:00x" gives 4 and is rejected. The %2d width
    // splits "123:00:00" into 12 and a failed ':' match, which gives 1. Single digits such as
    // "8:5:0" are accepted.
    if (std::sscanf(text.c_str(), "%2d:%2d:%2d%c", &h, &m, &s, &tail) != 3) return false;
    return h >= 0 && h <= 23 && m >= 0 && m <= 59 && s >= 0 && s <= 59;
}

bool parseInt(const std::string& text, int& out) {
    try {
        std::size_t used = 0;
        out = std::stoi(text, &used);
        // std::stoi throws on empty, non-numeric or out-of-range text. The used check rejects
        // trailing text such as "12abc".
        return used == text.size();
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

// Three outcomes: outer nullopt means the text could not be parsed, an empty inner value means
// "none", and a default PlanPeriod means "always". A range such as "08:00:00-17:30:00" is split at
// its first dash.
std::optional<std::optional<PlanPeriod>> ParsePlan(const std::string& text) {
    if (text == "always") return std::optional<PlanPeriod>(PlanPeriod{});
    if (text == "none") return std::optional<PlanPeriod>();
    const auto dash = text.find('-');
    if (dash == std::string::npos) return std::nullopt;
    PlanPeriod p;
    if (!parseTime(text.substr(0, dash), p.startHour, p.startMin, p.startSec) ||
        !parseTime(text.substr(dash + 1), p.endHour, p.endMin, p.endSec)) {
        return std::nullopt;
    }
    return std::optional<PlanPeriod>(p);
}

std::optional<int> AddDeviceRows(const std::string& dbPath, const DeviceRows& rows,
                                 std::string& error) {
    // An empty name falls back to the IP, and the limits are checked on the value actually stored.
    const std::string name = rows.name.empty() ? rows.ip : rows.name;
    if (!checkIp(rows.ip, error) || !checkText(name, kDevNameMaxChars, "name", error) ||
        !checkText(rows.userName, kCmdCredentialMaxChars, "user name", error) ||
        !checkText(rows.password, kCmdCredentialMaxChars, "password", error)) {
        return std::nullopt;
    }
    // All validation happens before the database is opened, so bad input never takes the write
    // lock.
    if (rows.channels < 1 || rows.port < 1 || rows.port > 0xFFFF) {
        error = "channels must be 1 or more and the port 1 to 65535";
        return std::nullopt;
    }
    try {
        CppSQLite3DB db;
        openDb(db, dbPath);
        Transaction tx(db);
        if (findDevId(db, rows.ip)) {
            error = "a device with IP " + rows.ip + " is already in DeviceInfo";
            // Returning here destroys the Transaction before commit, which rolls back the empty
            // transaction.
            return std::nullopt;
        }
        auto dev = db.compileStatement(
            "insert into DeviceInfo (DevName, IPAddr, Port, ChNum, UserName, Password, DevType) "
            "values (?, ?, ?, ?, ?, ?, ?)");
        dev.bind(1, name);
        dev.bind(2, rows.ip);
        dev.bind(3, rows.port);
        dev.bind(4, rows.channels);
        dev.bind(5, rows.userName);
        dev.bind(6, rows.password);
        dev.bind(7, rows.devType);
        dev.execDML();
        // DevID is taken from the new row's rowid.
        const int devId = static_cast<int>(db.lastRowId());

        auto plan = db.compileStatement(
            "insert into Schedule (DevID, IPAddr, Channel, TimeIndex, State, Week, StartHour, "
            "StartMin, StartSec, EndHour, EndMin, EndSec) values (?, ?, ?, ?, 1, ?, ?, ?, ?, ?, "
            "?, ?)");
        // Writes channels × kPlanDays × kPlanPeriods rows, all with State 1. Only period 0 of each
        // day carries the plan; the other periods, and period 0 when the plan is "none", are all
        // zeros.
        for (int ch = 0; ch < rows.channels; ++ch) {
            for (int week = 0; week < kPlanDays; ++week) {
                for (int k = 0; k < kPlanPeriods; ++k) {
                    const PlanPeriod p =
                        (k == 0 && rows.plan) ? *rows.plan : PlanPeriod{0, 0, 0, 0, 0, 0};
                    plan.bind(1, devId);
                    plan.bind(2, rows.ip);
                    plan.bind(3, ch);
                    plan.bind(4, k);
                    plan.bind(5, week);
                    plan.bind(6, p.startHour);
                    plan.bind(7, p.startMin);
                    plan.bind(8, p.startSec);
                    plan.bind(9, p.endHour);
                    plan.bind(10, p.endMin);
                    plan.bind(11, p.endSec);
                    plan.execDML();
                    // reset lets the same compiled statement be bound and run again on the next
                    // pass.
                    plan.reset();
                }
            }
        }
        plan.finalize();
        dev.finalize();
        tx.commit();
        return devId;
    } catch (const CppSQLite3Exception& e) {
        error = e.errorMessage();
        return std::nullopt;
    }
}

namespace {

// Runs change on the device's rows in one transaction; the device's DevID, or none with the
// reason in error.
std::optional<int> changeDevice(const std::string& dbPath, const std::string& ip,
                                std::string& error,
                                const std::function<void(CppSQLite3DB&, int)>& change) {
    try {
        CppSQLite3DB db;
        openDb(db, dbPath);
        Transaction tx(db);
        const auto devId = findDevId(db, ip);
        if (!devId) {
            error = "no device with IP " + ip;
            return std::nullopt;
        }
        // change may throw CppSQLite3Exception; it is caught below after the transaction has
        // rolled back.
        change(db, *devId);
        tx.commit();
        return devId;
    } catch (const CppSQLite3Exception& e) {
        error = e.errorMessage();
        return std::nullopt;
    }
}

}  // namespace

std::optional<int> RemoveDeviceRows(const std::string& dbPath, const std::string& ip,
                                    std::string& error) {
    if (!checkIp(ip, error)) return std::nullopt;
    // Deletes by IPAddr, so every DeviceInfo and Schedule row with this IP goes. The returned
    // DevID is only the lowest one.
    return changeDevice(dbPath, ip, error, [&ip](CppSQLite3DB& db, int) {
        for (const char* sql :
             {"delete from DeviceInfo where IPAddr = ?", "delete from Schedule where IPAddr = ?"}) {
            auto stmt = db.compileStatement(sql);
            stmt.bind(1, ip);
            stmt.execDML();
        }
    });
}

std::optional<int> SetCredentialRows(const std::string& dbPath, const std::string& ip,
                                     const std::string& userName, const std::string& password,
                                     std::string& error) {
    if (!checkIp(ip, error) || !checkText(userName, kCmdCredentialMaxChars, "user name", error) ||
        !checkText(password, kCmdCredentialMaxChars, "password", error)) {
        return std::nullopt;
    }
    // Only the row with the lowest matching DevID gets the new credentials.
    return changeDevice(dbPath, ip, error, [&](CppSQLite3DB& db, int devId) {
        auto stmt =
            db.compileStatement("update DeviceInfo set UserName = ?, Password = ? where DevID = ?");
        stmt.bind(1, userName);
        stmt.bind(2, password);
        stmt.bind(3, devId);
        stmt.execDML();
    });
}

std::optional<int> FindDevId(const std::string& dbPath, const std::string& ip, std::string& error) {
    // Read-only lookup, so no transaction is opened.
    try {
        CppSQLite3DB db;
        openDb(db, dbPath);
        auto devId = findDevId(db, ip);
        if (!devId) error = "no device with IP " + ip;
        return devId;
    } catch (const CppSQLite3Exception& e) {
        error = e.errorMessage();
        return std::nullopt;
    }
}

bool SendCommand(const std::string& host, int port, const __ControlCommand& command,
                 std::string& error) {
    // Both checks are needed: the address must be dotted IPv4 and begin with "127.". A name such
    // as "localhost" is rejected.
    if (!platform::isDottedIpv4(host) || host.rfind("127.", 0) != 0) {
        error = "the server address must be a loopback address (127.x.y.z): " + host;
        return false;
    }
    if (port < 1 || port > 0xFFFF) {
        error = "bad server port " + std::to_string(port);
        return false;
    }
    // The same 5-second limit applies to the connect and to the send.
    auto fd = platform::connectTcp(host, static_cast<std::uint16_t>(port), kSendTimeout);
    if (!fd) {
        error = "cannot connect to " + host + ":" + std::to_string(port);
        return false;
    }
    const ControlFrame frame = EncodeControlCommand(command);
    if (!platform::sendAll(fd.get(), frame.data(), frame.size(), kSendTimeout)) {
        error = "cannot send the command";
        return false;
    }
    // Success means the whole frame was sent; no reply is read.
    return true;
}

int Run(const std::vector<std::string>& args) {
    std::map<std::string, std::string> opt;
    std::vector<std::string> words;
    bool dbOnly = false;
    bool sendOnly = false;
    // Any other argument starting with "--" takes the next argument as its value, even if that
    // value itself starts with "--". A repeated option keeps its last value.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--db-only") {
            dbOnly = true;
        } else if (a == "--send-only") {
            sendOnly = true;
        } else if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            // Help wins wherever it appears, before any other check.
            return 0;
        } else if (a.rfind("--", 0) == 0) {
            if (i + 1 >= args.size()) {
                std::fprintf(stderr, "ctlclient: %s needs a value\n%s", a.c_str(), kUsage);
                return 2;
            }
            opt[a.substr(2)] = args[++i];
        } else {
            words.push_back(a);
        }
    }
    // Exactly one bare word, the command, is allowed. Exit code 2 marks usage and number errors, 1
    // marks failed operations, and 0 marks success.
    if (words.size() != 1 || (dbOnly && sendOnly)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const std::string& cmd = words[0];
    auto get = [&](const char* key, const std::string& def = {}) {
        const auto it = opt.find(key);
        return it == opt.end() ? def : it->second;
    };
    auto getInt = [&](const char* key, int def, int& out) {
        const auto it = opt.find(key);
        if (it == opt.end()) {
            out = def;
            return true;
        }
        if (parseInt(it->second, out)) return true;
        std::fprintf(stderr, "ctlclient: --%s takes a number\n", key);
        return false;
    };
    auto fail = [](const std::string& error) {
        std::fprintf(stderr, "ctlclient: %s\n", error.c_str());
        return 1;
    };

    const std::string dbPath = get("db");
    // stop-disk-check never touches the database, so --db may be left out for it.
    const bool needDb = !sendOnly && cmd != "stop-disk-check";
    if (needDb && dbPath.empty()) return fail("--db FILE is needed");

    int serverPort = 0;
    int iniPort = kControlPortFirst;
    if (const std::string ini = get("ini"); !ini.empty()) {
        const auto wide = Utf8ToWide(ini);
        if (!wide) return fail("--ini is not a UTF-8 path");
        // Port precedence is --server-port, then SVRPORT from --ini, then kControlPortFirst. The
        // range is checked later, in SendCommand.
        iniPort = platform::iniReadInt(*wide, kSvrConfigSection, kSvrPortKey, kControlPortFirst);
    }
    if (!getInt("server-port", iniPort, serverPort)) return 2;
    const std::string host = get("host", kDefaultHost);

    __ControlCommand command;
    std::string error;
    const std::string ip = get("ip");
    int devId = 0;
    // In send-only mode the DevID comes from --devid, which defaults to 0.
    if (sendOnly && cmd != "stop-disk-check" && !getInt("devid", 0, devId)) return 2;

    if (cmd == "add") {
        command.nCommand = CMD_ADD_DEVICE;
        // The IP is checked even in send-only mode because it is copied into the command.
        if (!checkIp(ip, error)) return fail(error);
        if (!sendOnly) {
            DeviceRows rows;
            rows.ip = ip;
            rows.name = get("name");
            rows.userName = get("user");
            rows.password = get("password");
            if (!getInt("port", kDefaultDevicePort, rows.port) ||
                !getInt("channels", 1, rows.channels) || !getInt("type", 0, rows.devType)) {
                return 2;
            }
            const auto plan = ParsePlan(get("plan", "always"));
            if (!plan) return fail("--plan takes always, none or HH:MM:SS-HH:MM:SS");
            rows.plan = *plan;
            const auto id = AddDeviceRows(dbPath, rows, error);
            if (!id) return fail(error);
            devId = *id;
        }
        std::snprintf(command.IPAddr, sizeof(command.IPAddr), "%s", ip.c_str());
    } else if (cmd == "remove") {
        command.nCommand = CMD_DELETE_DEVICE;
        if (!sendOnly) {
            const auto id = RemoveDeviceRows(dbPath, ip, error);
            if (!id) return fail(error);
            devId = *id;
        }
    } else if (cmd == "credentials") {
        command.nCommand = CMD_SET_USER_PASSWORD;
        const std::string user = get("user");
        const std::string password = get("password");
        // Checked before any database change, even in send-only mode, because both values go into
        // the command.
        if (!checkText(user, kCmdCredentialMaxChars, "user name", error) ||
            !checkText(password, kCmdCredentialMaxChars, "password", error)) {
            return fail(error);
        }
        if (!sendOnly) {
            const auto id = SetCredentialRows(dbPath, ip, user, password, error);
            if (!id) return fail(error);
            devId = *id;
        }
        // snprintf truncates to the field size and always ends the text with a terminator.
        std::snprintf(command.UserName, sizeof(command.UserName), "%s", user.c_str());
        std::snprintf(command.Password, sizeof(command.Password), "%s", password.c_str());
    } else if (cmd == "stop-disk-check") {
        command.nCommand = CMD_STOP_DISK_CHECK;
    } else {
        std::fputs(kUsage, stderr);
        return 2;
    }
    command.DevID = devId;
    // Printed before sending, so the DevID is shown even when the send fails afterwards.
    if (cmd != "stop-disk-check") std::printf("DevID=%d\n", devId);
    if (!dbOnly) {
        if (!SendCommand(host, serverPort, command, error)) return fail(error);
        std::printf("sent command %d to %s:%d\n", command.nCommand, host.c_str(), serverPort);
    }
    std::fflush(stdout);
    return 0;
}

}  // namespace ctlclient
