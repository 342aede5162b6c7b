// Pictures of what the record actions open: the template preview of the first set in each
// of its languages.

#include "envelorix/services/mail_template_service.h"
#include "envelorix/shell/app.h"
#include "envelorix/shell/app_presenters.h"
#include "envelorix/shell/app_services.h"
#include "envelorix/shell/controllers/templates_controller.h"
#include "envelorix/shell/pages/record_pages.h"
#include "envelorix/shell/pages/record_browser.h"
#include "envelorix/shell/template_preview_dialog.h"
#include "envelorix/store/storage.h"

#include <QComboBox>
#include <QDir>
#include <QListWidget>
#include <QTest>
#include <cstdio>

using namespace envelorix;

// Selects the first template on the templates page and previews the controller's selection. It
// returns without writing anything when nothing is selected or when every variant is empty.
void shoot_record_actions(EnvelorixApp &window, const QString &out_dir, int &index) {
    window.show_page(QStringLiteral("mail_templates"));
    qobject_cast<MailTemplatesManagerWidget *>(window.page(QStringLiteral("mail_templates")))
        ->browser->list_widget->setCurrentRow(0);
    const TemplatesController &templates = *window.findChild<TemplatesController *>();
    const auto current = templates.selected();
    if (!current) return;
    // Empty variants are dropped before ordering. The first remaining one is both the variant the
    // preview opens on and the source of its context, together with the stored address books.
    const std::vector<MailTemplate> variants =
        ordered_template_variants(nonempty_template_variants(templates.variants(current)));
    if (variants.empty()) return;
    TemplatePreviewDialog preview(current->name, variants, variants.front(),
                                  template_preview_context(variants.front(),
                                                           read_preview_address_books(*window.services().storage)),
                                  *window.services().mail_template_service, &window);
    preview.show();
    if (!QTest::qWaitForWindowExposed(&preview)) std::fprintf(stderr, "the preview was not exposed\n");
    // Writes one picture per entry in the language combo, named by the entry's data rather than
    // its text. The index advances by the number of languages.
    for (int language = 0; language < preview.language_combo->count(); ++language) {
        preview.language_combo->setCurrentIndex(language);
        // The 150 ms wait lets the preview redraw for the newly chosen language before the grab.
        QTest::qWait(150);
        const QString path = QDir(out_dir).filePath(QStringLiteral("%1-template-preview-%2.png")
                                                        .arg(index++, 2, 10, QLatin1Char('0'))
                                                        .arg(preview.language_combo->currentData().toString()));
        if (!preview.grab().save(path)) std::fprintf(stderr, "could not write %s\n", qPrintable(path));
        else std::printf("%s\n", qPrintable(path));
    }
    preview.close();
}
