// Writing the MD5Stamp (see common/stamp.h) into a finished recording; a stamped file is never
// stamped again.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/stamp.h"

// Lets the sender finish with a file it has just closed before the stamp is taken.
inline constexpr std::chrono::milliseconds kStampSettleTime{250};

// Results of WriteFileMD5.
inline constexpr int kStampLeft = 0;     // the file was left as it was
inline constexpr int kStampWritten = 1;  // the stamp was written
// The file is still being recorded (another holder has an exclusive flock on it): a stamp now
// would be wrong for ever, so the caller asks again later.
inline constexpr int kStampBusy = 2;

// Stamps the file that szPath (Windows form through the drive map, or native absolute) names,
// when the rules of stamp_rules.h let it (a recording below the recording roots, in folders only
// the service's user may change) and it is not stamped yet. Every refusal but "already stamped"
// is reported with a line (service_log.h).
int WriteFileMD5(const char* szPath);

// Text from the network for a line of output: control characters escaped.
std::string PrintableText(std::string_view text);
