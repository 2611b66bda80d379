/*
 * Lets the client ask this suite's stamp service to stamp a file, a request the service never
 * answers. EncodeStampRequest builds the fixed-size request, and SendToOwnService sends it only
 * after WhoListens shows that the port belongs to a process of this suite's stamp program.
 * AskForStamp starts the service through StartStampService when none of its processes runs, then
 * retries the send every 100 ms until it is sent, refused, or the patience is spent.
 * CheckStampable applies the service's refusal rules to a path and is separate from the sending
 * path.
 */
#include "oxa/stamp_link.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "oxa/port_owner.h"
#include "platform/process/process.h"
#include "stampsvc/recording_roots.h"
#include "stampsvc/settings.h"
#include "stampsvc/stamp_request.h"
#include "stampsvc/stamp_rules.h"

namespace oxa {
namespace {

// Pause between looks while the started service comes up, and between send attempts.
constexpr std::chrono::milliseconds kRetryPause{100};

Failure strangerOnPort(const Endpoint& service) {
    return {kExitFailed,
            "the stamp service's port " + service.text() +
                " is held by another program (the stamp service of another suite?): nothing was "
                "sent to it, and this suite's service cannot listen there. Give each suite on "
                "this machine its own BINDADDR in Sumrook/config/language.ini (README: two suites "
                "on one machine)"};
}

// A normal exit reads "exit status N", a kill reads "signal N", and anything else shows the raw
// status.
std::string endText(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

}  // namespace

Endpoint ReadStampAddress(const SuiteFiles& suite) {
    return ReadEndpoint(suite.stampIni(), kServerSection, kPortKey, kStampPort, kBindAddressKey);
}

std::optional<std::string> EncodeStampRequest(const std::string& nativePath) {
    // The path must leave at least one zero byte in its field and hold none itself: with
    // kRequestPathSize 260, a 259-byte path fits and a 260-byte one is refused.
    if (nativePath.empty() || nativePath.size() >= kRequestPathSize ||
        nativePath.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    std::string bytes(kRequestSize, '\0');
    const auto type = static_cast<std::uint32_t>(kRequestStamp);
    // The request type goes in the first 4 bytes, lowest byte first whatever the host's byte
    // order; the path follows at offset 4 and the rest stays zero.
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((type >> (8 * i)) & 0xFF);
    std::memcpy(bytes.data() + 4, nativePath.data(), nativePath.size());
    return bytes;
}

bool CheckStampable(const SuiteFiles& suite, const std::string& nativePath, Failure& failure) {
    char resolved[PATH_MAX];
    // realpath follows links and "..", so the folder check sees where the file really lies; a
    // missing file fails here with kExitFailed.
    if (!::realpath(nativePath.c_str(), resolved)) {
        failure = {kExitFailed, "no such file: " + nativePath};
        return false;
    }
    const std::vector<std::string> roots = RecordingRoots(suite.stampIni().string());
    if (!IsInsideRoots(resolved, roots)) {
        failure = {kExitUsage, nativePath +
                                   " is outside every recording folder, where the stamp service "
                                   "never writes (RecordFiles of a mapped drive, the folders of "
                                   "oxa.db, STAMPROOTS of the service's settings)"};
        return false;
    }
    // A hard link inside may lead to bytes anywhere: the service refuses a file of more than one
    // name, so asking for its stamp would only seem to work.
    struct stat st {};
    // If stat fails here, this check is skipped and StampRefusalOf decides.
    if (::stat(resolved, &st) == 0 && st.st_nlink > 1) {
        failure = {kExitUsage, nativePath +
                                   " has more than one name (a hard link), and the stamp service "
                                   "never writes such a file"};
        return false;
    }
    if (const auto refusal = StampRefusalOf(nativePath, roots)) {
        // A lasting refusal is a usage error not worth repeating; any other may pass, so it is
        // kExitFailed.
        failure = {refusal->lasting ? kExitUsage : kExitFailed,
                   "the stamp service does not stamp " + nativePath + ": " + refusal->why};
        return false;
    }
    return true;
}

bool SendStampRequest(const Endpoint& service, const std::string& nativePath, Failure& failure) {
    const auto bytes = EncodeStampRequest(nativePath);
    // Any path the encoder rejects is kExitUsage, which SendToOwnService turns into refused rather
    // than retry.
    if (!bytes) {
        failure = {kExitUsage, "the path is longer than " + std::to_string(kRequestPathSize - 1) +
                                   " bytes: " + nativePath};
        return false;
    }
    return SendOnce(service, *bytes, "the stamp service", kExitFailed, failure);
}

bool StampServiceRunning(const SuiteFiles& suite) {
    // Only this suite's service counts, not the same program of another folder.
    return !platform::findProgramProcesses(suite.stampProgram().string()).empty();
}

StampSend SendToOwnService(const SuiteFiles& suite, const Endpoint& service,
                           const std::string& nativePath, Failure& failure) {
    switch (WhoListens(service, platform::findProgramProcesses(suite.stampProgram().string()))) {
        case PortHolder::ours:
            if (SendStampRequest(service, nativePath, failure)) return StampSend::sent;
            // A usage failure stops for good; a failed connection is tried again.
            return failure.exitCode == kExitUsage ? StampSend::refused : StampSend::retry;
        case PortHolder::another:
            failure = strangerOnPort(service);
            return StampSend::refused;
        case PortHolder::nobody:
            break;
    }
    failure = {kExitFailed, "the stamp service does not listen on " + service.text()};
    // No listener yet, as just after a start, is retried by AskForStamp.
    return StampSend::retry;
}

bool StartStampService(const SuiteFiles& suite, std::chrono::milliseconds patience,
                       Failure& failure) {
    const std::string program = suite.stampProgram().string();
    if (::access(program.c_str(), X_OK) != 0) {
        failure = {kExitFailed, "the stamp service is not installed: " + program};
        return false;
    }
    // Started now, it could only fail to bind and end.
    const Endpoint service = ReadStampAddress(suite);
    // Checked before starting with no process of ours named, so nothing is started while another
    // program already holds the port.
    if (WhoListens(service, {}) == PortHolder::another) {
        failure = strangerOnPort(service);
        return false;
    }
    const pid_t pid =
        platform::startChildProcess(program, {}, suite.stampProgram().parent_path().string());
    if (pid < 0) {
        failure = {kExitFailed, "cannot start the stamp service " + program};
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        if (WhoListens(service, {pid}) == PortHolder::ours) return true;
        int status = 0;
        // WNOHANG reaps a child that has already ended without blocking; the port is then checked
        // again, because a stranger holding it explains the end.
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            failure =
                WhoListens(service, {}) == PortHolder::another
                    ? strangerOnPort(service)
                    : Failure{kExitFailed, "the stamp service ended at once (" + endText(status) +
                                               ") instead of listening on " + service.text()};
            return false;
        }
        // At the deadline the started child is left running; only false is returned.
        if (std::chrono::steady_clock::now() >= deadline) {
            failure = {kExitFailed,
                       "the stamp service does not listen on " + service.text() + " yet"};
            return false;
        }
        std::this_thread::sleep_for(kRetryPause);
    }
}

bool AskForStamp(const SuiteFiles& suite, const std::string& nativePath,
                 std::chrono::milliseconds patience, Failure& failure) {
    // The start spends up to patience and the send loop then gets a fresh patience, so the whole
    // call may take about twice patience.
    if (!StampServiceRunning(suite) && !StartStampService(suite, patience, failure)) return false;
    const Endpoint service = ReadStampAddress(suite);
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        const StampSend result = SendToOwnService(suite, service, nativePath, failure);
        if (result != StampSend::retry) return result == StampSend::sent;
        // At the deadline the failure from the last attempt is what the caller sees.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kRetryPause);
    }
}

}  // namespace oxa
