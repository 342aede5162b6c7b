/*
 * Exercises MailTemplateService, each slot using its own default-constructed service. The tests
 * cover finding placeholders that lack a fallback and the render lookup rules for a JSON context
 * (case, aliases, dotted paths, fallbacks, braces that are not placeholders). They also cover HTML
 * escaping, which applies only in HTML mode, and render_bundle's fixed table wrapper, which
 * disappears when every HTML section renders blank. Finally they check template_image_paths, which
 * keeps only existing files that resolve inside resources/template-images, returned as canonical
 * paths in input order without duplicates.
 */
#include "envelorix/services/mail_template_service.h"
#include "envelorix/core/utils.h"
#include "tests/support/temp_data_dir.h"

#include <QDir>
#include <QFile>
#include <QTest>

using namespace envelorix;

namespace {

// Rows store contexts as JSON text so they fit in a QString column; this turns one back into a
// Json value.
Json context_from(const char *json) { return parse_json_text(QString::fromUtf8(json), Json::object()); }

// Parent folders are made first because QFile does not create them. A failed QVERIFY here returns
// only from this helper, not from the calling test.
void write_file(const QString &path, const QByteArray &bytes = "png") {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

}  // namespace

class MailTemplateServiceTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void placeholders_without_fallback() {
        MailTemplate variant;
        variant.subject_template = QStringLiteral("Invoice { invoice_no } for {company|you}");
        variant.body_html = QStringLiteral("<p>Dear {FirstName}, {invoice_no} {}</p>");
        variant.plain_text_template = QStringLiteral("{sender.company} {dd}");
        // Trace: "{ invoice_no }" counts once its key is trimmed, "{company|you}" has a fallback,
        // "{}" is empty, and the repeated invoice_no in the body is listed once. Order follows
        // subject, body, then plain text.
        QCOMPARE(MailTemplateService().placeholders_without_fallback(variant),
                 QStringList({"invoice_no", "FirstName", "sender.company", "dd"}));
    }

    void render_data();
    void render();
    void escaping_only_in_html_sections();
    void bundle_wrapper_and_blank_sections();
    void template_image_paths();
};

void MailTemplateServiceTest::render_data() {
    QTest::addColumn<QString>("context");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    QTest::newRow("value") << R"({"FirstName": "Ana"})" << "Dear {FirstName|customer}," << "Dear Ana,";
    QTest::newRow("empty value takes the fallback")
        << R"({"FirstName": ""})" << "Dear {FirstName|customer}," << "Dear customer,";
    QTest::newRow("missing key takes the fallback") << "{}" << "Dear {FirstName|customer}," << "Dear customer,";
    QTest::newRow("missing without fallback") << "{}" << "[{FirstName}]" << "[]";
    QTest::newRow("lower case") << R"({"FirstName": "Ana"})" << "{firstname}" << "Ana";
    QTest::newRow("upper case") << R"({"FirstName": "Ana"})" << "{FIRSTNAME}" << "Ana";
    QTest::newRow("alias of a spaced key") << R"({"First Name": "Ana"})" << "{First-Name}|{first_name}"
                                           << "Ana|Ana";
    QTest::newRow("nested by dotted path only")
        << R"({"sender": {"email": "x@example.com"}})" << "{sender.email}|{SENDER.EMAIL}|{email}"
        << "x@example.com|x@example.com|";
    // Everything after the first bar is fallback text, so "{a|b|c}" yields "b|c".
    QTest::newRow("fallback keeps further bars") << "{}" << "{a|b|c}" << "b|c";
    QTest::newRow("key is trimmed") << R"({"name": "Bo"})" << "{ name }" << "Bo";
    QTest::newRow("not placeholders") << R"({"x": "1"})" << "{}{|x}" << "{}{|x}";
    QTest::newRow("doubled braces") << R"({"name": "Bo"})" << "{{name}}" << "{Bo}";
    // A CSS rule looks like a placeholder with key "margin: 0" and no fallback, so it renders as
    // nothing, leaving two spaces.
    QTest::newRow("a style rule loses its braces") << "{}" << "p { margin: 0 } q" << "p  q";
    QTest::newRow("inserted values are not searched again")
        << R"({"a": "{b}", "b": "B"})" << "{a}{b}" << "{b}B";
    // Trace: "{x| " stays literal because a brace opens before any closing brace, "{y}" is missing
    // and becomes empty, and " }" stays, giving "{x|  }".
    QTest::newRow("a brace inside a fallback ends the placeholder") << "{}" << "{x| {y} }" << "{x|  }";
    QTest::newRow("null and numbers") << R"({"n": null, "i": 5, "f": 2.5, "t": true})" << "{n|-}{i}{f}{t}"
                                      << "-52.5True";
    // Hyphens map to underscores one for one: "a--b" finds "a__b", while "a-b" looks for "a_b" and
    // finds nothing.
    QTest::newRow("normalised lookup does not collapse underscores")
        << R"({"a__b": "x"})" << "{a--b}|{a-b}" << "x|";
    QTest::newRow("exact before case-insensitive")
        << R"({"name": "lower", "Name": "upper"})" << "{Name}|{NAME}" << "upper|lower";
    // The nested workflow.name wins even over an exact top-level WorkflowName key.
    QTest::newRow("workflow name aliases") << R"({"WorkflowName": "old", "workflow": {"name": "Run"}})"
                                           << "{WorkflowName}/{workflow_name}/{workflow.name}" << "Run/Run/Run";
    QTest::newRow("file name alias") << R"({"file": {"name": "a.pdf"}})" << "{FileName}" << "a.pdf";
    // {a_b} finds its exact key. {A_B} has none, so it resolves through the alias of "A B".
    QTest::newRow("a later exact key replaces an alias")
        << R"({"A B": "alias", "a_b": "exact"})" << "{a_b}|{A_B}" << "exact|alias";
}
void MailTemplateServiceTest::render() {
    QFETCH(QString, context);
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(MailTemplateService().render(text, context_from(context.toUtf8().constData())), expected);
}

void MailTemplateServiceTest::escaping_only_in_html_sections() {
    const MailTemplateService service;
    const Json context = context_from(R"({"v": "<b>&\"'"})");
    // In HTML mode a value is escaped, including both quote characters.
    QCOMPARE(service.render("{v}", context, true), QStringLiteral("&lt;b&gt;&amp;&quot;&#x27;"));
    QCOMPARE(service.render("{x|<i>}", context, true), QStringLiteral("&lt;i&gt;"));
    // A fallback in an HTML section is HTML source already: it shows its text once.
    QCOMPARE(service.render("{x|Tom &amp; Jerry &lt;3&#33;&nbsp;}", context, true),
             QStringLiteral("Tom &amp; Jerry &lt;3!\u00a0"));
    QCOMPARE(service.render("{x|Tom &amp; Jerry}", context, false), QStringLiteral("Tom &amp; Jerry"));
    QCOMPARE(service.render("<p>{v}</p>", context, true), QStringLiteral("<p>&lt;b&gt;&amp;&quot;&#x27;</p>"));

    MailTemplate variant;
    variant.subject_template = "S {v}";
    variant.body_html = "<p>{v}</p>";
    variant.plain_text_template = "T {v}";
    // Only the HTML section is escaped; the subject and plain text keep the raw value.
    const RenderedBundle bundle = service.render_bundle(variant, context);
    QCOMPARE(bundle.subject, QStringLiteral("S <b>&\"'"));
    QCOMPARE(bundle.text, QStringLiteral("T <b>&\"'"));
    QVERIFY(bundle.html.contains(QStringLiteral("<p>&lt;b&gt;&amp;&quot;&#x27;</p>")));
}

void MailTemplateServiceTest::bundle_wrapper_and_blank_sections() {
    const MailTemplateService service;
    MailTemplate variant;
    variant.heading_html = "  <h1>{title}</h1> ";
    variant.body_html = " {missing} ";
    variant.signature_html = "<p>Sig</p>";
    // The heading is trimmed, the body renders blank and is dropped, and the remaining sections
    // are joined with a newline inside the wrapper.
    const RenderedBundle bundle = service.render_bundle(variant, context_from(R"({"title": "Hi"})"));
    const QString expected = QStringLiteral(
        "<!DOCTYPE html><html><body style=\"margin:0; padding:0; background:#ffffff;\">"
        "<table role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" "
        "style=\"border-collapse:collapse; width:100%; background:#ffffff;\"><tr>"
        "<td align=\"center\" style=\"padding:36px 28px;\">"
        "<table role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" "
        "style=\"border-collapse:collapse; width:100%; max-width:720px; background:#ffffff;\"><tr>"
        "<td style=\"padding:0; color:#1f2937; font-family:Arial, Helvetica, Verdana, Tahoma, sans-serif; "
        "font-size:12pt; font-weight:400; font-style:normal;\"><h1>Hi</h1>\n<p>Sig</p>"
        "</td></tr></table></td></tr></table></body></html>");
    QCOMPARE(bundle.html, expected);

    MailTemplate blank;
    blank.body_html = "{missing}";
    blank.heading_html = "  ";
    // When every section is blank, html is empty with no wrapper at all.
    QCOMPARE(service.render_bundle(blank, Json::object()).html, QString());

    const RenderedBundle none = service.render_bundle(std::nullopt, Json::object());
    QVERIFY(none.subject.isEmpty() && none.html.isEmpty() && none.text.isEmpty());
}

void MailTemplateServiceTest::template_image_paths() {
    test::TempDataDir data;
    QVERIFY(data.is_valid());
    const QString images = QDir(data.path()).filePath("resources/template-images");
    write_file(images + "/logo.png");
    write_file(data.file_path("secret.txt"));
    write_file(images + "/sub/inner.png");
    // A link inside the images folder that points to a file outside it must be rejected like a
    // direct path outside.
    QVERIFY(QFile::link(data.file_path("secret.txt"), images + "/link.png"));

    MailTemplate variant;
    const QString logo = "resources/template-images/logo.png";
    // Trace: the logo's duplicate, the empty string, null, false, 0 and 5 are dropped, and so are
    // the missing file, the absolute path outside, the ".." escape, the relative secret.txt and
    // the outward link. That leaves two paths.
    variant.image_paths_json = QStringLiteral(R"(["%1", "%1", "", null, false, 0, "resources/template-images/missing.png",
        "resources/template-images/sub/inner.png", "%2", "resources/template-images/../../secret.txt",
        "secret.txt", "resources/template-images/link.png", 5])")
                                   .arg(logo, data.file_path("secret.txt"));
    const QStringList paths = MailTemplateService().template_image_paths(variant);
    // Results are canonical paths, so the expected ones are built from the folder's canonical
    // form.
    const QString canonical_images = QFileInfo(images).canonicalFilePath();
    QCOMPARE(paths, QStringList({canonical_images + "/logo.png", canonical_images + "/sub/inner.png"}));

    variant.image_paths_json = "not json";
    // Text that is not JSON and JSON that is not an array both give an empty list, as does a
    // missing template.
    QVERIFY(MailTemplateService().template_image_paths(variant).isEmpty());
    variant.image_paths_json = R"({"a": 1})";
    QVERIFY(MailTemplateService().template_image_paths(variant).isEmpty());
    QVERIFY(MailTemplateService().template_image_paths(std::nullopt).isEmpty());
}

QTEST_GUILESS_MAIN(MailTemplateServiceTest)
#include "tst_mail_template_service.moc"
