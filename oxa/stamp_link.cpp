#include "oxa/stamp_link.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <thread>

#include <unistd.h>

#include "platform/process/process.h"
#include "stampsvc/settings.h"
#include "stampsvc/stamp_request.h"

namespace oxa {
namespace {

constexpr std::chrono::milliseconds kRetryPause{100};

}  // namespace

Endpoint ReadStampAddress(const SuiteFiles& suite) {
    return ReadEndpoint(suite.stampIni(), kServerSection, kPortKey, kStampPort, kBindAddressKey);
}

std::optional<std::string> EncodeStampRequest(const std::string& nativePath) {
    if (nativePath.empty() || nativePath.size() >= kRequestPathSize ||
        nativePath.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    std::string bytes(kRequestSize, '\0');
    const auto type = static_cast<std::uint32_t>(kRequestStamp);
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((type >> (8 * i)) & 0xFF);
    std::memcpy(bytes.data() + 4, nativePath.data(), nativePath.size());
    return bytes;
}

bool SendStampRequest(const Endpoint& service, const std::string& nativePath, Failure& failure) {
    const auto bytes = EncodeStampRequest(nativePath);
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

bool StartStampService(const SuiteFiles& suite, Failure& failure) {
    const std::string program = suite.stampProgram().string();
    if (::access(program.c_str(), X_OK) != 0) {
        failure = {kExitFailed, "the stamp service is not installed: " + program};
        return false;
    }
    if (!platform::startProcess(program, {}, suite.stampProgram().parent_path().string())) {
        failure = {kExitFailed, "cannot start the stamp service " + program};
        return false;
    }
    return true;
}

bool AskForStamp(const SuiteFiles& suite, const std::string& nativePath,
                 std::chrono::milliseconds patience, Failure& failure) {
    if (!StampServiceRunning(suite) && !StartStampService(suite, failure)) return false;
    const Endpoint service = ReadStampAddress(suite);
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        if (SendStampRequest(service, nativePath, failure)) return true;
        if (failure.exitCode == kExitUsage || std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(kRetryPause);
    }
}

}  // namespace oxa
