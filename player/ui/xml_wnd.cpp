/*
 * Builds a derived window's skin into it: Create has SkinBuilder make the control tree, handing
 * custom tags to the virtual CreateControl, puts that tree in a margin-free layout, applies the
 * folder's skin.qss and calls InitWindow last.
 */
#include "player/ui/xml_wnd.h"

#include <QFile>
#include <QVBoxLayout>
#include <cstdio>

#include "player/ui/skin_builder.h"

CXMLWnd::CXMLWnd(QString programDir, QWidget* parent)
    : QWidget(parent), m_programDir(std::move(programDir)) {}

QWidget* CXMLWnd::CreateControl(const QString&) { return nullptr; }

QString CXMLWnd::SkinPath(const QString& file) const {
    QString folder = GetSkinFolder();
    folder.replace(QLatin1Char('\\'), QLatin1Char('/'));
    // No separator is added: "/opt/p/" + "skin/main/" + "Skin.xml" gives
    // "/opt/p/skin/main/Skin.xml", so a folder needs its trailing slash.
    return m_programDir + folder + file;
}

bool CXMLWnd::Create(const QString& title) {
    setObjectName(GetWindowClassName());
    setWindowTitle(title);
    QString error;
    QWidget* root = SkinBuilder::Build(
        SkinPath(GetSkinFile()), [this](const QString& tag) { return CreateControl(tag); }, &error);
    if (!root) {
        std::fprintf(stderr, "Lumbrel: %s\n", error.toLocal8Bit().constData());
        return false;
    }
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(root);
    QFile style(SkinPath(QStringLiteral("skin.qss")));
    // A missing or unreadable style sheet is skipped, not an error.
    if (style.open(QIODevice::ReadOnly)) setStyleSheet(QString::fromUtf8(style.readAll()));
    InitWindow();
    return true;
}
