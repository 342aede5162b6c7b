// Which messages of a folder a responder run reads, and what it keeps of a folder between runs.

#include "envelorix/engine/respond/selection.h"

#include <QTest>

using namespace envelorix;

namespace {

// UIDs written as IMAP writes a set, except that "a:b" counts down when a > b, so that an
// expected order reads as written.
std::vector<quint64> uid_list(const QString &text) {
    std::vector<quint64> list;
    for (const QString &item : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QStringList ends = item.split(QLatin1Char(':'));
        const quint64 first = ends.first().toULongLong(), last = ends.last().toULongLong();
        for (quint64 uid = first;; first <= last ? ++uid : --uid) {
            list.push_back(uid);
            if (uid == last) break;
        }
    }
    return list;
}

}  // namespace

class ResponderSelectionTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Which unexamined messages a run reads, in the order it answers them: the newest, and part
    // of the budget for the oldest left behind once there are more than the budget holds, the
    // two taking turns.
    void chosen_uids_data() {
        QTest::addColumn<QString>("found");
        QTest::addColumn<QString>("examined");
        QTest::addColumn<int>("left_behind_up_to");
        QTest::addColumn<int>("budget");
        QTest::addColumn<QString>("chosen");
        QTest::newRow("nothing left behind: the newest") << "1:15" << "" << 0 << 10 << "15:6";
        QTest::newRow("all fit: every one, newest first") << "1:15" << "6:15" << 15 << 10 << "5:1";
        QTest::newRow("half to the oldest left behind") << "1:30" << "9:18" << 18 << 10 << "1,30,2,29,3,28,4,27,5,26";
        QTest::newRow("fewer left behind than their share") << "1:30" << "3:18" << 18 << 10 << "1,30,2,29:23";
        QTest::newRow("arrived after the last run is not left behind") << "1:30" << "1:18" << 18 << 10 << "30:21";
        QTest::newRow("gaps of examined ones are passed over")
            << "1:40" << "2:3,6:7,20:30" << 30 << 10 << "1,40,4,39,5,38,8,37,9,36";
        QTest::newRow("budget of one goes to the oldest") << "1:30" << "9:18" << 18 << 1 << "1";
        QTest::newRow("odd budget rounds the oldest share up") << "1:30" << "9:18" << 18 << 3 << "1,30,2";
        QTest::newRow("no budget") << "1:30" << "" << 30 << 0 << "";
    }
    void chosen_uids() {
        QFETCH(QString, found);
        QFETCH(QString, examined);
        QFETCH(int, left_behind_up_to);
        QFETCH(int, budget);
        QFETCH(QString, chosen);
        const auto examined_set = UidSet::parse(examined.toLatin1());
        QVERIFY(examined_set);
        QCOMPARE(choose_unexamined(uid_list(found), *examined_set, quint64(left_behind_up_to), budget),
                 uid_list(chosen));
    }

    // How far runs found only grows: a left-behind message stays left behind when the newest
    // messages are answered and moved away.
    void examined_folder_memory() {
        const auto remembered = ExaminedFolder::from_json(
            parse_json_text(QStringLiteral(R"({"uidvalidity": 7, "uids": "1:3,9:12", "found_up_to": 12})"), Json()));
        QVERIFY(remembered);
        const ExaminedFolder now = remembered->found_now(uid_list(QStringLiteral("1:8")));
        QCOMPARE(now.uids.text(), QByteArray("1:3"));
        QCOMPARE(now.found_up_to, quint64(12));
        QCOMPARE(now.to_json().dump(), std::string(R"({"uidvalidity":7,"uids":"1:3","found_up_to":12})"));
        QCOMPARE(remembered->found_now(uid_list(QStringLiteral("1:20"))).found_up_to, quint64(20));

        // Memory from before runs noted how far they found: nothing is left behind yet.
        const auto older =
            ExaminedFolder::from_json(parse_json_text(QStringLiteral(R"({"uidvalidity": 7, "uids": "4"})"), Json()));
        QVERIFY(older);
        QCOMPARE(older->found_up_to, quint64(0));
        for (const char *broken : {R"({"uids": "4"})", R"({"uidvalidity": 7, "uids": "4:x"})", R"("1:4")"})
            QVERIFY2(!ExaminedFolder::from_json(parse_json_text(QString::fromUtf8(broken), Json())), broken);
    }
};

QTEST_GUILESS_MAIN(ResponderSelectionTest)
#include "tst_responder_selection.moc"
