/*
 * A text editor that overlays small tool buttons (badges) on links, images and linked images and
 * passes their clicks to the range actions given at construction. Content edits, scrolling and
 * resizing only request a refresh; the refresh runs once on the next turn of the event loop,
 * deletes every badge and rebuilds them all. A rebuild gathers targets block by block from the
 * document's fragments, drops targets covered by a linked image as well as exact repeats, and
 * sorts the rest by position. It then places one badge per kind beside each visible target. The
 * badges live on the viewport and are held through guarded pointers, because they are deleted
 * later and may already be gone.
 */
#include "envelorix/editors/rich_text/link_marker_text_edit.h"

#include "envelorix/editors/rich_text/rich_editor_html.h"

#include "envelorix/lang/translation.h"

#include <QPainter>
#include <QPixmap>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocumentFragment>
#include <QTextImageFormat>
#include <QTimer>
#include <QToolButton>
#include <algorithm>
#include <cmath>

namespace envelorix {

namespace {

// Kind strings shared by targets and badges; a linked image yields one badge of kImage and one of
// kLink.
const QString kImage = QStringLiteral("image");
const QString kLink = QStringLiteral("link");
const QString kImageLink = QStringLiteral("image_link");
constexpr int kBadgeRoom = 14;

// The HTML of the document range [start, end), made by selecting that range with a cursor; it is
// used to read an image's exported width.
QString range_html(QTextDocument *document, int start, int end) {
    QTextCursor cursor(document);
    cursor.setPosition(start);
    cursor.setPosition(end, QTextCursor::KeepAnchor);
    return cursor.selection().toHtml();
}

// Both ends are inclusive, so ranges that only touch, such as [0,5) and [5,8), count as
// overlapping.
bool overlaps(const LinkMarkerTextEdit::BadgeTarget &a, const LinkMarkerTextEdit::BadgeTarget &b) {
    return a.start <= b.end && b.start <= a.end;
}

bool is_image_kind(const QString &kind) { return kind == kImage || kind == kImageLink; }

}  // namespace

LinkMarkerTextEdit::LinkMarkerTextEdit(RangeAction link_action, RangeAction image_action, QWidget *parent)
    : QTextEdit(parent), _link_action(std::move(link_action)), _image_action(std::move(image_action)) {
    // Badges sit above their line; the margin leaves them room above the first line too,
    // where they would otherwise be pushed down onto the text.
    document()->setDocumentMargin(kBadgeRoom);
    // The undo stacks are emptied after setup, so undo starts from the editor's initial state.
    document()->clearUndoRedoStacks();
    // These three signals, and resizing, only schedule a refresh, so a burst of edits or scroll
    // steps costs a single rebuild.
    connect(document(), &QTextDocument::contentsChanged, this, &LinkMarkerTextEdit::schedule_link_overlays);
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, &LinkMarkerTextEdit::schedule_link_overlays);
    connect(horizontalScrollBar(), &QScrollBar::valueChanged, this, &LinkMarkerTextEdit::schedule_link_overlays);
}

void LinkMarkerTextEdit::resizeEvent(QResizeEvent *event) {
    QTextEdit::resizeEvent(event);
    schedule_link_overlays();
}

// A relative URL passes through whatever its scheme; an absolute one passes only with the file or
// qrc scheme, compared in lower case. Anything else gets an empty QVariant, so the document has no
// image data for it.
QVariant LinkMarkerTextEdit::loadResource(int type, const QUrl &name) {
    const QString scheme = name.scheme().toLower();
    if (!name.isRelative() && scheme != QStringLiteral("file") && scheme != QStringLiteral("qrc")) return QVariant();
    return QTextEdit::loadResource(type, name);
}

// Each badge is hidden and detached before deleteLater, so it vanishes and stops being a viewport
// child at once, even though the object is freed later. The guarded pointers skip badges that are
// already deleted.
void LinkMarkerTextEdit::clear_link_overlays() {
    for (const QPointer<QToolButton> &badge : std::as_const(_overlays)) {
        if (!badge) continue;
        badge->hide();
        badge->setParent(nullptr);
        badge->deleteLater();
    }
    _overlays.clear();
}

// The flag makes repeated calls do nothing until the timer fires. update_link_overlays clears the
// flag, so a direct update before the timer fires turns the queued one into a no-op.
void LinkMarkerTextEdit::schedule_link_overlays() {
    if (_refresh_pending) return;
    _refresh_pending = true;
    QTimer::singleShot(0, this, [this] {
        if (_refresh_pending) update_link_overlays();
    });
}

// Pointers whose badge has already been destroyed are skipped.
QList<QToolButton *> LinkMarkerTextEdit::link_overlays() const {
    QList<QToolButton *> badges;
    for (const QPointer<QToolButton> &badge : _overlays) {
        if (badge) badges.append(badge.data());
    }
    return badges;
}

// Returns zero for a fragment that is not an image. Otherwise it returns the width in the image
// format, or, when that width is not positive, the width read back from the fragment's exported
// HTML.
double LinkMarkerTextEdit::_fragment_image_width(const QTextFragment &fragment) const {
    const QTextCharFormat format = fragment.charFormat();
    if (!format.isImageFormat()) return 0;
    const double width = format.toImageFormat().width();
    if (width > 0) return width;
    return exported_image_width(range_html(document(), fragment.position(), fragment.position() + fragment.length()));
}

// Prefers the width from the exported HTML of the whole target range, and falls back to the width
// recorded during collection when that is not positive.
double LinkMarkerTextEdit::_target_image_width(const BadgeTarget &target) const {
    const double width = exported_image_width(range_html(document(), target.start, target.end));
    return width > 0 ? width : target.image_width;
}

QList<LinkMarkerTextEdit::BadgeTarget> LinkMarkerTextEdit::_link_overlay_targets() const {
    // One fragment of the current block: its trimmed href, its document range, whether it is an
    // image, and its width.
    struct Record {
        QString href;
        int start;
        int end;
        bool image;
        double width;
    };
    QList<BadgeTarget> targets;
    // Runs are found per block, so a link that spans two paragraphs becomes two targets.
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
        QList<Record> records;
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            if (!fragment.isValid()) continue;
            const QTextCharFormat format = fragment.charFormat();
            records.append({format.anchorHref().trimmed(), fragment.position(), fragment.position() + fragment.length(),
                            format.isImageFormat(), _fragment_image_width(fragment)});
        }
        // A run of fragments with one href is one link, whatever their formats.
        for (qsizetype i = 0; i < records.size();) {
            const Record &record = records.at(i);
            // A fragment without an href becomes a target only if it is an image; plain text is
            // skipped.
            if (record.href.isEmpty()) {
                if (record.image) targets.append({kImage, QString(), record.start, record.end, int(record.width)});
                ++i;
                continue;
            }
            // The run extends while the next fragment has the same href. For example, fragments
            // "here" at [4,8) and " now" at [8,12), both linking to A, give one link target
            // [4,12).
            qsizetype last = i;
            while (last + 1 < records.size() && records.at(last + 1).href == record.href) ++last;
            BadgeTarget target{kLink, record.href, record.start, records.at(last).end, 0};
            // When the run holds images, the target is narrowed to span from the first image to
            // the last, its width becomes that of the widest image, and it becomes an image link;
            // text in the same run gets no separate badge.
            bool has_image = false;
            for (qsizetype j = i; j <= last; ++j) {
                const Record &part = records.at(j);
                if (!part.image) continue;
                if (!has_image) target.start = part.start;
                has_image = true;
                target.end = part.end;
                target.image_width = std::max(target.image_width, int(part.width));
            }
            if (has_image) target.kind = kImageLink;
            targets.append(target);
            i = last + 1;
        }
    }

    // An image, or a link with the same href, that overlaps a linked image is dropped, because the
    // linked image's own two badges cover it. Exact repeats of kind, href and range are kept only
    // once.
    QList<BadgeTarget> kept;
    for (const BadgeTarget &target : std::as_const(targets)) {
        const bool hidden_by_image_link = std::any_of(targets.cbegin(), targets.cend(), [&](const BadgeTarget &other) {
            if (other.kind != kImageLink || !overlaps(target, other)) return false;
            return target.kind == kImage || (target.kind == kLink && other.href == target.href);
        });
        if (hidden_by_image_link) continue;
        const bool repeated = std::any_of(kept.cbegin(), kept.cend(), [&](const BadgeTarget &other) {
            return other.kind == target.kind && other.href == target.href && other.start == target.start &&
                   other.end == target.end;
        });
        if (!repeated) kept.append(target);
    }
    // Targets are ordered by start, then by end, with an image kind before a link at the same
    // range; the sort is stable, so equal targets keep their collection order.
    std::stable_sort(kept.begin(), kept.end(), [](const BadgeTarget &a, const BadgeTarget &b) {
        if (a.start != b.start) return a.start < b.start;
        if (a.end != b.end) return a.end < b.end;
        return is_image_kind(a.kind) && !is_image_kind(b.kind);
    });
    return kept;
}

void LinkMarkerTextEdit::update_link_overlays() {
    // The flag is cleared first, so a refresh scheduled during this rebuild is not dropped.
    _refresh_pending = false;
    clear_link_overlays();
    QWidget *view = viewport();
    // A viewport of 1 pixel or less, as before layout, gets no badges; the old badges have already
    // been removed.
    if (view->width() <= 1 || view->height() <= 1) return;
    for (const BadgeTarget &target : _link_overlay_targets()) {
        QTextCursor cursor(document());
        QRect rect;
        int x = 0;
        // An image's badge starts 6 pixels to the right of the image: the cursor before the image
        // gives its left edge, and the rounded width is added to it. For example, a left edge of
        // 20 and a width of 99.6 give x = 126.
        if (is_image_kind(target.kind)) {
            cursor.setPosition(target.start);
            rect = cursorRect(cursor);
            x = rect.left() + int(std::nearbyint(_target_image_width(target))) + 6;
        } else {
            // Just after the link's last character, so the badge never covers the next word.
            cursor.setPosition(std::max(target.start, target.end - 1));
            rect = cursorRect(cursor);
            // If the position after the link is on the same line as its last character, the badge
            // starts at that position's left edge; if the link ends at a line wrap, it starts at
            // the right of the last character's rect instead. Either way it is 2 pixels further
            // on.
            QTextCursor after(document());
            after.setPosition(target.end);
            const QRect end_rect = cursorRect(after);
            x = (end_rect.top() == rect.top() ? end_rect.left() : rect.right()) + 2;
        }
        // Targets whose line lies wholly above or below the viewport get no badge.
        if (rect.bottom() < 0 || rect.top() > view->height()) continue;
        // A linked image gets two badges side by side, the image badge first, and each calls its
        // own action on the same range.
        const QStringList kinds = target.kind == kImageLink ? QStringList{kImage, kLink} : QStringList{target.kind};
        for (const QString &kind : kinds) {
            auto *badge = new QToolButton(view);
            badge->setProperty("badge_kind", kind);
            badge->setIcon(_overlay_badge_icon(kind));
            badge->setIconSize(QSize(10, 10));
            // The tooltip, which also becomes the accessible name, is the href when there is one;
            // otherwise it is a translated edit label for the badge's kind.
            badge->setToolTip(!target.href.isEmpty() ? target.href
                              : kind == kLink ? parent_td(this, QStringLiteral("mail_template.edit_hyperlink"),
                                                          QStringLiteral("Edit hyperlink"))
                                              : parent_td(this, QStringLiteral("mail_template.edit_image"),
                                                          QStringLiteral("Edit image")));
            badge->setAccessibleName(badge->toolTip());
            badge->setCursor(Qt::PointingHandCursor);
            badge->setAutoRaise(true);
            badge->setStyleSheet(QStringLiteral(
                "QToolButton { color: #2a5db0; background: #eef5ff; border: 1px solid #97b7ea; border-radius: 7px;"
                " padding: 0px 1px 0px 1px; }"
                "QToolButton:hover { background: #dfeeff; border: 1px solid #6f99d9; }"));
            // The badge is sized before it is placed, because the y offset and the clamp below
            // both use its size.
            badge->adjustSize();
            // A link's badge sits just above its line; an image's line is as high as the image,
            // so its badges go inside that line, beside the image's top, clear of the line before.
            const int y = is_image_kind(target.kind) ? rect.top() : rect.top() - badge->height() + 1;
            // The badge is kept inside the viewport: x stays between 0 and the view width less the
            // badge width, and y stays at 0 or more. For example, x = 590 with a 20-pixel badge in
            // a 600-pixel view becomes 580.
            badge->move(std::clamp(x, 0, std::max(0, view->width() - badge->width())), std::max(0, y));
            const RangeAction &action = kind == kLink ? _link_action : _image_action;
            const int start = target.start;
            const int end = target.end;
            // The lambda copies the action and the range, so a later rebuild does not change what
            // an existing badge does; an empty action makes the click do nothing.
            connect(badge, &QToolButton::clicked, this, [this, action, start, end] {
                if (action) action(this, start, end);
            });
            badge->show();
            _overlays.append(badge);
            // The next badge of the same target starts 2 pixels after this one.
            x += badge->width() + 2;
        }
    }
}

// Draws a 10 by 10 icon in the badge colour with a round-capped 2-pixel pen: two half arcs joined
// by a short line for a link, and for any other kind a frame with a dot and a zigzag.
QIcon LinkMarkerTextEdit::_overlay_badge_icon(const QString &kind) {
    QPixmap pixmap(10, 10);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(QColor(QStringLiteral("#2a5db0")), 2);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    if (kind == kLink) {
        painter.drawArc(QRect(1, 3, 4, 4), 0, 180 * 16);
        painter.drawArc(QRect(5, 3, 4, 4), 180 * 16, 180 * 16);
        painter.drawLine(4, 5, 6, 5);
    } else {
        painter.drawRect(QRect(1, 1, 8, 7));
        painter.drawEllipse(QRect(3, 3, 1, 1));
        const QPoint points[] = {{2, 7}, {4, 5}, {6, 6}, {8, 3}};
        painter.drawPolyline(points, 4);
    }
    painter.end();
    return QIcon(pixmap);
}

}  // namespace envelorix
