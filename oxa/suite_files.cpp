#include "oxa/suite_files.h"

#include "platform/paths/paths.h"

namespace oxa {

SuiteFiles CurrentSuite() { return SuiteFiles{platform::suiteDir()}; }

}  // namespace oxa
