// Tessly, the recording server.
#include <QApplication>

#include "platform/process/process.h"
#include "server/ui/tessly_app.h"

int main(int argc, char** argv) {
    // Before anything opens a descriptor: each recorded channel holds about two.
    platform::raiseOpenFileLimit();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tessly"));
    return CTesslyAppMain::Run(app);
}
