// ctlclient: edits a device's rows in the server database and tells the running server.
#include <string>
#include <vector>

#include "tools/ctlclient/ctl_client.h"

int main(int argc, char** argv) {
    return ctlclient::Run(std::vector<std::string>(argv + 1, argv + argc));
}
