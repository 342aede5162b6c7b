#pragma once

// The design view of a rich editor panel: a QTextEdit that places small clickable badges
// over every link, image and linked image, so the user can reopen the link or image
// editor for exactly that piece of text.

#include <QList>
#include <QPointer>
#include <QString>
#include <QTextEdit>
#include <QVariant>
#include <functional>

class QTextFragment;
class QToolButton;

namespace envelorix {

class LinkMarkerTextEdit : public QTextEdit {
    Q_OBJECT
public:
    // Called with the editor and a range of document positions (end exclusive).
    using RangeAction = std::function<void(LinkMarkerTextEdit *editor, int start, int end)>;

    // What a badge stands for; rebuilt at every refresh.
    struct BadgeTarget {
        QString kind;  // "link", "image" or "image_link"
        QString href;  // trimmed; empty for "image"
        int start = 0;
        int end = 0;
        int image_width = 0;
    };

    LinkMarkerTextEdit(RangeAction link_action, RangeAction image_action, QWidget *parent = nullptr);

    // Removes every badge without rebuilding.
    void clear_link_overlays();
    // One refresh on the next turn of the event loop; further requests meanwhile are dropped.
    void schedule_link_overlays();
    // Rebuilds all badges now.
    void update_link_overlays();

    // The badges currently shown, in creation order (each is a QToolButton on the viewport
    // whose property "badge_kind" is "link" or "image").
    QList<QToolButton *> link_overlays() const;
    bool link_overlays_pending() const { return _refresh_pending; }
    // The targets a refresh would place badges for, filtered and ordered.
    QList<BadgeTarget> _link_overlay_targets() const;

    double _fragment_image_width(const QTextFragment &fragment) const;
    double _target_image_width(const BadgeTarget &target) const;
    static QIcon _overlay_badge_icon(const QString &kind);

protected:
    void resizeEvent(QResizeEvent *event) override;
    // Only local files and compiled-in resources are loaded; a remote image is never fetched.
    QVariant loadResource(int type, const QUrl &name) override;

private:
    RangeAction _link_action;
    RangeAction _image_action;
    QList<QPointer<QToolButton>> _overlays;
    bool _refresh_pending = false;
};

}  // namespace envelorix
