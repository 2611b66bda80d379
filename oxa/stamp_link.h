// Asking the stamp service for stamps: one 260-byte request per file on its port, which the
// service publishes in its settings (MD5PORT), never answered. The client is the program the
// service watches, so it also starts the service when it is not running.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "oxa/failure.h"
#include "oxa/suite_files.h"

namespace oxa {

// MD5PORT, and BINDADDR where the service listens.
Endpoint ReadStampAddress(const SuiteFiles& suite);

// The request's 260 bytes for a file; none when the path does not fit its field.
std::optional<std::string> EncodeStampRequest(const std::string& nativePath);

// Whether the service will stamp the file, by the service's own rules (stampsvc/stamp_rules.h,
// docs/stamp.md) with its folders read as it reads them: a recording, below one of the folders
// where it writes, of one name, in folders only the suite's user may change. The service answers
// no request, so a file it would refuse is refused here first, with the reason: kExitUsage when
// it is refused for what it is or where it lies (asking again is no use), kExitFailed when the
// cause may pass (it is gone, or changed while it was looked at).
bool CheckStampable(const SuiteFiles& suite, const std::string& nativePath, Failure& failure);

// One request for the file (a native absolute path).
bool SendStampRequest(const Endpoint& service, const std::string& nativePath, Failure& failure);

// True while this suite's stamp service runs.
bool StampServiceRunning(const SuiteFiles& suite);

// Starts this suite's stamp service, detached, in its own folder, and waits until it listens.
// False, and nothing started, when another program holds the port; false when the service ended
// at once or did not listen within the patience.
bool StartStampService(const SuiteFiles& suite, std::chrono::milliseconds patience,
                       Failure& failure);

enum class StampSend {
    sent,
    retry,    // the service does not listen (yet), or the connection failed
    refused,  // never to be sent: another program holds the port, or the path does not fit
};

// Sends the request only to this suite's own service: the holder of the port is checked first,
// since a request sent to a stranger would be lost without a word.
StampSend SendToOwnService(const SuiteFiles& suite, const Endpoint& service,
                           const std::string& nativePath, Failure& failure);

// Starts the service when it is not running and sends the request, trying again until the
// service listens or the time is up.
bool AskForStamp(const SuiteFiles& suite, const std::string& nativePath,
                 std::chrono::milliseconds patience, Failure& failure);

}  // namespace oxa
