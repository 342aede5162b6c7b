// The rows of a scheduled send's occurrence found again in a large book, where comparing every
// row left over with every other costs too much: rows are then compared with those of their
// own To address only, and a value fixed in every row still leaves each waiting row its own.

#include "envelorix/engine/schedule/rows.h"

#include <QTest>

using namespace envelorix;

namespace {

Json invoice(int index, const QString &email, const QString &name) {
    return Json{{"ref", QStringLiteral("R%1").arg(index)}, {"name", name}, {"amount", "10"}, {"email", email}};
}

}  // namespace

class ScheduleRowsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Row 0 was mailed, the rest wait; the name is then fixed in every row. Rows 0 and 1 share
    // an address: row 1 is its waiting row edited and mailed, row 0 a handled row edited and
    // held back, whether the book is small enough to compare each row with every other or not.
    void value_fixed_in_every_row_data() {
        QTest::addColumn<int>("rows");
        QTest::newRow("small book") << 50;
        QTest::newRow("book past the pairs compared") << 2100;
    }
    void value_fixed_in_every_row() {
        QFETCH(int, rows);
        std::vector<Json> before, after;
        for (int index = 0; index < rows; ++index) {
            const QString email = QStringLiteral("p%1@example.test").arg(std::max(index, 1));
            before.push_back(invoice(index, email, QStringLiteral("Ann")));
            after.push_back(invoice(index, email, QStringLiteral("Anne")));
        }
        const BookColumns columns = book_columns(before);
        const ColumnSets sets = {{"0", columns}};
        std::vector<OccurrenceRow> listed;
        for (int index = 0; index < rows; ++index) {
            const QStringList to = {QString::fromStdString(before[index]["email"].get<std::string>())};
            listed.push_back(OccurrenceRow{std::to_string(index), row_key(before[index], to, columns, "0"),
                                           index == 0 ? row_outcome::SENT : std::string()});
        }
        std::vector<RowKey> book;
        for (const Json &row : after)
            book.push_back(row_key(row, {QString::fromStdString(row["email"].get<std::string>())}, columns, "0"));
        qint64 next_id = rows;
        const RowMatching matching = match_occurrence_rows(listed, book, sets, next_id);

        QCOMPARE(matching.unclear, std::vector<std::size_t>{0});
        QCOMPARE(listed[matching.row_of[0]].outcome, row_outcome::UNCLEAR);
        for (int index = 1; index < rows; ++index) {
            QCOMPARE(listed[matching.row_of[index]].id, std::to_string(index));
            QVERIFY(listed[matching.row_of[index]].waiting());
        }
        QVERIFY(listed[0].departed());  // the mailed row, kept as it was
    }
};

QTEST_GUILESS_MAIN(ScheduleRowsTest)
#include "tst_schedule_rows.moc"
