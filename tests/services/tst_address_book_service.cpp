#include "envelorix/services/address_book_service.h"

#include <QTest>

using namespace envelorix;

namespace {

AddressBook book(const QString &entries_json) {
    AddressBook address_book;
    address_book.name = "Customers";
    address_book.entries_json = entries_json;
    return address_book;
}

QString dump(const std::vector<AddressBookRow> &rows) {
    Json list = Json::array();
    for (const AddressBookRow &row : rows) list.push_back(row);
    return to_compact_json(list);
}

const char *CUSTOMERS = R"([
  {"Customer ID": "1001", "email": "a@example.com", "FirstName": "Ana"},
  {"Customer ID": " 1002 ", "email": "b@example.com"},
  7,
  {"customer_id": "1001", "email": "c@example.com"},
  {"email": "d@example.com"}
])";

}  // namespace

class AddressBookServiceTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void read_rows_data();
    void read_rows();
    void preview_takes_first_rows();
    void normalized_names_data();
    void normalized_names();
    void normalize_row();
    void resolve_rows_data();
    void resolve_rows();
};

void AddressBookServiceTest::read_rows_data() {
    QTest::addColumn<QString>("entries");
    QTest::addColumn<QString>("rows");
    QTest::newRow("not JSON") << "[{" << "[]";
    QTest::newRow("an object") << R"({"a": "1"})" << "[]";
    QTest::newRow("numbers") << "[1, 2]" << "[]";
    QTest::newRow("empty text") << "" << "[]";
    QTest::newRow("values as texts")
        << R"([{"a": 5, "b": null, "c": false, "d": 0, "e": [], "f": {}, "g": true, "h": 2.5, "i": " x "}])"
        << R"([{"a": "5", "b": "", "c": "", "d": "", "e": "", "f": "", "g": "True", "h": "2.5", "i": " x "}])";
    QTest::newRow("non-objects skipped, order kept") << R"([{"z": "1", "a": "2"}, "x", {"b": "3"}])"
                                                     << R"([{"z": "1", "a": "2"}, {"b": "3"}])";
}

void AddressBookServiceTest::read_rows() {
    QFETCH(QString, entries);
    QFETCH(QString, rows);
    QCOMPARE(dump(AddressBookService::_read_rows(book(entries))), rows);
}

void AddressBookServiceTest::preview_takes_first_rows() {
    const AddressBookService service;
    const AddressBook customers = book(CUSTOMERS);
    QCOMPARE(service.preview_address_book(customers).size(), size_t(4));
    QCOMPARE(dump(service.preview_address_book(customers, 1)),
             QStringLiteral(R"([{"Customer ID": "1001", "email": "a@example.com", "FirstName": "Ana"}])"));
}

void AddressBookServiceTest::normalized_names_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("normalized");
    QTest::newRow("spaced") << " First Name " << "first_name";
    QTest::newRow("hyphen") << "first-name" << "first_name";
    QTest::newRow("underscore run") << "FIRST__NAME" << "first_name";
    QTest::newRow("mixed run") << "E - Mail" << "e_mail";
    QTest::newRow("non-ASCII lower-cased") << QString::fromUtf8("ÜBER Straße") << QString::fromUtf8("über_straße");
}

void AddressBookServiceTest::normalized_names() {
    QFETCH(QString, name);
    QFETCH(QString, normalized);
    QCOMPARE(AddressBookService::_normalized_field_name(name), normalized);
}

void AddressBookServiceTest::normalize_row() {
    const Json row = parse_json_text(R"({"Customer ID": "7", "E-Mail": "alias", "e_mail": "own", "x": "1"})", {});
    QCOMPARE(to_compact_json(AddressBookService::normalize_row(row)),
             QStringLiteral(R"({"Customer ID": "7", "customer_id": "7", "E-Mail": "alias", "e_mail": "own", "x": "1"})"));
}

void AddressBookServiceTest::resolve_rows_data() {
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("column");
    QTest::addColumn<QStringList>("emails");
    QTest::newRow("normalised column finds both spellings")
        << "1001" << "customer id" << QStringList({"a@example.com", "c@example.com"});
    QTest::newRow("value and cell trimmed") << " 1002 " << "Customer ID" << QStringList({"b@example.com"});
    QTest::newRow("letter case counts") << "A@EXAMPLE.COM" << "email" << QStringList();
    QTest::newRow("empty value matches empty cells") << "" << "Customer ID" << QStringList({"c@example.com", "d@example.com"});
    QTest::newRow("blank column gives nothing") << "1001" << "  " << QStringList();
}

void AddressBookServiceTest::resolve_rows() {
    QFETCH(QString, value);
    QFETCH(QString, column);
    QFETCH(QStringList, emails);
    QStringList found;
    for (const AddressBookRow &row : AddressBookService().resolve_address_book_rows(book(CUSTOMERS), value, column)) {
        found << row["email"].get<QString>();
        // Matches come back normalised.
        if (row.contains("Customer ID")) QVERIFY(row.contains("customer_id"));
    }
    QCOMPARE(found, emails);
}

QTEST_GUILESS_MAIN(AddressBookServiceTest)
#include "tst_address_book_service.moc"
