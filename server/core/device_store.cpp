// The CServerDB operations on DeviceInfo and Schedule, and the loaders that build the server's
// devices with their channel plans.

#include "common/text.h"
#include "platform/net/socket.h"
#include "server/core/device.h"
#include "server/core/server_db.h"
#include "server/core/state_sink.h"
#include "server/language.h"
#include "server/write_log.h"

namespace {

constexpr int kTextNoData = 21;
constexpr int kScheduleStateWritten = 1;

// A text from the database made safe for one diagnostic line.
std::string printable(const char* text) {
    constexpr std::size_t kMaxChars = 31;
    std::string out;
    for (const char* p = text; *p && out.size() < kMaxChars; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        out.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
    }
    return out;
}

void noDataNotice() {
    // Shown later by the window: never under the device-map lock, never holding up start-up.
    tessly::postNotice(CLanguage::GetInstance()->GetString(kTextNoData));
}

}  // namespace

bool CServerDB::AddDevice(const __DeviceInfo& info) {
    std::lock_guard lock(m_csDB);
    if (!m_bOpen) return false;
    try {
        CppSQLite3Statement find =
            prepareLocked(L"select count(*) from DeviceInfo where IPAddr = ?", {info.IPAddr});
        CppSQLite3Query q = find.execQuery();
        if (!q.eof() && q.getIntField(0) > 0) return false;
        q.finalize();
        execLocked(
            L"insert into DeviceInfo (IPAddr, DevName, Port, ChNum, UserName, Password, DevType) "
            L"values (?, ?, ?, ?, ?, ?, ?)",
            {info.IPAddr, info.DevName, info.Port, info.ChNum, info.UserName, info.Password,
             info.DevType});
        return true;
    } catch (const CppSQLite3Exception&) {
        return false;
    }
}

int CServerDB::GetDeviceID(const std::wstring& ip) {
    std::lock_guard lock(m_csDB);
    if (!m_bOpen) return 0;
    try {
        CppSQLite3Statement find = prepareLocked(
            L"select DevID from DeviceInfo where IPAddr = ? order by DevID limit 1", {ip});
        CppSQLite3Query q = find.execQuery();
        return q.eof() ? 0 : q.getIntField(0);
    } catch (const CppSQLite3Exception&) {
        return 0;
    }
}

bool CServerDB::ModifyDevice(const __DeviceInfo& info) {
    return ExecSQL(
        L"update DeviceInfo set DevName = ?, Port = ?, UserName = ?, Password = ? where DevID = ?",
        {info.DevName, info.Port, info.UserName, info.Password, info.DevID});
}

bool CServerDB::DeleteDevice(const std::wstring& ip) {
    return ExecSQL(L"delete from DeviceInfo where IPAddr = ?", {ip});
}

bool CServerDB::DeleteSchedule(const std::wstring& ip) {
    return ExecSQL(L"delete from Schedule where IPAddr = ?", {ip});
}

bool CServerDB::writePlanLocked(const __ScheduleInfo& info, bool insert) {
    // All 28 rows or none, and no other thread's statement inside the transaction: the caller
    // holds m_csDB.
    m_db.execDML("begin immediate");
    try {
        for (int week = 0; week < kDaysPerWeek; ++week) {
            const __DaySchedule& day = info.day[static_cast<std::size_t>(week)];
            for (int k = 0; k < kPeriodsPerDay; ++k) {
                const __PeriodTime& s = day.start[k];
                const __PeriodTime& e = day.end[k];
                if (insert) {
                    execLocked(
                        L"insert into Schedule (IPAddr, Channel, TimeIndex, State, Week, "
                        L"StartHour, StartMin, StartSec, EndHour, EndMin, EndSec) "
                        L"values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                        {info.IPAddr, info.Channel, k, kScheduleStateWritten, week, s.nHour,
                         s.nMinute, s.nSecond, e.nHour, e.nMinute, e.nSecond});
                } else {
                    execLocked(
                        L"update Schedule set StartHour = ?, StartMin = ?, StartSec = ?, "
                        L"EndHour = ?, EndMin = ?, EndSec = ? "
                        L"where DevID = ? and Channel = ? and TimeIndex = ? and Week = ?",
                        {s.nHour, s.nMinute, s.nSecond, e.nHour, e.nMinute, e.nSecond, info.DevID,
                         info.Channel, k, week});
                }
            }
        }
        m_db.execDML("commit");
        return true;
    } catch (const CppSQLite3Exception&) {
        try {
            m_db.execDML("rollback");
        } catch (const CppSQLite3Exception&) {
        }
        return false;
    }
}

bool CServerDB::AddSchedule(const __ScheduleInfo& info) {
    std::lock_guard lock(m_csDB);
    if (!m_bOpen) return false;
    try {
        // Rows of this IP and channel only: a device's other channels still get their plans.
        CppSQLite3Statement find =
            prepareLocked(L"select count(*) from Schedule where IPAddr = ? and Channel = ?",
                          {info.IPAddr, info.Channel});
        CppSQLite3Query q = find.execQuery();
        if (!q.eof() && q.getIntField(0) > 0) return true;
        q.finalize();
        return writePlanLocked(info, /*insert=*/true);
    } catch (const CppSQLite3Exception&) {
        return false;
    }
}

bool CServerDB::ModifySchedule(const __ScheduleInfo& info) {
    std::lock_guard lock(m_csDB);
    if (!m_bOpen) return false;
    try {
        return writePlanLocked(info, /*insert=*/false);
    } catch (const CppSQLite3Exception&) {
        return false;
    }
}

// Builds the device of the current DeviceInfo row with its plans. None when the row is unusable
// (a diagnostic line says why) or a channel has no plan rows (noPlan set).
std::shared_ptr<CDevice> CServerDB::buildDeviceLocked(CppSQLite3Query& row, bool byIp,
                                                      const std::string& ip, bool& noPlan) {
    noPlan = false;
    __DeviceInfo info;
    info.DevID = byIp ? 0 : row.getIntField("DevID");
    info.Port = row.getIntField("Port");
    info.ChNum = row.getIntField("ChNum");
    info.DevType = row.getIntField("DevType");
    const std::string ipRaw = row.getStringField("IPAddr");
    info.IPAddr = Utf8ToWideLenient(ipRaw);
    const std::string ipPrint = printable(ipRaw.c_str());
    const char* ipText = ipPrint.c_str();
    info.DevName = Utf8ToWideLenient(row.getStringField("DevName"));
    info.UserName = Utf8ToWideLenient(row.getStringField("UserName"));
    info.Password = Utf8ToWideLenient(row.getStringField("Password"));
    const int devId = row.getIntField("DevID");

    if (!IsValidDeviceIp(info.IPAddr)) {
        WriteLog("device %d [%s] skipped: IP address is not dotted IPv4 text", devId, ipText);
        return nullptr;
    }
    if (info.ChNum < 1 || info.ChNum > kMaxDeviceChannels) {
        WriteLog("device %d [%s] skipped: channel count %d is not 1 to 99", devId, ipText,
                 info.ChNum);
        return nullptr;
    }

    auto device = std::make_shared<CDevice>();
    device->SetDeviceInfo(info);
    for (int ch = 0; ch < info.ChNum; ++ch) {
        CppSQLite3Statement plan =
            byIp ? prepareLocked(L"select * from Schedule where IPAddr = ? and Channel = ?",
                                 {Utf8ToWideLenient(ip), ch})
                 : prepareLocked(L"select * from Schedule where DevID = ? and Channel = ?",
                                 {info.DevID, ch});
        CppSQLite3Query rows = plan.execQuery();
        if (rows.eof()) {
            WriteLog("device %d [%s] skipped: channel %d has no plan rows", devId, ipText, ch);
            noPlan = true;
            return nullptr;
        }
        WeekSchedule week{};
        for (; !rows.eof(); rows.nextRow()) {
            const int w = rows.getIntField("Week");
            const int k = rows.getIntField("TimeIndex");
            if (w < 0 || w >= kDaysPerWeek || k < 0 || k >= kPeriodsPerDay) {
                WriteLog("device %d [%s] channel %d: plan row with Week %d, TimeIndex %d skipped",
                         devId, ipText, ch, w, k);
                continue;
            }
            __DaySchedule& day = week[static_cast<std::size_t>(w)];
            day.nWeek = w;
            day.start[k] = {rows.getIntField("StartHour"), rows.getIntField("StartMin"),
                            rows.getIntField("StartSec")};
            day.end[k] = {rows.getIntField("EndHour"), rows.getIntField("EndMin"),
                          rows.getIntField("EndSec")};
        }
        CChannel& channel = *device->m_pChannels[static_cast<std::size_t>(ch)];
        channel.m_Schedule = week;
        // A refused device (credentials that do not fit) keeps showing its connection error.
        channel.m_nChannelState = device->IsRefused() ? CHANNEL_OFFLINE : CHANNEL_IDLE;
    }
    if (device->IsRefused()) {
        WriteLog("device %d [%s] loaded but refused: %s", devId, ipText,
                 device->RefusalReason().c_str());
    }
    return device;
}

bool CServerDB::LoadAllDevices(DeviceMap& devices) {
    bool complete = true;
    bool noPlan = false;
    {
        std::lock_guard lock(m_csDB);
        if (!m_bOpen) return false;
        try {
            CppSQLite3Query rows = m_db.execQuery("select * from DeviceInfo");
            if (rows.eof()) return false;
            for (; !rows.eof(); rows.nextRow()) {
                bool channelWithoutPlan = false;
                auto device = buildDeviceLocked(rows, false, {}, channelWithoutPlan);
                noPlan = noPlan || channelWithoutPlan;
                if (!device) {
                    // One bad device must not keep every camera after it from recording.
                    complete = false;
                    continue;
                }
                devices[device->m_DeviceInfo.DevID] = std::move(device);
            }
        } catch (const CppSQLite3Exception& e) {
            WriteLog("loading the devices failed: %s", e.errorMessage());
            complete = false;
        }
    }
    if (noPlan) noDataNotice();
    return complete;
}

std::shared_ptr<CDevice> CServerDB::LoadDeviceByIP(const std::string& ip) {
    std::shared_ptr<CDevice> device;
    bool noPlan = false;
    {
        std::lock_guard lock(m_csDB);
        if (!m_bOpen) return nullptr;
        if (!platform::isDottedIpv4(ip)) {
            WriteLog("device [%s] not loaded: IP address is not dotted IPv4 text",
                     printable(ip.c_str()).c_str());
            return nullptr;
        }
        try {
            CppSQLite3Statement find = prepareLocked(
                L"select * from DeviceInfo where IPAddr = ? limit 1", {Utf8ToWideLenient(ip)});
            CppSQLite3Query row = find.execQuery();
            if (row.eof()) return nullptr;
            device = buildDeviceLocked(row, true, ip, noPlan);
        } catch (const CppSQLite3Exception& e) {
            WriteLog("loading device [%s] failed: %s", ip.c_str(), e.errorMessage());
            device.reset();
        }
    }
    if (noPlan) noDataNotice();
    return device;
}
