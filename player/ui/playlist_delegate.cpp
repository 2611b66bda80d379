/*
 * Shortens playlist node text before the style draws it. ElideNodeText picks one of three cuts: a
 * marked file splits at the last separator and hands name and mark to elideMarkedFile; a plain
 * file is cut at its start; a header ending in "(...)" keeps that count and cuts its title at the
 * end. paint measures the style's text rectangle and passes on its width less a margin on each
 * side.
 */
#include "player/ui/playlist_delegate.h"

#include <QApplication>
#include <QStyle>
#include <algorithm>

#include "player/core/file_check.h"
#include "player/ui/main_frame_wnd.h"

namespace {

QString elideMarkedFile(const QString& name, const QString& mark, const QFontMetrics& metrics,
                        int width) {
    // For example, a 15-character name gives "…" plus its last 10 characters; a name of 10 or
    // fewer characters is its own tail.
    const QString tail = name.size() > kNameTailChars
                             ? QChar(0x2026) + name.right(kNameTailChars)
                             : name;
    // The name's room never drops below the tail's width, so when space runs out the mark is cut
    // before the tail is.
    const int nameRoom =
        std::max(width - metrics.horizontalAdvance(mark), metrics.horizontalAdvance(tail));
    QString shownName = metrics.elidedText(name, Qt::ElideLeft, nameRoom);
    // The metrics' own ellipsis may be wider than the one counted: the tail stays all the same.
    if (!shownName.endsWith(name.right(std::min(name.size(), kNameTailChars)))) shownName = tail;
    // The mark gets whatever width the shown name leaves, cut at its end; with no room left it can
    // shrink to nothing.
    return shownName +
           metrics.elidedText(mark, Qt::ElideRight, width - metrics.horizontalAdvance(shownName));
}

}  // namespace

QString ElideNodeText(const QString& text, bool header, const QFontMetrics& metrics, int width,
                      bool marked) {
    // Text that fits is returned as it is, marked or not.
    if (metrics.horizontalAdvance(text) <= width) return text;
    const QString separator = QString::fromUtf16(kUnplayableSeparator);
    // A separator at position 0 would leave no name, so only cut > 0 counts as a mark.
    const qsizetype cut = marked ? text.lastIndexOf(separator) : -1;
    if (!header && cut > 0) return elideMarkedFile(text.left(cut), text.mid(cut), metrics, width);
    if (!header) return metrics.elidedText(text, Qt::ElideLeft, width);
    const qsizetype open = text.lastIndexOf(QLatin1String(" ("));
    // For example, "Camera 3 (12)" keeps " (12)" and elides "Camera 3" into the width left over.
    // If the title elides to nothing, the whole text is cut at its end instead.
    if (open > 0 && text.endsWith(QLatin1Char(')'))) {
        const QString count = text.mid(open);
        const int room = width - metrics.horizontalAdvance(count);
        const QString title = metrics.elidedText(text.left(open), Qt::ElideRight, room);
        if (!title.isEmpty()) return title + count;
    }
    return metrics.elidedText(text, Qt::ElideRight, width);
}

void PlaylistDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                             const QModelIndex& index) const {
    QStyleOptionViewItem item(option);
    initStyleOption(&item, index);
    const QWidget* widget = item.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    // The room the style gives the text, less the margin it keeps on either side.
    const QRect textRect = style->subElementRect(QStyle::SE_ItemViewItemText, &item, widget);
    const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
    // The tag is compared modulo 16, so a tag of 16 + NODE_TAG_FILE is also drawn as a file.
    const bool file = index.data(kNodeTagRole).toInt() % 16 == NODE_TAG_FILE;
    item.text = ElideNodeText(item.text, !file, item.fontMetrics, textRect.width() - 2 * margin,
                              index.data(kNodeUnplayableRole).toBool());
    style->drawControl(QStyle::CE_ItemViewItem, &item, painter, widget);
}
