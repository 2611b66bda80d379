/*
 * Turns the server's published state into the line-based text of the state file and back, and
 * keeps the one in-process copy that device and control threads update. Each StatePublisher setter
 * takes m_mutex, changes m_state and calls Publish, though most skip that when nothing changed.
 * Publish formats the text and stamps it with a rising version under that lock. It then drops the
 * lock and writes under m_writeMutex, so a writer holding an older version skips its write instead
 * of replacing a newer one. ParseState is the reader's side: it checks the size, requires pid and
 * phase, and reads channel rows in FormatState's field order.
 */
#include "server/core/state_file.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include <unistd.h>

#include "platform/fs/fs.h"
#include "server/write_log.h"

namespace tessly {
namespace {

// Splits the fields of a channel= line; oneLine turns it into a space in every field but the last,
// so only the reason may hold it.
constexpr char kSeparator = '|';
// Fields of a channel= line: devId, ip, port, channel, state, since, note, reason; parseChannel
// cuts at the first seven separators and leaves the rest to the reason.
constexpr int kChannelFields = 8;

// Spelling of each phase in the phase= line; ParseState accepts exactly these three words back.
const char* phaseName(ServerPhase phase) {
    switch (phase) {
        case ServerPhase::starting:
            return "starting";
        case ServerPhase::idle:
            return "idle";
        case ServerPhase::recording:
            return "recording";
    }
    // Reached only for a value outside the enum, which is then written as starting.
    return "starting";
}

// Spelling of each note; parseChannel maps the same five words back and refuses any other.
const char* noteName(ChannelNote note) {
    switch (note) {
        case ChannelNote::none:
            return "none";
        case ChannelNote::waiting:
            return "waiting";
        case ChannelNote::plan:
            return "plan";
        case ChannelNote::retrying:
            return "retrying";
        case ChannelNote::failure:
            return "failure";
    }
    return "none";
}

// One line of text: a reason or an IP never breaks the file's lines or fields.
std::string oneLine(std::string_view text, bool lastField) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Bytes below 0x20 and DEL become spaces, so a newline in a reason cannot start a line of
        // its own; bytes of 0x80 and up pass, leaving UTF-8 text intact.
        const bool control = static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
        // With lastField false, as for the ip, a bar also becomes a space, since a bar there would
        // shift every later field.
        out.push_back(control || (!lastField && c == kSeparator) ? ' ' : c);
    }
    return out;
}

// True only when from_chars takes every character as a number in T's range: "12x", " 12", an empty
// text and an overflowing value all fail.
template <class T>
bool toNumber(std::string_view text, T& out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

std::optional<PublishedChannel> parseChannel(std::string_view value) {
    std::vector<std::string_view> fields;
    while (static_cast<int>(fields.size()) < kChannelFields - 1) {
        const auto bar = value.find(kSeparator);
        if (bar == std::string_view::npos) return std::nullopt;
        fields.push_back(value.substr(0, bar));
        value.remove_prefix(bar + 1);
    }
    fields.push_back(value);  // the reason may hold the separator
    PublishedChannel row;
    // The ip is taken as it stands; only the numeric fields and the note are checked.
    row.ip = std::string(fields[1]);
    if (!toNumber(fields[0], row.devId) || !toNumber(fields[2], row.port) ||
        !toNumber(fields[3], row.channel) || !toNumber(fields[4], row.state) ||
        !toNumber(fields[5], row.since)) {
        return std::nullopt;
    }
    const std::string_view note = fields[6];
    if (note == "none") {
        row.note = ChannelNote::none;
    } else if (note == "waiting") {
        row.note = ChannelNote::waiting;
    } else if (note == "plan") {
        row.note = ChannelNote::plan;
    } else if (note == "retrying") {
        row.note = ChannelNote::retrying;
    } else if (note == "failure") {
        row.note = ChannelNote::failure;
    } else {
        return std::nullopt;
    }
    row.reason = std::string(fields[7]);
    return row;
}

// A row is keyed by device and channel only; ip and port are data that may change under the same
// key.
bool sameRow(const PublishedChannel& a, const PublishedChannel& b) {
    return a.devId == b.devId && a.channel == b.channel;
}

}  // namespace

// Milliseconds since steady_clock's epoch, which has no relation to wall time and does not go
// backwards while the machine runs.
std::int64_t SteadyMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Writes pid, phase and why, then one channel= line per row in vector order; why and reason keep
// their bars through oneLine because nothing follows them on their line.
std::string FormatState(const PublishedState& state) {
    std::string text = "pid=" + std::to_string(state.pid) + "\nphase=" + phaseName(state.phase) +
                       "\nwhy=" + oneLine(state.why, true) + "\n";
    for (const PublishedChannel& c : state.channels) {
        text += "channel=" + std::to_string(c.devId) + kSeparator + oneLine(c.ip, false) +
                kSeparator + std::to_string(c.port) + kSeparator + std::to_string(c.channel) +
                kSeparator + std::to_string(c.state) + kSeparator + std::to_string(c.since) +
                kSeparator + noteName(c.note) + kSeparator + oneLine(c.reason, true) + "\n";
    }
    return text;
}

// Line numbers in errors count empty lines too. A repeated pid or phase line overrides the earlier
// one, and each channel= line appends a row.
std::optional<PublishedState> ParseState(std::string_view text, std::string& error) {
    if (text.size() > kStateFileMaxBytes) {
        error = "it is larger than " + std::to_string(kStateFileMaxBytes) + " bytes";
        return std::nullopt;
    }
    PublishedState state;
    bool havePid = false, havePhase = false;
    int lineNumber = 0;
    while (!text.empty()) {
        ++lineNumber;
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // When no newline is left, the whole rest is the last line, so a text without a final
        // newline still parses.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty()) continue;
        const auto equals = line.find('=');
        const std::string_view key = line.substr(0, equals);
        const std::string_view value =
            equals == std::string_view::npos ? std::string_view{} : line.substr(equals + 1);
        // Sets error and yields nullopt for the enclosing optional return.
        auto bad = [&] {
            error = "line " + std::to_string(lineNumber) + " is not understood";
            return std::nullopt;
        };
        if (equals == std::string_view::npos) return bad();
        if (key == "pid") {
            // A pid of zero or below is refused, so a parsed state always carries a positive
            // process id.
            if (!toNumber(value, state.pid) || state.pid <= 0) return bad();
            havePid = true;
        } else if (key == "phase") {
            if (value == "starting") {
                state.phase = ServerPhase::starting;
            } else if (value == "idle") {
                state.phase = ServerPhase::idle;
            } else if (value == "recording") {
                state.phase = ServerPhase::recording;
            } else {
                return bad();
            }
            havePhase = true;
        } else if (key == "why") {
            state.why = std::string(value);
        } else if (key == "channel") {
            auto row = parseChannel(value);
            if (!row) return bad();
            state.channels.push_back(std::move(*row));
        }
        // Other keys are left for later writers.
    }
    // Checked after the loop, so pid and phase may appear at any position and in either order.
    if (!havePid || !havePhase) {
        error = "it names no server process or phase";
        return std::nullopt;
    }
    return state;
}

// Function-local static: built on first use and shared by every thread.
StatePublisher& StatePublisher::Instance() {
    static StatePublisher publisher;
    return publisher;
}

// Resets the state to starting with no channels and this process's id even for an empty path; with
// an empty path every later Publish returns at once.
void StatePublisher::Open(const std::string& nativePath) {
    std::unique_lock lock(m_mutex);
    m_path = nativePath;
    m_state = PublishedState{};
    m_state.pid = static_cast<long>(::getpid());
    if (m_path.empty()) return;
    // A file of another user's making, or with wider rights, is replaced by one of ours.
    ::unlink(m_path.c_str());
    Publish(lock);
}

void StatePublisher::SetPhase(ServerPhase phase, const std::string& why) {
    std::unique_lock lock(m_mutex);
    // An unchanged phase and reason write nothing.
    if (m_state.phase == phase && m_state.why == why) return;
    m_state.phase = phase;
    m_state.why = why;
    Publish(lock);
}

ServerPhase StatePublisher::Phase() const {
    std::lock_guard lock(m_mutex);
    return m_state.phase;
}

// A new row gets the current time and a known row keeps its old since whatever the caller passed,
// so here since never moves for a known row.
void StatePublisher::SetChannel(PublishedChannel row) {
    std::unique_lock lock(m_mutex);
    auto& rows = m_state.channels;
    const auto it =
        std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return sameRow(r, row); });
    if (it == rows.end()) {
        row.since = SteadyMilliseconds();
        rows.push_back(std::move(row));
    } else {
        row.since = it->since;
        // Every published field but since is compared; if none differs, the file is not rewritten.
        if (it->ip == row.ip && it->port == row.port && it->state == row.state &&
            it->note == row.note && it->reason == row.reason) {
            return;
        }
        *it = std::move(row);
    }
    Publish(lock);
}

// Rebuilds the list in the order of rows. A row whose device and channel are known with the same
// ip keeps its state, note, reason and since and takes only the new port. Any other row enters as
// given with since set to now, and rows not in rows are dropped. The file is always rewritten.
void StatePublisher::SetDevices(const std::vector<PublishedChannel>& rows) {
    std::unique_lock lock(m_mutex);
    std::vector<PublishedChannel> next;
    next.reserve(rows.size());
    const std::int64_t now = SteadyMilliseconds();
    for (const PublishedChannel& row : rows) {
        const auto known = std::find_if(m_state.channels.begin(), m_state.channels.end(),
                                        [&](const auto& r) { return sameRow(r, row); });
        if (known != m_state.channels.end() && known->ip == row.ip) {
            next.push_back(*known);
            next.back().port = row.port;
        } else {
            next.push_back(row);
            next.back().since = now;
        }
    }
    m_state.channels = std::move(next);
    Publish(lock);
}

// Every row of the device gets the same time stamp; a devId with no rows writes nothing.
void StatePublisher::TouchDevice(int devId) {
    std::unique_lock lock(m_mutex);
    const std::int64_t now = SteadyMilliseconds();
    bool any = false;
    for (PublishedChannel& row : m_state.channels) {
        if (row.devId != devId) continue;
        row.since = now;
        row.state = 1;  // CHANNEL_IDLE: nothing is known of the new start yet
        row.note = ChannelNote::none;
        row.reason.clear();
        any = true;
    }
    if (any) Publish(lock);
}

// Returns a copy taken under the lock, so the caller can read it while other threads keep changing
// the state.
PublishedState StatePublisher::Snapshot() const {
    std::lock_guard lock(m_mutex);
    return m_state;
}

// Entered with the caller's lock held. With a path set, the text and version are taken under
// m_mutex, so versions follow the order of the changes; the lock is then released, so setters do
// not wait on the disk write.
void StatePublisher::Publish(std::unique_lock<std::mutex>& lock) {
    if (m_path.empty()) return;
    const std::string text = FormatState(m_state);
    const std::string path = m_path;
    const std::uint64_t version = ++m_version;
    lock.unlock();
    std::lock_guard write(m_writeMutex);
    if (version <= m_written) return;  // a later text is on disk already
    // Records the newest version handed to the disk, even if that write then fails.
    m_written = version;
    // A failed write leaves the last text; the next change writes again. Said once per run of
    // failures: the client then reads a server that seems to be starting.
    const bool ok =
        platform::writeFileAtomic(path, text, kStateFileMode, platform::ExistingMode::replaced);
    if (!ok && !m_writeFailed) {
        WriteLog("the state file %s cannot be written: OXA cannot tell what the server records",
                 path.c_str());
    }
    m_writeFailed = !ok;
}

}  // namespace tessly
