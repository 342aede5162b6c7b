#pragma once

// Pieces of the rich editor's format toolbar that need no panel.

#include <QColor>
#include <QIcon>
#include <QString>
#include <QStringList>

class QComboBox;
class QWidget;

namespace envelorix {

// The font list; `families` stands for the platform's font database.
QComboBox *_font_choice_combo(const QStringList &families, const QString &safe_heading, const QString &local_heading,
                              QWidget *parent = nullptr);
// A toolbar icon drawn in the toolbar's colour; `accent` colours the bar of the colour buttons.
QIcon _toolbar_icon(const QString &name, const QColor &accent = QColor());

}  // namespace envelorix
