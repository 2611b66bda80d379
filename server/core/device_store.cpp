// The CServerDB operations on DeviceInfo and Schedule, and the loaders that build the server's
// devices with their channel plans.

#include "common/device_rows.h"
#include "common/text.h"
#include "platform/net/socket.h"
#include "server/core/device.h"
#include "server/core/server_db.h"
#include "server/core/state_sink.h"
#include "server/language.h"
#include "server/text_numbers.h"
#include "server/write_log.h"

namespace {

// planOf and buildDeviceLocked index one side's arrays with the other side's bounds, so a change
// to either pair of constants stops the build instead of writing past an array.
static_assert(kDaysPerWeek == device_rows::kPlanDays &&
              kPeriodsPerDay == device_rows::kPlanPeriods);

// A text from the database made safe for one diagnostic line.
std::string printable(const char* text) {
    // Caps the text at 31 characters and turns every byte outside printable ASCII into '?',
    // including each byte of a multi-byte UTF-8 character; for example "10.0.0.\n1" prints as
    // "10.0.0.?1".
    constexpr std::size_t kMaxChars = 31;
    std::string out;
    for (const char* p = text; *p && out.size() < kMaxChars; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        out.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
    }
    return out;
}

// The brace list is positional, so it depends on the member order of DeviceRow: id, name, IP,
// port, channel count, user, password, type, with the wide texts converted to UTF-8.
device_rows::DeviceRow rowOf(const __DeviceInfo& info) {
    return {info.DevID, WideToUtf8(info.DevName),  WideToUtf8(info.IPAddr),   info.Port,
            info.ChNum, WideToUtf8(info.UserName), WideToUtf8(info.Password), info.DevType};
}

// Copies the six time numbers of period k of day w into the same [w][k] cell; the day's nWeek is
// not carried, because the cell's position gives the day.
device_rows::WeekPlan planOf(const WeekSchedule& week) {
    device_rows::WeekPlan plan{};
    for (int w = 0; w < kDaysPerWeek; ++w) {
        const __DaySchedule& day = week[static_cast<std::size_t>(w)];
        for (int k = 0; k < kPeriodsPerDay; ++k) {
            plan[static_cast<std::size_t>(w)][static_cast<std::size_t>(k)] = {
                day.start[k].nHour, day.start[k].nMinute, day.start[k].nSecond,
                day.end[k].nHour,   day.end[k].nMinute,   day.end[k].nSecond};
        }
    }
    return plan;
}

// Both loaders call this only after their m_csDB block has closed.
void noDataNotice() {
    // Shown later by the window: never under the device-map lock, never holding up start-up.
    tessly::postNotice(CLanguage::GetInstance()->GetString(kTextNoData));
}

}  // namespace

// False covers three cases: a row with this IP already exists, the database is closed, or a
// statement failed. The duplicate case raises no exception, so writeRows still returns true, and
// only added tells the caller that a row was written.
bool CServerDB::AddDevice(const __DeviceInfo& info) {
    bool added = false;
    writeRows([&](CppSQLite3DB& db) {
        const device_rows::DeviceRow row = rowOf(info);
        if (device_rows::FindDevice(db, row.ip)) return;
        device_rows::InsertDevice(db, row);
        added = true;
    });
    return added;
}

// 0 means no row, a closed database or a failed query; the caller cannot tell these apart.
int CServerDB::GetDeviceID(const std::wstring& ip) {
    std::lock_guard lock(m_csDB);
    if (!m_bOpen) return 0;
    try {
        const auto row = device_rows::FindDevice(m_db, WideToUtf8(ip));
        return row ? row->devId : 0;
    } catch (const CppSQLite3Exception&) {
        return 0;
    }
}

// True only means that the database was open and no statement threw; whether a row with this id
// matched is not checked here.
bool CServerDB::ModifyDevice(const __DeviceInfo& info) {
    return writeRows([&](CppSQLite3DB& db) { device_rows::UpdateDevice(db, rowOf(info)); });
}

bool CServerDB::DeleteDevice(const std::wstring& ip) {
    return writeRows([&](CppSQLite3DB& db) { device_rows::DeleteDevice(db, WideToUtf8(ip)); });
}

bool CServerDB::DeleteSchedule(const std::wstring& ip) {
    return writeRows([&](CppSQLite3DB& db) { device_rows::DeletePlans(db, WideToUtf8(ip)); });
}

bool CServerDB::AddSchedule(const __ScheduleInfo& info) {
    return writeRows([&](CppSQLite3DB& db) {
        const std::string ip = WideToUtf8(info.IPAddr);
        // Rows of this IP and channel only: a device's other channels still get their plans.
        if (device_rows::HasPlanRows(db, ip, info.Channel)) return;
        // All 28 rows or none; the held m_csDB keeps every other thread's statement out.
        platform::SqliteTransaction tx(db);
        // Only the IP and channel key these rows, not a device id; for that reason LoadDeviceByIP
        // reads plans by IP.
        device_rows::InsertPlan(db, ip, std::nullopt, info.Channel, planOf(info.day));
        // Reached only when every insert succeeded; an exception skips it and writeRows returns
        // false.
        tx.commit();
    });
}

bool CServerDB::ModifySchedule(const __ScheduleInfo& info) {
    return writeRows([&](CppSQLite3DB& db) {
        // Keyed by DevID and channel, unlike AddSchedule, which keys by IP.
        platform::SqliteTransaction tx(db);
        device_rows::UpdatePlan(db, info.DevID, info.Channel, planOf(info.day));
        tx.commit();
    });
}

// Holds m_csDB for the whole step, so a multi-statement step runs without other threads in
// between. A closed database and any CppSQLite3Exception both give false, while other exception
// types pass through to the caller.
bool CServerDB::writeRows(const std::function<void(CppSQLite3DB&)>& step) {
    std::lock_guard lock(m_csDB);
    if (!m_bOpen) return false;
    try {
        step(m_db);
        return true;
    } catch (const CppSQLite3Exception&) {
        return false;
    }
}

// Builds the device of the DeviceInfo row with its plans. None when the row is unusable (a
// diagnostic line says why) or a channel has no plan rows (noPlan set).
std::shared_ptr<CDevice> CServerDB::buildDeviceLocked(const device_rows::DeviceRow& row, bool byIp,
                                                      bool& noPlan) {
    // Reset first so that a caller can reuse one flag across rows.
    noPlan = false;
    __DeviceInfo info;
    // A device loaded by IP gets DevID 0, not the id of its row.
    info.DevID = byIp ? 0 : row.devId;
    info.Port = row.port;
    info.ChNum = row.channels;
    info.DevType = row.devType;
    info.IPAddr = Utf8ToWideLenient(row.ip);
    // ipText points into ipPrint, so ipPrint must outlive every WriteLog below.
    const std::string ipPrint = printable(row.ip.c_str());
    const char* ipText = ipPrint.c_str();
    info.DevName = Utf8ToWideLenient(row.name);
    info.UserName = Utf8ToWideLenient(row.userName);
    info.Password = Utf8ToWideLenient(row.password);
    const int devId = row.devId;

    // Both checks run before any CDevice is made, so a rejected row allocates nothing.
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
        // The control port's device is found by its IP: its plan rows may not carry a key yet.
        const std::vector<device_rows::PlanRow> rows =
            byIp ? device_rows::ReadPlanRows(m_db, row.ip, ch)
                 : device_rows::ReadPlanRows(m_db, row.devId, ch);
        // One channel without rows drops the whole device, including the channels already built;
        // with ChNum 4 and channel 2 empty, the result is nullptr and noPlan is true.
        if (rows.empty()) {
            WriteLog("device %d [%s] skipped: channel %d has no plan rows", devId, ipText, ch);
            noPlan = true;
            return nullptr;
        }
        WeekSchedule week{};
        for (const device_rows::PlanRow& r : rows) {
            const int w = r.week;
            const int k = r.timeIndex;
            // An out-of-range row is skipped, and its slot keeps the zeroed times of week{}.
            if (w < 0 || w >= kDaysPerWeek || k < 0 || k >= kPeriodsPerDay) {
                WriteLog("device %d [%s] channel %d: plan row with Week %d, TimeIndex %d skipped",
                         devId, ipText, ch, w, k);
                continue;
            }
            __DaySchedule& day = week[static_cast<std::size_t>(w)];
            day.nWeek = w;
            day.start[k] = {r.period.startHour, r.period.startMin, r.period.startSec};
            day.end[k] = {r.period.endHour, r.period.endMin, r.period.endSec};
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

// True only when the table has at least one row and every row built; an empty table therefore
// gives false. Devices built before a failure stay in the map.
bool CServerDB::LoadAllDevices(DeviceMap& devices) {
    bool complete = true;
    bool noPlan = false;
    bool anyRow = false;
    {
        std::lock_guard lock(m_csDB);
        if (!m_bOpen) return false;
        try {
            device_rows::ForEachDevice(m_db, [&](const device_rows::DeviceRow& row) {
                anyRow = true;
                bool channelWithoutPlan = false;
                auto device = buildDeviceLocked(row, false, channelWithoutPlan);
                noPlan = noPlan || channelWithoutPlan;
                if (!device) {
                    // One bad device must not keep every camera after it from recording.
                    complete = false;
                    return;
                }
                // A later row with the same DevID replaces the earlier device in the map.
                devices[device->m_DeviceInfo.DevID] = std::move(device);
            });
        } catch (const CppSQLite3Exception& e) {
            WriteLog("loading the devices failed: %s", e.errorMessage());
            complete = false;
        }
    }
    // Posted outside the lock, once per load however many channels lacked plans.
    if (noPlan) noDataNotice();
    return anyRow && complete;
}

// Null for a closed database, text that is not dotted IPv4, no matching row, an unusable row, or a
// query error.
std::shared_ptr<CDevice> CServerDB::LoadDeviceByIP(const std::string& ip) {
    std::shared_ptr<CDevice> device;
    bool noPlan = false;
    {
        std::lock_guard lock(m_csDB);
        if (!m_bOpen) return nullptr;
        // Checked before any query, so malformed text never reaches the database.
        if (!platform::isDottedIpv4(ip)) {
            WriteLog("device [%s] not loaded: IP address is not dotted IPv4 text",
                     printable(ip.c_str()).c_str());
            return nullptr;
        }
        try {
            const auto row = device_rows::FindDevice(m_db, ip);
            if (!row) return nullptr;
            device = buildDeviceLocked(*row, true, noPlan);
        } catch (const CppSQLite3Exception& e) {
            WriteLog("loading device [%s] failed: %s", ip.c_str(), e.errorMessage());
            device.reset();
        }
    }
    if (noPlan) noDataNotice();
    return device;
}
