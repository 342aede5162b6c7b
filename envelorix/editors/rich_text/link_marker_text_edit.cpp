#include "envelorix/editors/rich_text/link_marker_text_edit.h"

#include <QToolButton>

namespace envelorix {

LinkMarkerTextEdit::LinkMarkerTextEdit(RangeAction link_action, RangeAction image_action, QWidget *parent)
    : QTextEdit(parent), _link_action(std::move(link_action)), _image_action(std::move(image_action)) {}

void LinkMarkerTextEdit::clear_link_overlays() {}
void LinkMarkerTextEdit::schedule_link_overlays() {}
void LinkMarkerTextEdit::update_link_overlays() {}
QList<QToolButton *> LinkMarkerTextEdit::link_overlays() const { return {}; }
QList<LinkMarkerTextEdit::BadgeTarget> LinkMarkerTextEdit::_link_overlay_targets() const { return {}; }
int LinkMarkerTextEdit::_fragment_image_width(const QTextCursor &, int format_width) { return format_width; }
int LinkMarkerTextEdit::_target_image_width(const BadgeTarget &target) const { return target.image_width; }
QIcon LinkMarkerTextEdit::_overlay_badge_icon(const QString &) { return QIcon(); }
void LinkMarkerTextEdit::resizeEvent(QResizeEvent *event) { QTextEdit::resizeEvent(event); }
QVariant LinkMarkerTextEdit::loadResource(int type, const QUrl &name) { return QTextEdit::loadResource(type, name); }

}  // namespace envelorix
