// A window built from a skin file: the folder and file come from the derived window, and custom
// tags of the skin are handed to it.
#pragma once

#include <QString>
#include <QWidget>

class CXMLWnd : public QWidget {
public:
    // The program folder (with its trailing separator); skins are found below it.
    explicit CXMLWnd(QString programDir, QWidget* parent = nullptr);

    virtual QString GetWindowClassName() const { return QStringLiteral("XMLWnd"); }
    virtual QString GetSkinFolder() const { return {}; }
    virtual QString GetSkinFile() const { return m_strSkinFile; }
    // The control of a custom tag of the skin, or none.
    virtual QWidget* CreateControl(const QString& tag);
    virtual void InitWindow() {}

    // Builds the skin into the window, then InitWindow. False when the skin cannot be built (the
    // window stays empty and says why on standard error).
    bool Create(const QString& title);

    // A control of this window by its skin name.
    template <typename T = QWidget>
    T* FindControl(const char* name) const {
        return findChild<T*>(QString::fromLatin1(name));
    }

    const QString& ProgramDir() const { return m_programDir; }
    QString SkinPath(const QString& file) const;

protected:
    QString m_strSkinFile = QStringLiteral("Skin.xml");

private:
    QString m_programDir;
};
