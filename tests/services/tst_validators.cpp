/*
 * Tests the form validators for mail profiles and template sets, and the html_has_content check on
 * body HTML. Profile cases merge a change set into a complete, valid form. errors_text lists field
 * errors as field=message and global errors as *=message, joined by |, so both the texts and their
 * order are asserted. Template cases build variants with the variant helper and run the setup,
 * content and combined checks. These include how a later step's message replaces an earlier one
 * under the same field, and how translate callbacks change the texts.
 */
#include "envelorix/services/mail_profile_repository.h"
#include "envelorix/store/storage.h"
#include "envelorix/services/validators.h"
#include "tests/support/temp_data_dir.h"

#include <QTest>

using namespace envelorix;

namespace {

// A complete, valid form of the profile editor.
Json profile_form() {
    // Every profile case starts from this form, so it must pass validate_all with no errors. The
    // same password fills the shared field and both per-service fields.
    return Json{{"profile_name", "New"},       {"use_smtp", true},           {"use_imap", true},
                {"email_address", "a@b.co"},   {"username_mode", "same_as_email"}, {"username", ""},
                {"password", "secret"},        {"smtp_host", "smtp.example.com"}, {"smtp_port", 587},
                {"smtp_auth_required", true},  {"smtp_username", "a@b.co"},  {"smtp_password", "secret"},
                {"imap_host", "imap.example.com"}, {"imap_port", 993},       {"imap_username", "a@b.co"},
                {"imap_password", "secret"},   {"imap_folder", "INBOX"}};
}

QString errors_text(const ValidationResult &result) {
    QStringList parts;
    // Field errors come first, in the order the result holds them, then the global ones under *.
    for (const auto &[field, message] : result.field_errors) parts << field + "=" + message;
    for (const QString &message : result.global_errors) parts << "*=" + message;
    return parts.join(" | ");
}

// id is empty by default and the name defaults to Offer, so most cases only spell out language,
// subject and body.
MailTemplate variant(const QString &lang, const QString &subject, const QString &body, std::optional<qint64> id = {},
                     const QString &name = "Offer") {
    MailTemplate t;
    t.id = id;
    t.name = name;
    t.lang_code = lang;
    t.subject_template = subject;
    t.body_html = body;
    return t;
}

}  // namespace

class ValidatorsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void profile_steps_data();
    void profile_steps();
    void profile_name_checks();
    void profile_merge_keeps_first_place();
    void html_content_data();
    void html_content();
    void template_setup();
    void template_content_data();
    void template_content();
    void template_merge();
};

void ValidatorsTest::profile_steps_data() {
    QTest::addColumn<QString>("changes");
    QTest::addColumn<QString>("errors");
    QTest::newRow("valid") << "{}" << "";
    QTest::newRow("no service") << R"({"use_smtp": false, "use_imap": false})"
                                << "*=At least one service must be enabled: SMTP, IMAP, or both.";
    // Surrounding blanks are ignored, and one character on each side of the dot is enough.
    QTest::newRow("shortest address") << R"({"email_address": " a@b.c "})" << "";
    QTest::newRow("no dot after the at sign") << R"({"email_address": "a@b"})"
                                              << "email_address=Enter a valid email address.";
    QTest::newRow("blank in the address") << R"({"email_address": "a b@c.de"})"
                                          << "email_address=Enter a valid email address.";
    QTest::newRow("custom user name missing") << R"({"username_mode": "custom", "username": " "})"
                                              << "username=Username is required.";
    QTest::newRow("blank password") << R"({"password": "  ", "smtp_password": "  ", "imap_password": "  "})"
                                    << "password=Password is required.";
    // When the shared and both service passwords are empty or blank, the short message is
    // reported. When only the shared field is empty, the message mentions password authentication
    // instead.
    QTest::newRow("empty password everywhere") << R"({"password": "", "smtp_password": "", "imap_password": ""})"
                                               << "password=Password is required.";
    QTest::newRow("empty password in the form only")
        << R"({"password": ""})" << "password=Password is required for password authentication.";
    // An underscore makes a host invalid, while a blank host is reported as missing.
    QTest::newRow("hosts") << R"({"smtp_host": "smtp_host", "imap_host": " "})"
                           << "smtp_host=SMTP host is invalid. | imap_host=IMAP host is required.";
    // An IPv4 address is accepted as the SMTP host, but an IPv6 literal is refused as the IMAP
    // host.
    QTest::newRow("address hosts") << R"({"smtp_host": "192.0.2.1", "imap_host": "2001:db8::1"})"
                                   << "imap_host=IMAP host is invalid.";
    QTest::newRow("smtp host required") << R"({"smtp_host": ""})" << "smtp_host=SMTP host is required.";
    QTest::newRow("port limits pass") << R"({"smtp_port": 1, "imap_port": 65535})" << "";
    QTest::newRow("ports out of range")
        << R"({"smtp_port": 0, "imap_port": 65536})"
        << "smtp_port=SMTP port must be between 1 and 65535. | imap_port=IMAP port must be between 1 and 65535.";
    // A null port counts as out of range, not as a separate missing-value error.
    QTest::newRow("missing port") << R"({"use_imap": false, "smtp_port": null})"
                                  << "smtp_port=SMTP port must be between 1 and 65535.";
    // With authentication off and IMAP disabled, empty SMTP login fields are not errors.
    QTest::newRow("no SMTP login needed")
        << R"({"use_imap": false, "smtp_auth_required": false, "smtp_username": "", "smtp_password": ""})" << "";
    QTest::newRow("imap folders")
        << R"({"imap_folder": " ", "imap_move_processed_to_folder": true, "imap_processed_folder_name": ""})"
        << "imap_folder=IMAP folder is required. | "
           "imap_processed_folder_name=Processed folder name is required when moving processed emails.";
    // With SMTP off, its empty host raises nothing, while the empty IMAP username is reported
    // under the shared username field.
    QTest::newRow("unused halves are not checked")
        << R"({"use_smtp": false, "smtp_host": "", "imap_username": ""})" << "username=Username is required.";
}

void ValidatorsTest::profile_steps() {
    QFETCH(QString, changes);
    QFETCH(QString, errors);
    Json form = profile_form();
    // parse_json_text falls back to an empty object, and update overwrites only the keys the row
    // lists.
    form.update(parse_json_text(changes, Json::object()));
    // No repository is passed here; name clashes are covered in profile_name_checks with a real
    // one.
    const ValidationResult result = MailProfileValidator(nullptr).validate_all(form);
    QCOMPARE(errors_text(result), errors);
    // valid must be false exactly when some error text exists.
    QCOMPARE(result.valid, errors.isEmpty());
}

void ValidatorsTest::profile_name_checks() {
    test::TempDataDir data;
    auto storage = data.open_storage();
    SMTPAccount sales;
    sales.name = "Sales";
    const qint64 smtp_id = storage->save_smtp_account(sales);
    MailProfileRepository repository(*storage);
    const MailProfileValidator validator(&repository);

    // The name matches Sales after trimming, but passing that account's id lets the profile keep
    // its own name.
    QVERIFY(validator.validate_basics({{"profile_name", " Sales "}}, smtp_id, std::nullopt).valid);
    // Without an id, the lower-case name still clashes, so names are compared ignoring case.
    const ValidationResult taken = validator.validate_basics({{"profile_name", "sales"}});
    QCOMPARE(errors_text(taken), QStringLiteral("profile_name=A profile with this name already exists."));
    QVERIFY(!taken.valid);
    QCOMPARE(errors_text(validator.validate_basics({{"profile_name", "  "}})),
             QStringLiteral("profile_name=Profile name is required."));
}

void ValidatorsTest::profile_merge_keeps_first_place() {
    Json form = profile_form();
    form.update(Json{{"profile_name", ""}, {"password", ""}, {"smtp_password", ""}, {"smtp_host", "bad host"},
                     {"email_address", "x"}});
    const ValidationResult result = MailProfileValidator(nullptr).validate_all(form);
    QVERIFY(!result.valid);
    // "password" was first set by the credentials step; the SMTP step's text replaces it in place.
    QCOMPARE(errors_text(result), QStringLiteral("profile_name=Profile name is required. | "
                                                 "email_address=Enter a valid email address. | "
                                                 "password=Password is required. | smtp_host=SMTP host is invalid."));
    // The callback gets a message key and its English fallback; returning the fallback for other
    // keys leaves those texts unchanged.
    const MailProfileValidator translated(nullptr, [](const QString &key, const QString &fallback) {
        return key == QLatin1String("mail_profile.validation_smtp_host_invalid") ? QStringLiteral("Ungueltig") : fallback;
    });
    QCOMPARE(translated.validate_smtp(form).field_error("smtp_host").value(), QStringLiteral("Ungueltig"));
    // validate_defaults passes on a form whose name, password and hosts fail other steps, so it
    // does not check those fields.
    QVERIFY(MailProfileValidator(nullptr).validate_defaults(form).valid);
}

void ValidatorsTest::html_content_data() {
    QTest::addColumn<QString>("html");
    QTest::addColumn<bool>("content");
    // Empty HTML, &nbsp; with or without a semicolon, numeric and named blanks, tags, line breaks
    // and an image alone all count as no content.
    QTest::newRow("empty") << "" << false;
    QTest::newRow("text") << "<p>Hi</p>" << true;
    QTest::newRow("nbsp") << "<p>&nbsp;</p>" << false;
    QTest::newRow("nbsp without semicolon") << "&nbsp" << false;
    QTest::newRow("numeric blanks") << "&#160;&#x20;&#10;&emsp;" << false;
    QTest::newRow("image alone") << "<p><img src=\"resources/template-images/a.png\"></p>" << false;
    QTest::newRow("line breaks") << "<br><BR/><br />\n</P>" << false;
    // Entities that decode to visible characters, unknown entities and a lone < that opens no tag
    // all count as text.
    QTest::newRow("an entity that is text") << "<p>&amp;</p>" << true;
    QTest::newRow("unknown entity stays as text") << "&bogus;" << true;
    QTest::newRow("numeric letter") << "&#65;" << true;
    QTest::newRow("stray angle bracket") << "a < b" << true;
}

void ValidatorsTest::html_content() {
    QFETCH(QString, html);
    QFETCH(bool, content);
    QCOMPARE(html_has_content(html), content);
}

void ValidatorsTest::template_setup() {
    const std::vector<MailTemplate> stored = {variant("en", "S", "B", 1, " Offer "), variant("de", "S", "B", 2, "OFFER"),
                                              variant("en", "S", "B", 3, "Other")};
    // The second argument lists the ids of the set being edited. Variants 1 and 2 are this set, so
    // its own name passes, compared trimmed and ignoring case, while Other still clashes.
    const MailTemplateValidator editing_offer(stored, {1, 2});
    QVERIFY(editing_offer.validate_setup("offer", "en").valid);
    QCOMPARE(errors_text(editing_offer.validate_setup(" other ", " ")),
             QStringLiteral("template_name=A template set with this name already exists. | "
                            "default_language=Choose a default language."));
    // With no ids under edit, the name clashes with the stored Offer variants.
    QCOMPARE(errors_text(MailTemplateValidator(stored).validate_setup("Offer", "en")),
             QStringLiteral("template_name=A template set with this name already exists."));
    QCOMPARE(errors_text(editing_offer.validate_setup("", "en")), QStringLiteral("template_name=Template name is required."));
}

void ValidatorsTest::template_content_data() {
    QTest::addColumn<QString>("default_language");
    QTest::addColumn<QStringList>("variants");  // lang|subject|body
    QTest::addColumn<QString>("errors");
    // A non-default variant with both subject and body empty is accepted; only one that has some
    // content needs both.
    QTest::newRow("valid") << "en" << QStringList({"en|S|<p>B</p>", "de||"}) << "";
    QTest::newRow("default variant missing") << "de" << QStringList({"en||", "fr||"})
                                             << "default_language=The default language variant is missing.";
    QTest::newRow("default matched trimmed and lower-cased") << " EN " << QStringList({" en |S|B"}) << "";
    QTest::newRow("variant body empty") << "en" << QStringList({"en|S|<p>B</p>", "fr|Sujet|<p>&nbsp;</p>"})
                                        << "template_body=Enter body content for fr.";
    // When the default and another variant both lack a body, only the default's message is kept
    // under template_body.
    QTest::newRow("default message stays")
        << "en" << QStringList({"en|S|", "fr|Sujet|"})
        << "template_body=Enter body content for the default language template.";
    // Each field holds one message: fr, the first failing variant, names it, and de's same fault
    // adds nothing.
    QTest::newRow("first variant message stays")
        << "en" << QStringList({"en|S|B", "fr||B", "de||B"}) << "template_subject=Enter a subject for fr.";
    QTest::newRow("empty code") << "" << QStringList({"|S|B", "de|S|"})
                                << "template_body=Enter body content for de.";
    // A variant with an empty code is called the selected language in the message.
    QTest::newRow("empty code names the selected language")
        << "de" << QStringList({"de|S|B", "||B"}) << "template_subject=Enter a subject for the selected language.";
    QTest::newRow("both default messages") << "en" << QStringList({"en||"})
                                           << "template_subject=Enter a subject for the default language template. | "
                                              "template_body=Enter body content for the default language template.";
}

void ValidatorsTest::template_content() {
    QFETCH(QString, default_language);
    QFETCH(QStringList, variants);
    QFETCH(QString, errors);
    std::vector<MailTemplate> list;
    for (const QString &spec : variants) {
        // split keeps empty parts, so de|| gives three fields with an empty subject and body.
        const QStringList parts = spec.split('|');
        list.push_back(variant(parts[0], parts[1], parts[2]));
    }
    const ValidationResult result = MailTemplateValidator({}).validate_content(list, default_language);
    QCOMPARE(errors_text(result), errors);
    QCOMPARE(result.valid, errors.isEmpty());
}

void ValidatorsTest::template_merge() {
    const MailTemplateValidator validator({});
    // The content step's text replaces the setup step's under the same field.
    ValidationResult result = validator.validate_all("", "", {variant("en", "S", "B")});
    // The empty default language in setup is replaced by the content step's missing-variant
    // message under default_language.
    QCOMPARE(errors_text(result), QStringLiteral("template_name=Template name is required. | "
                                                 "default_language=The default language variant is missing."));
    QVERIFY(!result.valid);
    // Here the variant's code is also empty, so the content step raises nothing and the setup
    // message stays.
    result = validator.validate_all("Offer", "", {variant("", "S", "B")});
    QCOMPARE(errors_text(result), QStringLiteral("default_language=Choose a default language."));

    // The last argument formats messages with named values; {language} is filled from the values
    // the validator passes, fr in this call.
    const MailTemplateValidator german({}, {}, english_translate(),
                                       [](const QString &key, const QString &fallback, const FormatArgs &values) {
                                           if (key == QLatin1String("mail_template.validation_body_language_required"))
                                               return format_text("Inhalt fuer {language} fehlt.", values);
                                           return format_text(fallback, values);
                                       });
    QCOMPARE(german.validate_content({variant("en", "S", "B"), variant("fr", "S", "")}, "en")
                 .field_error("template_body")
                 .value(),
             QStringLiteral("Inhalt fuer fr fehlt."));
}

QTEST_GUILESS_MAIN(ValidatorsTest)
#include "tst_validators.moc"
