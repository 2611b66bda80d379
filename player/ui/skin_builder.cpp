/*
 * Turns a skin XML file into a widget tree with no parent. Build opens and size-checks the file,
 * steps past a Window wrapper, and hands the first control element to a Builder. The Builder
 * recurses: make creates the widget for a tag, applyCommon sets the shared attributes, and each
 * child element becomes a tree item, a button menu or a nested widget placed by addChild. The
 * skin's hidden and stretch values travel as widget properties until the widget is placed. When
 * the reader reports an error, the whole tree is deleted.
 */
#include "player/ui/skin_builder.h"

#include <QAction>
#include <QActionGroup>
#include <QBoxLayout>
#include <QButtonGroup>
#include <QComboBox>
#include <QFile>
#include <QGridLayout>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSlider>
#include <QStackedWidget>
#include <QTreeWidget>
#include <QXmlStreamReader>

#include "player/ui/browser_host.h"

namespace {

// A skin is small; a file this large is not one.
constexpr qint64 kMaxSkinBytes = 1 << 20;
// Nesting deeper than this is refused rather than followed.
constexpr int kMaxDepth = 64;

using Attributes = QXmlStreamAttributes;

// Property names that carry visible=false and stretch from applyCommon to where the widget is
// placed: addChild, or Build for the root.
constexpr char kSkinHidden[] = "skinHidden";
constexpr char kSkinStretch[] = "skinStretch";

// One Builder serves one Build call. groups_ shares Option button groups by name across the whole
// file, so options in different layouts can still be exclusive.
class Builder {
public:
    Builder(QXmlStreamReader& xml, const SkinBuilder::CustomControl& custom)
        : xml_(xml), custom_(custom) {}

    // Reads the element the reader stands on (a start element) and what it holds.
    QWidget* element(int depth) {
        // Only nested control elements add depth; TreeNode and Menu do not recurse. After
        // raiseError, every enclosing readNextStartElement returns false, so the recursion unwinds
        // and Build discards the tree.
        if (depth > kMaxDepth) {
            xml_.raiseError(QStringLiteral("the skin nests too deeply"));
            return nullptr;
        }
        const QString tag = xml_.name().toString();
        const Attributes attrs = xml_.attributes();
        // An unknown tag gives no widget, but its children are still read so the reader stays in
        // step; addChild deletes each of them because there is no parent.
        QWidget* widget = make(tag, attrs);
        if (widget) applyCommon(widget, attrs);

        // This loop returns false on this element's end tag, leaving the reader where the caller's
        // loop expects it.
        while (xml_.readNextStartElement()) {
            const QString child = xml_.name().toString();
            if (child == QLatin1String("TreeNode")) {
                treeNode(widget);
            } else if (child == QLatin1String("Menu")) {
                menu(widget);
            } else {
                QWidget* sub = element(depth + 1);
                if (sub) addChild(widget, sub);
            }
        }
        return widget;
    }

private:
    QWidget* make(const QString& tag, const Attributes& a) {
        if (tag == QLatin1String("VerticalLayout") || tag == QLatin1String("HorizontalLayout")) {
            auto* w = new QWidget;
            // The layout is parented to w, so addChild finds it later through parent->layout().
            auto* layout =
                new QBoxLayout(tag.startsWith(QLatin1Char('V')) ? QBoxLayout::TopToBottom
                                                                : QBoxLayout::LeftToRight,
                               w);
            layout->setContentsMargins(margins(a.value(QLatin1String("inset")).toString()));
            layout->setSpacing(a.value(QLatin1String("childpadding")).toInt());
            return w;
        }
        if (tag == QLatin1String("TileLayout")) {
            auto* w = new QWidget;
            auto* layout = new QGridLayout(w);
            layout->setContentsMargins(margins(a.value(QLatin1String("inset")).toString()));
            layout->setSpacing(a.value(QLatin1String("childpadding")).toInt());
            // Columns are stored as at least 1, so the division in addChild never divides by zero.
            w->setProperty("columns", qMax(1, a.value(QLatin1String("columns")).toInt()));
            return w;
        }
        if (tag == QLatin1String("TabLayout")) return new QStackedWidget;
        if (tag == QLatin1String("Button")) return new QPushButton;
        if (tag == QLatin1String("Option")) {
            auto* b = new QPushButton;
            b->setCheckable(true);
            b->setChecked(a.value(QLatin1String("selected")) == QLatin1String("true"));
            const QString group = a.value(QLatin1String("group")).toString();
            if (!group.isEmpty()) {
                // The reference lets the first Option of a group create its QButtonGroup, which is
                // owned by that first button.
                QButtonGroup*& g = groups_[group];
                if (!g) {
                    g = new QButtonGroup(b);
                    g->setExclusive(true);
                }
                g->addButton(b);
            }
            return b;
        }
        if (tag == QLatin1String("Label")) return new QLabel;
        if (tag == QLatin1String("Edit")) return new QLineEdit;
        if (tag == QLatin1String("Combo")) return new QComboBox;
        if (tag == QLatin1String("Slider")) {
            auto* s = new QSlider(Qt::Horizontal);
            // A missing min gives 0 and a missing max gives 100, so max="10" alone makes the range
            // 0..10.
            s->setRange(
                a.value(QLatin1String("min")).toInt(),
                a.hasAttribute(QLatin1String("max")) ? a.value(QLatin1String("max")).toInt() : 100);
            s->setValue(a.value(QLatin1String("value")).toInt());
            return s;
        }
        if (tag == QLatin1String("TreeView")) {
            auto* t = new QTreeWidget;
            t->setHeaderHidden(true);
            t->setRootIsDecorated(true);
            t->setContextMenuPolicy(Qt::CustomContextMenu);
            return t;
        }
        if (tag == QLatin1String("ActiveX")) return new CBrowserHost;
        if (tag == QLatin1String("Control")) {
            auto* w = new QWidget;
            w->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
            return w;
        }
        // The caller is asked only for tags not matched above; its nullptr means no control.
        return custom_ ? custom_(tag) : nullptr;
    }

    static QMargins margins(const QString& text) {
        const QStringList parts = text.split(QLatin1Char(','));
        // Anything other than exactly four comma-separated parts gives zero margins; "2,2,2", for
        // example, gives zeros.
        if (parts.size() != 4) return {};
        return {parts[0].toInt(), parts[1].toInt(), parts[2].toInt(), parts[3].toInt()};
    }

    static void applyCommon(QWidget* w, const Attributes& a) {
        if (a.hasAttribute(QLatin1String("name"))) {
            w->setObjectName(a.value(QLatin1String("name")).toString());
        }
        const QString text = a.value(QLatin1String("text")).toString();
        if (auto* b = qobject_cast<QAbstractButton*>(w)) b->setText(text);
        if (auto* l = qobject_cast<QLabel*>(w)) {
            l->setText(text);
            const QString align = a.value(QLatin1String("align")).toString();
            if (align == QLatin1String("center")) l->setAlignment(Qt::AlignCenter);
            if (align == QLatin1String("right")) {
                l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
            }
        }
        if (auto* e = qobject_cast<QLineEdit*>(w)) e->setText(text);
        if (a.hasAttribute(QLatin1String("tooltip"))) {
            w->setToolTip(a.value(QLatin1String("tooltip")).toString());
        }
        // A width or height that is absent, zero or not a number leaves that size free.
        if (const int width = a.value(QLatin1String("width")).toInt(); width > 0) {
            w->setFixedWidth(width);
        }
        if (const int height = a.value(QLatin1String("height")).toInt(); height > 0) {
            w->setFixedHeight(height);
        }
        if (const int stretch = a.value(QLatin1String("stretch")).toInt(); stretch > 0) {
            w->setProperty(kSkinStretch, stretch);
        }
        if (a.value(QLatin1String("visible")) == QLatin1String("false")) {
            w->setProperty(kSkinHidden, true);
        }
        if (a.value(QLatin1String("enabled")) == QLatin1String("false")) w->setEnabled(false);
    }

    static void addChild(QWidget* parent, QWidget* child) {
        if (!parent) {
            delete child;
            return;
        }
        if (auto* stack = qobject_cast<QStackedWidget*>(parent)) {
            stack->addWidget(child);
            return;
        }
        // The grid is filled row by row: with 3 columns, the fourth child (count 3) goes to row 1,
        // column 0.
        if (auto* grid = qobject_cast<QGridLayout*>(parent->layout())) {
            const int columns = parent->property("columns").toInt();
            const int index = grid->count();
            grid->addWidget(child, index / columns, index % columns);
        } else if (auto* box = qobject_cast<QBoxLayout*>(parent->layout())) {
            box->addWidget(child, child->property(kSkinStretch).toInt());
        } else {
            // A parent without a layout, such as a Control or a custom widget, just takes the
            // child at its own origin.
            child->setParent(parent);
        }
        // A widget hidden by its skin stays hidden when its parent is shown.
        if (child->property(kSkinHidden).toBool()) child->setVisible(false);
    }

    // Items are added at the top level with their name under kNodeNameRole. Outside a tree the
    // node is ignored, and skipCurrentElement consumes its content either way.
    void treeNode(QWidget* parent) {
        const Attributes a = xml_.attributes();
        if (auto* tree = qobject_cast<QTreeWidget*>(parent)) {
            auto* item = new QTreeWidgetItem(tree);
            item->setText(0, a.value(QLatin1String("text")).toString());
            item->setData(0, kNodeNameRole, a.value(QLatin1String("name")).toString());
            item->setExpanded(true);
        }
        xml_.skipCurrentElement();
    }

    // Items become checkable actions in one QActionGroup. Under anything other than a button, the
    // items are read past and no menu is made.
    void menu(QWidget* parent) {
        auto* button = qobject_cast<QPushButton*>(parent);
        QMenu* menu = button ? new QMenu(button) : nullptr;
        QActionGroup* group = menu ? new QActionGroup(menu) : nullptr;
        while (xml_.readNextStartElement()) {
            const Attributes a = xml_.attributes();
            if (menu && xml_.name() == QLatin1String("MenuItem")) {
                QAction* action = menu->addAction(a.value(QLatin1String("text")).toString());
                action->setObjectName(a.value(QLatin1String("name")).toString());
                action->setCheckable(true);
                group->addAction(action);
            }
            xml_.skipCurrentElement();
        }
        if (button) button->setMenu(menu);
    }

    QXmlStreamReader& xml_;
    const SkinBuilder::CustomControl& custom_;
    QHash<QString, QButtonGroup*> groups_;
};

}  // namespace

QWidget* SkinBuilder::Build(const QString& file, const CustomControl& custom, QString* error) {
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly)) {
        if (error) *error = file + QStringLiteral(": ") + in.errorString();
        return nullptr;
    }
    // The limit is 1 MiB, checked before any parsing.
    if (in.size() > kMaxSkinBytes) {
        if (error) *error = file + QStringLiteral(": too large for a skin");
        return nullptr;
    }
    QXmlStreamReader xml(&in);
    QWidget* root = nullptr;
    if (xml.readNextStartElement()) {
        Builder builder(xml, custom);
        // Inside Window only the first control element is built; the reader is not advanced past
        // it, so later siblings are never read.
        if (xml.name() == QLatin1String("Window")) {
            if (xml.readNextStartElement()) root = builder.element(0);
        } else {
            root = builder.element(0);
        }
    }
    // addChild never sees the root, so the root's own hidden flag is applied here.
    if (root && root->property(kSkinHidden).toBool()) root->setVisible(false);
    // A tree that was partly built before an error is deleted with all of its children.
    if (xml.hasError() || !root) {
        if (error) {
            *error = file + QStringLiteral(": ") +
                     (xml.hasError() ? xml.errorString() : QStringLiteral("no control"));
        }
        delete root;
        return nullptr;
    }
    return root;
}
