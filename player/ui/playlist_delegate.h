// How the playlist tree draws a node whose text is wider than the tree: a file name loses its
// start, so that the time of day and the extension stay in sight, also beside the mark of a file
// that cannot be played; a header keeps its "(count)" and shortens its title.
#pragma once

#include <QFontMetrics>
#include <QString>
#include <QStyledItemDelegate>

// Between a file's name and the word that marks a file that cannot be played.
inline constexpr char16_t kUnplayableSeparator[] = u" \u2014 ";
// The end of a file name that a cut never takes: a recording's time of day and extension
// ("hhmmss.avi").
inline constexpr qsizetype kNameTailChars = 10;

// The text as it fits into width pixels. A marked file's name keeps at least its tail, and the
// mark after it is cut at its end instead.
QString ElideNodeText(const QString& text, bool header, const QFontMetrics& metrics, int width,
                      bool marked = false);

class PlaylistDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
};
