#include "tools/testsupport/database.h"

namespace testsupport {

std::filesystem::path copyDatabase(const std::filesystem::path& folder, const std::string& name) {
    const std::filesystem::path target = folder / name;
    std::filesystem::copy_file(VELMO_TEST_DB, target,
                               std::filesystem::copy_options::overwrite_existing);
    return target;
}

}  // namespace testsupport
