// The client program run on a ClientSuite whose server is not running: the server's lock file is
// free, and its control port would be on an address of the test's own. The test target names
// OXA_PROGRAM.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "oxa/tests/client_suite.h"
#include "platform/fs/fs.h"
#include "tools/testsupport/loopback.h"

namespace oxatest {

class ClientProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::ofstream(suite.root() / "VELMO/Tessly.lock");
        std::ofstream(suite.files().serverIni())
            << "[SVRCONFIG]\nSVRPORT=20011\nBINDADDR=" << testsupport::privateLoopback() << "\n";
    }
    ProgramResult oxa(const std::vector<std::string>& args, const std::string& input = {}) {
        return runProgram(OXA_PROGRAM, suite.root(), args, input);
    }
    // Everything a refused command must leave as it was.
    std::string state() {
        return platform::readFile(suite.db()).value_or("") + "|" +
               platform::readFile(suite.files().deviceList().string()).value_or("none");
    }

    ClientSuite suite;
};

}  // namespace oxatest
