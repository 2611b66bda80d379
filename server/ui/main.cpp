// Tessly, the recording server.
#include <QApplication>

#include "server/ui/tessly_app.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tessly"));
    return CTesslyAppMain::Run(app);
}
