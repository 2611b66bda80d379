// Builds widgets from the player's skin files (skin/KWP/*.xml).
//
// The skin names every control the program looks for (btnPlay, treePlaylist, ...): a control's
// name becomes its widget's object name, so the window finds it with findChild whatever the
// layout. Elements:
//   Window                       root of a file; its first element is the root control
//   VerticalLayout, HorizontalLayout, TileLayout (columns), TabLayout (one page per child)
//   Button, Option (group, selected), Label, Edit, Combo, Slider (min, max, value), Control
//   TreeView with TreeNode children, ActiveX (a browser host, browser_host.h)
//   Menu with MenuItem children, inside a Button: the button's pop-up menu of actions
//   any other element: handed to the caller, which builds it or gives no control
// Attributes common to controls: name, text, tooltip, width, height, visible, enabled, align
// (left, center, right), inset ("l,t,r,b" content margins of a layout), childpadding (spacing),
// stretch (the share of a layout's spare room).
// Anything else is ignored, so a skin may carry attributes for looks the builder leaves to the
// style sheet.
#pragma once

#include <QString>
#include <QWidget>
#include <functional>

class SkinBuilder {
public:
    // Builds the control of a custom tag (compared without regard to case by the caller), or
    // gives none.
    using CustomControl = std::function<QWidget*(const QString& tag)>;

    // The control tree of the file, without a parent; nullptr when the file cannot be read or
    // is not a skin (the reason in error).
    static QWidget* Build(const QString& file, const CustomControl& custom, QString* error);
};

// Roles of the data that playlist tree items carry.
inline constexpr int kNodeNameRole = Qt::UserRole + 1;
