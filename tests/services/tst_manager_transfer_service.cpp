/*
 * Checks ManagerTransferService, which wraps a list of JSON items in an envelope with a 'type' and
 * an 'items' member and reads such files back. Export writes pretty-printed UTF-8 that keeps key
 * order. Import accepts an envelope, a bare list or a single object, and keeps only the object
 * items. Failures are checked by the text of the thrown AppError, through a helper that turns the
 * error into a string. The copy-name numbering, the required-name check and ImportReport's
 * counters and summary are checked here too. Each test writes its input into its own
 * QTemporaryDir.
 */
#include "envelorix/core/errors.h"
#include "envelorix/services/manager_transfer_service.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace envelorix;

namespace {

// QVERIFY in a void helper records the failure and returns from this helper only, so the calling
// slot goes on. The QFile closes as it leaves scope, which flushes the bytes before the caller
// reads the path.
void write_file(const QString &path, const QByteArray &bytes) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// Gives the message of the AppError the import throws, or an empty string when the import passes.
// Any other exception type is not caught and reaches the test.
QString import_error(const QString &path, const QString &expected_type) {
    try {
        ManagerTransferService().import_collection(path, expected_type);
    } catch (const AppError &error) {
        return error.message();
    }
    return QString();
}

}  // namespace

class ManagerTransferServiceTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void export_writes_the_envelope();
    void import_shapes_data();
    void import_shapes();
    void import_errors_data();
    void import_errors();
    void byte_order_mark_is_read();
    void next_copy_name_data();
    void next_copy_name();
    void required_name();
    void report_summary();
};

void ManagerTransferServiceTest::export_writes_the_envelope() {
    QTemporaryDir dir;
    // The "sub" folder does not exist yet, so the export has to create it before the file can be
    // read back below.
    const QString path = dir.filePath("sub/books.json");
    const Json items = parse_json_text(QString::fromUtf8(R"([{"name": "Grüße", "b": 1, "a": []}])"), {});
    ManagerTransferService().export_collection(path, "address_books", items);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The expected text shows two-space indentation, no newline at the end, "Grüße" written as
    // UTF-8 rather than escaped, 'type' before 'items', and the item's keys in input order (name,
    // b, a) rather than sorted.
    QCOMPARE(QString::fromUtf8(file.readAll()),
             QString::fromUtf8("{\n  \"type\": \"address_books\",\n  \"items\": [\n    {\n      \"name\": \"Grüße\",\n"
                               "      \"b\": 1,\n      \"a\": []\n    }\n  ]\n}"));
    file.close();
    // Round trip: the file just written imports back as exactly one item.
    QCOMPARE(ManagerTransferService().import_collection(path, "address_books").size(), size_t(1));

    // A folder in the way of the file: the error is raised, nothing is reported as written.
    QVERIFY(QDir(dir.path()).mkpath("taken.json"));
    QVERIFY_THROWS_EXCEPTION(AppError,
                             ManagerTransferService().export_collection(dir.filePath("taken.json"), "x", items));
}

void ManagerTransferServiceTest::import_shapes_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("expected_type");
    QTest::addColumn<QString>("items");
    // The number 3 among the items is dropped without an error, so three entries come back as two
    // objects.
    QTest::newRow("envelope") << QByteArray(R"({"type": "workflows", "items": [{"name": "a"}, 3, {"name": "b"}]})")
                              << "workflows" << R"([{"name": "a"}, {"name": "b"}])";
    // An envelope with no 'type' is accepted whatever type the caller expects.
    QTest::newRow("no type passes") << QByteArray(R"({"items": [{"name": "a"}]})") << "address_books"
                                    << R"([{"name": "a"}])";
    QTest::newRow("blank type passes") << QByteArray(R"({"type": " ", "items": []})") << "workflows" << "[]";
    // With no 'items' member the result is an empty list, and ' workflows ' matches 'workflows'
    // only after trimming.
    QTest::newRow("type trimmed") << QByteArray(R"({"type": " workflows "})") << "workflows" << "[]";
    // A top-level list has no type to compare, so any expected type passes; the number and the
    // string are dropped as in the envelope row.
    QTest::newRow("bare list, type not compared") << QByteArray(R"([{"a": 1}, 2, "x", {"b": 2}])") << "workflows"
                                                  << R"([{"a": 1}, {"b": 2}])";
    // An object with neither 'type' nor 'items' counts as one record. The trimmed-type row above
    // has a 'type' and no 'items', and it comes back empty instead.
    QTest::newRow("one bare record") << QByteArray(R"({"name": "one"})") << "workflows" << R"([{"name": "one"}])";
}

void ManagerTransferServiceTest::import_shapes() {
    QFETCH(QByteArray, content);
    QFETCH(QString, expected_type);
    QFETCH(QString, items);
    QTemporaryDir dir;
    write_file(dir.filePath("in.json"), content);
    Json list = Json::array();
    // The items go into one Json array so that a single to_compact_json string can be compared
    // with the expected column, which is spelled with ", " and ": " separators.
    for (const Json &item : ManagerTransferService().import_collection(dir.filePath("in.json"), expected_type))
        list.push_back(item);
    QCOMPARE(to_compact_json(list), items);
}

void ManagerTransferServiceTest::import_errors_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("message");
    // A non-blank type that differs from the expected one is refused, and the message quotes both
    // names.
    QTest::newRow("type mismatch") << QByteArray(R"({"type": "workflows", "items": []})")
                                   << "Import file type 'workflows' does not match 'address_books'.";
    // Scalars at the top level are refused: only an object or a list can hold items.
    QTest::newRow("number") << QByteArray("42") << "Import file must contain a JSON object or list.";
    QTest::newRow("text") << QByteArray("\"x\"") << "Import file must contain a JSON object or list.";
    QTest::newRow("items not a list") << QByteArray(R"({"type": "address_books", "items": {"a": 1}})")
                                      << "Import file does not contain a valid 'items' list.";
    // A null 'items' is refused, although a missing 'items' gives an empty list in import_shapes.
    QTest::newRow("items null") << QByteArray(R"({"items": null})")
                                << "Import file does not contain a valid 'items' list.";
    QTest::newRow("invalid UTF-8") << QByteArray("{\"items\": [\"\xff\"]}") << "is not valid UTF-8 text.";
    QTest::newRow("not JSON") << QByteArray("{items") << "is not valid JSON.";
    // Nesting this deep would overflow the stack when the items are copied.
    QTest::newRow("deeply nested item")
        << "{\"items\": [{\"a\": " + QByteArray(200000, '[') + QByteArray(200000, ']') + "}]}"
        << "is not valid JSON.";
}

void ManagerTransferServiceTest::import_errors() {
    QFETCH(QByteArray, content);
    QFETCH(QString, message);
    QTemporaryDir dir;
    write_file(dir.filePath("in.json"), content);
    // Only the end of the message is compared, because its start names the temporary path. The
    // second import_error call reads the same file again only to print the actual message when the
    // check fails.
    QVERIFY2(import_error(dir.filePath("in.json"), "address_books").endsWith(message),
             qPrintable(import_error(dir.filePath("in.json"), "address_books")));
    // Every row also checks a path that was never written; that error starts with a fixed prefix.
    QVERIFY(import_error(dir.filePath("missing.json"), "address_books").startsWith("Could not read the import file"));
}

// A valid export that an editor saved with a UTF-8 byte-order mark reads as the same file,
// for the collections and the full configuration alike; a mark elsewhere is no JSON.
void ManagerTransferServiceTest::byte_order_mark_is_read() {
    // ENVELORIX_SOURCE_DIR is a string literal pasted in at build time, so the fixture is read
    // from the source tree, not from a copy.
    const QString path = QStringLiteral(ENVELORIX_SOURCE_DIR "/tests/data/import/address_books_with_bom.json");
    const std::vector<Json> items = ManagerTransferService().import_collection(path, "address_books");
    QCOMPARE(items.size(), size_t(1));
    QCOMPARE(json_text(items.front(), "name"), QStringLiteral("Kunden"));
    // read_json_file gives the whole object, so the envelope's own 'type' is visible here as well
    // as the items.
    QCOMPARE(json_text(ManagerTransferService::read_json_file(path), "type"), QStringLiteral("address_books"));

    QTemporaryDir dir;
    // The mark here sits between the key and its value, not at the start of the file.
    write_file(dir.filePath("inner.json"), QByteArray("{\"items\": \xEF\xBB\xBF[]}"));
    QVERIFY(import_error(dir.filePath("inner.json"), "address_books").endsWith("is not valid JSON."));
}

void ManagerTransferServiceTest::next_copy_name_data() {
    QTest::addColumn<QString>("base");
    QTest::addColumn<QStringList>("existing");
    QTest::addColumn<QString>("name");
    // The base is trimmed. "offer" in the existing set is a different name, so the trimmed base
    // comes back with no number.
    QTest::newRow("free") << " Offer Copy " << QStringList({"offer"}) << "Offer Copy";
    // The existing set is given in lower case and still blocks "Offer Copy", so the candidate is
    // compared in lower case.
    QTest::newRow("numbers start at 2") << "Offer Copy" << QStringList({"offer copy"}) << "Offer Copy 2";
    // The numbers run from 2 up to the first free one: the plain name and 2 are taken, so 3.
    QTest::newRow("next free number") << "Offer Copy" << QStringList({"offer copy", "offer copy 2"})
                                      << "Offer Copy 3";
    // A blank base falls back to "Copy", which is taken here as "copy", so the result is "Copy 2".
    QTest::newRow("blank base") << "  " << QStringList({"copy"}) << "Copy 2";
}

void ManagerTransferServiceTest::next_copy_name() {
    QFETCH(QString, base);
    QFETCH(QStringList, existing);
    QFETCH(QString, name);
    QCOMPARE(ManagerTransferService::next_copy_name(base, std::set<QString>(existing.begin(), existing.end())), name);
}

void ManagerTransferServiceTest::required_name() {
    const ManagerTransferService service;
    // The name comes back trimmed.
    QCOMPARE(service.validate_required_name({{"name", "  Sales "}}), QStringLiteral("Sales"));
    // A number under another field name is accepted and given back as text.
    QCOMPARE(service.validate_required_name({{"title", 5}}, "title"), QStringLiteral("5"));
    // A missing key, a null value and a blank value all give one message, naming the default field
    // 'name'.
    for (const Json &payload : {Json::object(), Json{{"name", nullptr}}, Json{{"name", "   "}}}) {
        try {
            service.validate_required_name(payload);
            QFAIL("accepted a missing name");
        } catch (const AppError &error) {
            QCOMPARE(error.message(), QStringLiteral("Required field 'name' is missing."));
        }
    }
}

void ManagerTransferServiceTest::report_summary() {
    ImportReport report;
    report.add("created", "Alpha");
    // A message reads "Label - name: detail", and the ": detail" part is left off when no detail
    // is given.
    report.add("failed", "Newsletter [de]", "broken");
    report.add("SKIPPED", "Beta", "exists");
    report.add("other", "Gamma");
    QCOMPARE(report.created, 1);
    QCOMPARE(report.failed, 1);
    // "SKIPPED" raises no counter, so counting matches the exact lower-case status. Its message
    // label still reads "Skipped", and "other" adds a message under "Other" without touching any
    // counter.
    QCOMPARE(report.skipped, 0);
    QCOMPARE(report.messages,
             QStringList({"Created - Alpha", "Failed - Newsletter [de]: broken", "Skipped - Beta: exists",
                          "Other - Gamma"}));
    // With no title the heading is "Import finished", and an empty report has no Details part.
    QCOMPARE(ImportReport().summary_text(), QStringLiteral("Import finished\n\nCreated: 0\nUpdated: 0\nSkipped: 0\nFailed: 0"));

    ImportReport many;
    // Twenty-five updates, to show that the details list is cut short.
    for (int i = 1; i <= 25; ++i) many.add("updated", QStringLiteral("Item %1").arg(i));
    const QStringList lines = many.summary_text("Done").split('\n');
    QCOMPARE(lines.mid(0, 8), QStringList({"Done", "", "Created: 0", "Updated: 25", "Skipped: 0", "Failed: 0", "",
                                           "Details"}));
    // There are 8 header lines (title, blank, four counters, blank, "Details"), then only the
    // first 20 of the 25 messages, then one closing line: 8 + 20 + 1 = 29.
    QCOMPARE(lines.size(), 8 + 20 + 1);
    // Index 27 is 8 + 19, the twentieth detail line, so the list stops at "Item 20".
    QCOMPARE(lines.at(27), QStringLiteral("Updated - Item 20"));
    // The closing line counts what was left out: 25 − 20 = 5.
    QCOMPARE(lines.last(), QStringLiteral("...and 5 more"));
}

QTEST_GUILESS_MAIN(ManagerTransferServiceTest)
#include "tst_manager_transfer_service.moc"
