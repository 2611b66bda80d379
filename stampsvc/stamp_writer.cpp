#include "stampsvc/stamp_writer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/stamp.h"
#include "platform/clock/clock.h"
#include "platform/net/socket.h"
#include "stampsvc/recording_roots.h"
#include "stampsvc/service_log.h"
#include "stampsvc/settings.h"
#include "stampsvc/stamp_rules.h"

namespace {

void reportLeft(const char* szPath, const std::string& why) {
    ServiceLine("Sumrook: %s not stamped: %s", PrintableText(szPath).c_str(), why.c_str());
}

bool writeAt(int fd, const char* data, std::size_t size, std::int64_t offset) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

// Paths come from the network: control characters never reach a terminal as they are.
std::string PrintableText(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\x%02x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

int WriteFileMD5(const char* szPath) {
    std::this_thread::sleep_for(platform::scaled(kStampSettleTime));

    const std::vector<std::string> roots = RecordingRoots(g_strIniPath);
    std::string native, resolved;
    if (const auto refusal = RefusalOfPath(szPath, roots, native, resolved)) {
        reportLeft(szPath, refusal->why);
        return kStampLeft;
    }
    // No final link is followed and nothing may block: a FIFO or device swapped in after the
    // checks above must never hang the worker.
    platform::UniqueFd fd(
        ::open(native.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        reportLeft(szPath, errno == ELOOP ? "a link, not the recording" : std::strerror(errno));
        return kStampLeft;
    }
    if (const auto refusal = RefusalOfOpenFile(fd.get(), resolved, roots)) {
        reportLeft(szPath, refusal->why);
        return kStampLeft;
    }
    // Held until the stamp is written, so a recorder cannot start writing under the digest.
    if (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return kStampBusy;
        reportLeft(szPath, std::strerror(errno));
        return kStampLeft;
    }
    // Names can be swapped at any moment; the open file cannot: looked at again under the lock
    // and right before the write.
    if (const auto refusal = RefusalOfOpenFile(fd.get(), resolved, roots)) {
        reportLeft(szPath, refusal->why);
        return kStampLeft;
    }
    bool stamped = false;
    if (const auto refusal = RefusalOfHeader(fd.get(), stamped)) {
        reportLeft(szPath, refusal->why);
        return kStampLeft;
    }
    if (stamped) return kStampLeft;

    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || st.st_size < kStampedFrom) {
        reportLeft(szPath, "shorter than the header area");
        return kStampLeft;
    }
    ::posix_fadvise(fd.get(), kStampedFrom, 0, POSIX_FADV_SEQUENTIAL);
    const auto buffer = std::make_unique<unsigned char[]>(kHashChunkSize);
    const auto digest = DigestFromHeaderEnd(fd.get(), st.st_size, buffer.get());
    if (!digest) {
        reportLeft(szPath, "the file came up short while it was read");
        return kStampLeft;
    }
    if (const auto refusal = RefusalOfOpenFile(fd.get(), resolved, roots)) {
        reportLeft(szPath, refusal->why);
        return kStampLeft;
    }
    if (!writeAt(fd.get(), digest->data(), kStampSize, kStampOffset)) {
        reportLeft(szPath, std::string("the stamp cannot be written: ") + std::strerror(errno));
        return kStampLeft;
    }
    return kStampWritten;
}
