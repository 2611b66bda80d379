// How the playlist tree draws a node whose text is wider than the tree: a file name loses its
// start, so that the time of day and the extension stay in sight; a header keeps its "(count)"
// and shortens its title.
#pragma once

#include <QFontMetrics>
#include <QString>
#include <QStyledItemDelegate>

// The text as it fits into width pixels.
QString ElideNodeText(const QString& text, bool header, const QFontMetrics& metrics, int width);

class PlaylistDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
};
