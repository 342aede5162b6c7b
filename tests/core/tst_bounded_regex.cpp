// The budgeted regular-expression search against Qt's own search with the options the rules
// always had: every pattern that compiled, matched or failed before does the same, with the
// same error text; only a search Qt gave up on gets an answer, or "could not be checked".

#include "envelorix/core/bounded_regex.h"

#include <QRegularExpression>
#include <QTest>

using namespace envelorix;

class BoundedRegexTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void same_answers_as_before_data() {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QString>("text");
        QTest::newRow("any case") << "INVOICE" << "your invoice";
        QTest::newRow("any case beyond ASCII") << QString::fromUtf8("ÄRGER") << QString::fromUtf8("kein ärger");
        QTest::newRow("word characters by Unicode") << "^\\w+$" << QString::fromUtf8("Grüße");
        QTest::newRow("word boundary by Unicode") << "\\bk\\b" << QString::fromUtf8("ök");
        QTest::newRow("white space by Unicode") << "a\\sb" << QString::fromUtf8("a\u00a0b");
        QTest::newRow("digits by Unicode") << "^\\d+$" << QString::fromUtf8("١٢٣");
        QTest::newRow("named group, Python form") << "(?P<id>[0-9]+)-(?P=id)" << "Order 42-42";
        QTest::newRow("dot stops at a line end") << "a.b" << "a\nb";
        QTest::newRow("anchors at the text's ends only") << "^total" << "sum\ntotal";
        QTest::newRow("inline multiline") << "(?m)^total" << "sum\ntotal";
        QTest::newRow("opening setting kept first") << "(*UCP)(*CRLF)^b" << "a\r\nb";
        QTest::newRow("extended with a comment") << "(?x) in voice # the word" << "invoice";
        QTest::newRow("quoted to the end") << "\\Q(a+" << "x(a+";
        QTest::newRow("look-behind at the start") << "(?<=Nr\\. )[0-9]+" << "Nr. 7";
        QTest::newRow("alternatives") << "refund|total" << "Total: 9";
        QTest::newRow("no match") << "refund|credit" << "Total: 9";
        QTest::newRow("empty text") << "^$" << "";
        QTest::newRow("invalid") << "(open" << "open";
        QTest::newRow("invalid repeat") << "{2}x" << "x";
        QTest::newRow("invalid setting in the middle") << "a(*UCP)" << "a";
    }
    void same_answers_as_before() {
        QFETCH(QString, pattern);
        QFETCH(QString, text);
        const QRegularExpression qt(pattern, QRegularExpression::CaseInsensitiveOption |
                                                 QRegularExpression::UseUnicodePropertiesOption);
        const BoundedRegex ours(pattern, BoundedRegex::CaseInsensitive | BoundedRegex::UnicodeProperties);
        QCOMPARE(ours.is_valid(), qt.isValid());
        if (!qt.isValid()) {
            QCOMPARE(ours.error_string(), qt.errorString());
            return;
        }
        const QRegularExpressionMatch match = qt.match(text);
        QVERIFY(match.isValid());
        QCOMPARE(ours.search(text), match.hasMatch() ? MatchOutcome::Match : MatchOutcome::NoMatch);
    }

    // Where Qt gave up and said nothing but "no match", the budget either answers or says so.
    void beyond_qt() {
        const QString invoice = QStringLiteral("Invoice\n") + QString(150'000, QLatin1Char('x')) + QStringLiteral("\nTotal");
        const QRegularExpression qt(QStringLiteral("invoice(.|\\n)*total"), QRegularExpression::CaseInsensitiveOption);
        QVERIFY(!qt.match(invoice).isValid());
        QCOMPARE(BoundedRegex(QStringLiteral("invoice(.|\\n)*total"), BoundedRegex::CaseInsensitive).search(invoice),
                 MatchOutcome::Match);
        const QString letters = QString(30, QLatin1Char('a')) + QStringLiteral("!");
        QVERIFY(!QRegularExpression(QStringLiteral("(a+)+[bc]")).match(letters).isValid());
        QCOMPARE(BoundedRegex(QStringLiteral("(a+)+[bc]"), BoundedRegex::NoOption).search(letters),
                 MatchOutcome::Unchecked);
        // A deadline already past checks nothing.
        QCOMPARE(BoundedRegex(QStringLiteral("a"), BoundedRegex::NoOption).search(QStringLiteral("a"), QDeadlineTimer(0)),
                 MatchOutcome::Unchecked);
        // A lone surrogate cannot make the search fail: it reads as a replacement character.
        const QString broken = QStringLiteral("total ") + QChar(0xD800);
        QCOMPARE(BoundedRegex(QStringLiteral("total"), BoundedRegex::NoOption).search(broken), MatchOutcome::Match);
    }
};

QTEST_GUILESS_MAIN(BoundedRegexTest)
#include "tst_bounded_regex.moc"
