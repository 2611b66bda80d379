#include "player/ui/playlist_delegate.h"

#include <QApplication>
#include <QStyle>

#include "player/core/file_check.h"
#include "player/ui/main_frame_wnd.h"

QString ElideNodeText(const QString& text, bool header, const QFontMetrics& metrics, int width) {
    if (metrics.horizontalAdvance(text) <= width) return text;
    if (!header) return metrics.elidedText(text, Qt::ElideLeft, width);
    const qsizetype open = text.lastIndexOf(QLatin1String(" ("));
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
    const bool file = index.data(kNodeTagRole).toInt() % 16 == NODE_TAG_FILE;
    item.text = ElideNodeText(item.text, !file, item.fontMetrics, textRect.width() - 2 * margin);
    style->drawControl(QStyle::CE_ItemViewItem, &item, painter, widget);
}
