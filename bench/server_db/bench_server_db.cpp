// Measures the event log: events written per second below the 51200-row cap and at it (every
// write an overwrite of the oldest second), and the log search's query of the newest 5120 rows
// of a full table. Works on copies of the delivered database in a temporary folder.
//
//   bench_server_db [events]      (default 5000 events per run)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/sqlite/cppsqlite3.h"
#include "server/core/server_db.h"

namespace {

using Clock = std::chrono::steady_clock;
// Each write rate is the median of 3 runs, and the query's time the median of kRuns * 3 = 9 runs.
constexpr int kRuns = 3;
// The query's buffer holds this many rows, and queryMilliseconds stops the program unless QueryLog
// fills it exactly.
constexpr int kSearchCapacity = 5120;
// With the default 5000 events a run ends at 40000 + 5000 = 45000 rows, below the cap only while
// kMaxLogRows is above that.
constexpr int kBelowCapRows = 40000;

// Uses TMPDIR, or /tmp when it is unset or empty. mkdtemp rewrites the XXXXXX in place, which is
// why the pattern is copied into a writable, NUL-terminated buffer. Any failure ends the program.
std::filesystem::path makeTempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/velmo-bench-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    return buf.data();
}

// A fresh copy holding rows events one second apart, the oldest first.
std::filesystem::path freshDatabase(const std::filesystem::path& dir, int rows) {
    const auto path = dir / "Quillon.db";
    // Overwriting puts back the delivered file each run, so no run sees rows a previous one wrote.
    std::filesystem::copy_file(VELMO_BENCH_DB, path,
                               std::filesystem::copy_options::overwrite_existing);
    CppSQLite3DB raw;
    raw.open(path.c_str(), false);
    // The recursive part counts i from 0 to rows - 1, each row stamped 2015-01-01 plus i seconds;
    // i = 3 gives 2015/01/01 00:00:03. With rows 0 the anchor row 0 is still made, but the outer
    // where i < 0 drops it.
    CppSQLite3Statement s = raw.compileStatement(
        "with recursive n(i) as (select 0 union all select i + 1 from n where i + 1 < ?) "
        "insert into LogInfo select strftime('%Y/%m/%d %H:%M:%S', '2015-01-01', i || ' seconds'), "
        "1, 1, '192.168.1.64', 0, '5' from n where i < ?");
    s.bind(1, rows);
    s.bind(2, rows);
    s.execDML();
    return path;
}

// Takes a copy and sorts it. Three values give the middle one; an even count gives the upper of
// the two middle values.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Writes are timed per run on a fresh copy, as events / elapsed seconds. The count check expects
// rows + events, held down to kMaxLogRows; at the cap, for example, min(kMaxLogRows + 5000,
// kMaxLogRows) leaves the table unchanged in size, every write replacing a row.
double eventsPerSecond(const std::filesystem::path& dir, int rows, int events) {
    std::vector<double> rates;
    for (int run = 0; run < kRuns; ++run) {
        const auto path = freshDatabase(dir, rows);
        CServerDB db;
        if (!db.Open(path.wstring())) std::exit(1);
        const auto start = Clock::now();
        for (int i = 0; i < events; ++i) db.WriteEvent(kLogConnected, L"192.168.1.64", 0);
        const std::chrono::duration<double> took = Clock::now() - start;
        rates.push_back(events / took.count());
        if (db.GetLogCount() != std::min(rows + events, kMaxLogRows)) {
            std::fprintf(stderr, "unexpected row count %d\n", db.GetLogCount());
            std::exit(1);
        }
    }
    return median(rates);
}

double queryMilliseconds(const std::filesystem::path& dir) {
    const auto path = freshDatabase(dir, kMaxLogRows);
    CServerDB db;
    if (!db.Open(path.wstring())) std::exit(1);
    // As the log search composes it: a time range, newest first.
    const SqlQuery query{
        L"select * from LogInfo where Log_Time >= ? and Log_Time <= ? order by Log_Time desc",
        {std::wstring(L"2015/01/01 00:00:00"), std::wstring(L"2099/12/31 23:59:59")}};
    std::vector<__LogInfo> rows(kSearchCapacity);
    std::vector<double> times;
    for (int run = 0; run < kRuns * 3; ++run) {
        const auto start = Clock::now();
        const int n = db.QueryLog(query, rows.data(), kSearchCapacity);
        const std::chrono::duration<double, std::milli> took = Clock::now() - start;
        if (n != kSearchCapacity) std::exit(1);
        times.push_back(took.count());
    }
    return median(times);
}

}  // namespace

int main(int argc, char** argv) {
    // A non-number gives atoi 0, raised to 1 so a run always writes.
    const int events = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5000;
    const auto dir = makeTempDir();
    const double below = eventsPerSecond(dir, kBelowCapRows, events);
    const double atCap = eventsPerSecond(dir, kMaxLogRows, events);
    const double query = queryMilliseconds(dir);
    std::filesystem::remove_all(dir);
    std::printf("events/s below the cap (%d rows + %d): %.0f\n", kBelowCapRows, events, below);
    std::printf("events/s at the cap (%d rows, every write an overwrite): %.0f\n", kMaxLogRows,
                atCap);
    // Above 1 when writes at the cap are slower than below it.
    std::printf("ratio below/at cap: %.2f\n", below / atCap);
    std::printf("QueryLog of the newest %d rows of %d: %.1f ms\n", kSearchCapacity, kMaxLogRows,
                query);
    return 0;
}
