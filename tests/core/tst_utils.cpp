/*
 * Checks the core helpers against independent references: the local calendar date against
 * QDateTime's own conversion under several TZ zones, the JSON writers and list scanners against
 * the full parser on good and broken text, Python-style value forms, the settings file round trip,
 * file name slugs, sender and date template contexts, template image paths and Windows-1252
 * conversion. Each slot with a _data partner runs once per row that partner adds, fetching the
 * columns by name. Slots that change process-wide state (the TZ variable, the data folder
 * override) set it back at their end.
 */
#include "envelorix/core/json.h"
#include "envelorix/core/json_stream.h"
#include "envelorix/core/utils.h"

#include <algorithm>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

using namespace envelorix;

class UtilsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The day a moment falls on locally is the one QDateTime's own conversion gives, in zones
    // with daylight saving, half-hour and far offsets, around midnight and the switches, also
    // after the zone changes between two runs; generated moments, with the seed told on failure.
    void local_date_as_qt_tells_it_data() {
        QTest::addColumn<QByteArray>("zone");
        int row = 0;
        // Europe/Berlin comes first and last, so its second row runs after the zone has moved
        // through the others and checks that refresh_local_zone picks up a return to an earlier
        // zone; addRow numbers the rows so the two Berlin rows get different names.
        for (const char *zone : {"UTC", "Europe/Berlin", "America/St_Johns", "Australia/Lord_Howe",
                                 "Pacific/Kiritimati", "America/Los_Angeles", "Europe/Berlin"})
            QTest::addRow("%d %s", ++row, zone) << QByteArray(zone);
    }
    void local_date_as_qt_tells_it() {
        QFETCH(QByteArray, zone);
        // Both are kept because qgetenv gives an empty value for an unset and for an empty TZ
        // alike; had decides between putting the old value back and unsetting it.
        const QByteArray before = qgetenv("TZ");
        const bool had = qEnvironmentVariableIsSet("TZ");
        qputenv("TZ", zone);
        // Called after each change of TZ, here and after restoring, so that local_date works in
        // the zone now set.
        refresh_local_zone();
        const quint32 seed = 20261217;
        QRandomGenerator random(seed);
        bool same = true;
        QString first_difference;
        // The loop stops at the first difference, so first_difference holds exactly one moment.
        for (int i = 0; i < 4000 && same; ++i) {
            // Moments from 1970 to 2037, many on the hours where days and switches turn.
            const qint64 seconds = i % 2 ? qint64(random.bounded(2145916800u))
                                         : qint64(random.bounded(24855u)) * 86400 + (random.bounded(7u) * 3600 - 3 * 3600);
            // bounded(57) gives 0 to 56; less 28 gives -28 to 28 half hours, so 0 gives -50400
            // seconds (-14:00), 28 gives UTC and 56 gives +50400.
            const int offset = (int(random.bounded(57u)) - 28) * 1800;  // -14:00 to +14:00
            // Two in three moments carry a fixed offset, every third is UTC; the max with 0
            // matters because even-numbered moments start three hours before a midnight, so day 0
            // with hour step 0 gives 0 - 10800 = -10800, which becomes 0.
            const QDateTime moment = i % 3 ? QDateTime::fromSecsSinceEpoch(std::max<qint64>(0, seconds), Qt::OffsetFromUTC, offset)
                                           : QDateTime::fromSecsSinceEpoch(std::max<qint64>(0, seconds), Qt::UTC);
            if (local_date(moment) != moment.toLocalTime().date()) {
                same = false;
                first_difference = moment.toString(Qt::ISODate);
            }
        }
        // TZ is put back before the check, so a failing row does not leave the zone changed for
        // later slots.
        if (had) qputenv("TZ", before);
        else qunsetenv("TZ");
        refresh_local_zone();
        // The generator is seeded with a fixed value, so the seed and the ISO moment in the
        // message are enough to repeat the failing run.
        QVERIFY2(same, qPrintable(QStringLiteral("seed %1: %2").arg(seed).arg(first_difference)));
    }

    void json_writers_data() {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("compact");
        QTest::addColumn<QString>("pretty");
        // The compact form keeps ", " and ": " and the input's key order, z before a; the pretty
        // form indents by two spaces and keeps an empty object or list as {} or [] on its line.
        QTest::newRow("nested, order kept")
            << R"({"z": 1, "a": [true, null, 2.5], "e": {}, "l": []})"
            << R"({"z": 1, "a": [true, null, 2.5], "e": {}, "l": []})"
            << "{\n  \"z\": 1,\n  \"a\": [\n    true,\n    null,\n    2.5\n  ],\n  \"e\": {},\n  \"l\": []\n}";
        QTest::newRow("non-ASCII written as itself")
            << QString::fromUtf8(R"({"k": "Grüße Привет"})") << QString::fromUtf8(R"({"k": "Grüße Привет"})")
            << QString::fromUtf8("{\n  \"k\": \"Grüße Привет\"\n}");
        QTest::newRow("escapes") << "[\"a\\\"b\\n\"]" << "[\"a\\\"b\\n\"]" << "[\n  \"a\\\"b\\n\"\n]";
    }
    void json_writers() {
        QFETCH(QString, input);
        QFETCH(QString, compact);
        QFETCH(QString, pretty);
        const Json value = parse_json_text(input, nullptr);
        QCOMPARE(to_compact_json(value), compact);
        QCOMPARE(to_pretty_json(value), pretty);
    }

    // The list count, the list's first objects and its members read one by one agree with the
    // parser on good and on broken text, and the string writer escapes as the document writers do.
    void json_list_size_and_strings_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("pretty entries") << "[\n  {\n    \"a\": \"x, [y]\",\n    \"b\": [1, {\"c\": null}]\n  },\n  {}\n]";
        QTest::newRow("scalars and escapes") << " [1, -2.5e3, true, false, null, \"q\\\"\\\\\\u00e9\\n\", [], {}] ";
        QTest::newRow("objects among other members")
            << "[1, \"{x}\", [{\"in\": \"a list\"}], {\"a\": \"}]\"}, {}, {\"c\": {\"d\": [1]}}, {\"e\": 5}]";
        QTest::newRow("fewer objects than asked") << "[null, {\"only\": true}]";
        QTest::newRow("broken after the first objects") << "[{\"a\": 1}, {\"b\": 2}, {\"c\": ]";
        QTest::newRow("a key given twice, the last kept") << "[{\"a\": 1, \"b\": 2, \"a\": 3}]";
        QTest::newRow("empty list") << "[]";
        QTest::newRow("an object") << R"({"a": [1, 2]})";
        QTest::newRow("unclosed") << R"([{"a": 1})";
        QTest::newRow("missing comma") << R"([{"a": 1} {"b": 2}])";
        QTest::newRow("trailing comma") << "[1, 2,]";
        QTest::newRow("bad literal") << "[tru]";
        QTest::newRow("leading zero") << "[01]";
        QTest::newRow("bad escape") << "[\"\\x\"]";
        QTest::newRow("raw line break in a string") << "[\"a\nb\"]";
        QTest::newRow("text after the list") << "[1] 2";
        QTest::newRow("byte-order mark") << QString(QChar(0xfeff)) + "[1]";
        QTest::newRow("blank") << "  ";
    }
    void json_list_size_and_strings() {
        QFETCH(QString, text);
        const Json parsed = parse_json_text(text, nullptr);
        // The count must be the parser's size for a list and 0 for anything else, an object or
        // broken text included.
        QCOMPARE(json_list_size(text), parsed.is_array() ? qsizetype(parsed.size()) : 0);
        Json members = Json::array();
        const bool listed = for_each_json_list_member(text, [&](Json &&member) { members.push_back(std::move(member)); });
        // Listing succeeds for a list and also for blank text, which yields no members; an object
        // or broken text makes it fail.
        QCOMPARE(listed, parsed.is_array() || text.trimmed().isEmpty());
        if (parsed.is_array()) QCOMPARE(to_compact_json(members), to_compact_json(parsed));
        // The head is a list of at most the first two direct members that are objects; in the row
        // "objects among other members" it is [{"a": "}]"}, {}], since the object inside the
        // nested list and the text "{x}" do not count.
        const std::optional<QString> head = json_list_head(text, 2);
        QCOMPARE(head.has_value(), parsed.is_array());
        // Broken text and non-lists end here, after the count, listing and head checks.
        if (!parsed.is_array()) return;
        Json first_objects = Json::array();
        for (const Json &member : parsed)
            if (member.is_object() && first_objects.size() < 2) first_objects.push_back(member);
        QCOMPARE(to_compact_json(parse_json_text(*head, nullptr)), to_compact_json(first_objects));
        // Read from its start alone, the list gives its first object; any shorter start gives
        // that object too, or asks for more, never another answer.
        const std::string utf8 = text.trimmed().toStdString();
        const auto first = std::find_if(parsed.begin(), parsed.end(), [](const Json &m) { return m.is_object(); });
        // Every prefix is tried, from empty to the whole text; the second argument is true only
        // for the whole text, telling the reader the input has ended.
        for (std::size_t cut = 0; cut <= utf8.size(); ++cut) {
            const JsonListStart start = json_list_first_object(std::string_view(utf8).substr(0, cut), cut == utf8.size());
            // A shorter prefix may still ask for more, but the whole text may not; any other
            // answer must name the first object, e.g. for [null, {"only": true}] each prefix up to
            // the closing brace may ask for more, and from there on the answer is found with
            // {"only": true}.
            if (start.state == JsonListStart::State::more && cut < utf8.size()) continue;
            QVERIFY2(start.state == (first == parsed.end() ? JsonListStart::State::none : JsonListStart::State::found),
                     qPrintable(QString::number(cut)));
            if (first != parsed.end()) QCOMPARE(to_compact_json(parse_json_text(QString::fromStdString(start.object), nullptr)),
                                                to_compact_json(*first));
        }
        // The string writer must give the same quoted, escaped text as the compact writer, e.g.
        // for the string with a quote, backslash, é and newline in the "scalars and escapes" row.
        for (const Json &member : parsed) {
            if (!member.is_string()) continue;
            std::string written;
            append_json_string(member.get<std::string>(), written);
            QCOMPARE(QString::fromStdString(written), to_compact_json(member));
        }
    }

    void parse_json_text_fallbacks_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("parsed");
        QTest::newRow("blank") << QByteArray("   ") << false;
        QTest::newRow("list") << QByteArray(" [1] ") << true;
        QTest::newRow("invalid") << QByteArray("{nope") << false;
        QTest::newRow("byte-order mark") << QByteArray("\xEF\xBB\xBF{}") << false;
        QTest::newRow("invalid UTF-8") << QByteArray("[\"\xC3\x28\"]") << false;
    }
    void parse_json_text_fallbacks() {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, parsed);
        // The bytes are trimmed first, so the blank row reaches the parser as empty; a leading
        // byte-order mark and invalid UTF-8 both count as not parsed.
        QCOMPARE(parse_json_bytes(bytes.trimmed()).has_value(), parsed);
        QTemporaryDir dir;
        const QString path = dir.filePath("f.json");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        file.close();
        const Json fallback = Json("fallback");
        // A result other than the fallback counts as loaded; this holds because no row parses to
        // the text "fallback".
        const bool loaded = !(load_json(path, fallback) == fallback);
        QCOMPARE(loaded, parsed);
    }

    void parse_keeps_member_order() {
        const auto parsed = parse_json_bytes(R"({"z": {"b": 1, "a": [1, {"y": 2, "x": 3}]}, "a": 2, "z2": null, "z": 5})");
        QVERIFY(parsed);
        // A repeated key keeps its first place and takes the last value.
        QCOMPARE(to_compact_json(*parsed), QStringLiteral(R"({"z": 5, "a": 2, "z2": null})"));
        const auto nested = parse_json_bytes(R"([{"b": 1, "a": [1, {"y": 2, "x": 3}]}, 1.5, "t", false])");
        QVERIFY(nested);
        QCOMPARE(to_compact_json(*nested), QStringLiteral(R"([{"b": 1, "a": [1, {"y": 2, "x": 3}]}, 1.5, "t", false])"));
        // A missing value, an unclosed list and two top-level values are all refused.
        QVERIFY(!parse_json_bytes("{\"a\": }"));
        QVERIFY(!parse_json_bytes("[1, 2"));
        QVERIFY(!parse_json_bytes("1 2"));
    }

    void py_str_forms_data() {
        QTest::addColumn<QString>("json");
        QTest::addColumn<QString>("expected");
        QTest::newRow("int") << "3" << "3";
        QTest::newRow("true") << "true" << "True";
        QTest::newRow("false") << "false" << "False";
        QTest::newRow("float") << "2.5" << "2.5";
        QTest::newRow("whole float") << "3.0" << "3.0";
        QTest::newRow("null") << "null" << "None";
        QTest::newRow("text") << "\"x\"" << "x";
        // Values print as Python's str() does: booleans and null as True, False and None, text
        // without quotes, a whole float keeps ".0".
        QTest::newRow("large float") << "1e20" << "1e+20";
        // Positional from 1e-4 up to 1e16, as a person writes them.
        QTest::newRow("hundred thousand") << "100000.0" << "100000.0";
        QTest::newRow("ten to the fifteenth") << "1e15" << "1000000000000000.0";
        QTest::newRow("ten to the sixteenth") << "1e16" << "1e+16";
        QTest::newRow("one ten-thousandth") << "0.0001" << "0.0001";
        // The exponent has at least two digits, so 1.234e-05 and not 1.234e-5.
        QTest::newRow("below one ten-thousandth") << "0.00001234" << "1.234e-05";
        QTest::newRow("negative fraction") << "-1234.5" << "-1234.5";
        QTest::newRow("shortest round trip") << "0.1" << "0.1";
        QTest::newRow("many digits") << "123456789.123" << "123456789.123";
    }
    void py_str_forms() {
        QFETCH(QString, json);
        QFETCH(QString, expected);
        QCOMPARE(py_str(parse_json_text(json, nullptr)), expected);
    }

    void settings_file_round_trip() {
        QTemporaryDir dir;
        // Neither the file nor its sub folder exists yet, so the first load must give the defaults
        // and save_settings must make the folder.
        const QString path = dir.filePath("sub/envelorix-settings.json");
        QCOMPARE(to_compact_json(load_settings(path).to_dict()), to_compact_json(AppSettings().to_dict()));
        AppSettings settings;
        settings.ui_language = "ru";
        settings.default_log_retention_days = 90;
        save_settings(path, settings);
        QCOMPARE(to_compact_json(load_settings(path).to_dict()), to_compact_json(settings.to_dict()));
        // The saved file must not be readable by group or others.
        QCOMPARE(QFile::permissions(path) & (QFileDevice::ReadOther | QFileDevice::ReadGroup), QFileDevice::Permissions());
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The file is written in the pretty form, ui_language first.
        QVERIFY(file.readAll().startsWith("{\n  \"ui_language\": \"ru\",\n"));
    }

    void slugify_data() {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("expected");
        // A colon followed by a blank becomes one underscore, as does the run of two non-ASCII
        // letters in the next row; dots alone give "item"; outer blanks, underscores and dots are
        // stripped while an inner dot and hyphens stay.
        QTest::newRow("colon and blank") << "Report: March" << "Report_March";
        QTest::newRow("non-ASCII letter") << QString::fromUtf8("Größe") << "Gr_e";
        QTest::newRow("dots only") << "..." << "item";
        QTest::newRow("hyphens kept") << "-a-" << "-a-";
        QTest::newRow("trimmed and stripped") << "  _a.b_. " << "a.b";
    }
    void slugify() {
        QFETCH(QString, value);
        QFETCH(QString, expected);
        QCOMPARE(slugify_filename(value), expected);
    }

    void sender_fields() {
        // The "sender." prefix is removed, a blank key and one empty after the prefix are dropped,
        // null becomes "", a number becomes its text, and LastName, company and website are added
        // as "" after the given keys.
        const Json fields =
            normalize_sender_template_fields(QStringLiteral(R"({"sender.FirstName": "Ada", "  ": 1, "phone": null, "sender.": 2, "n": 3})"));
        QCOMPARE(to_compact_json(fields),
                 QStringLiteral(R"({"FirstName": "Ada", "phone": "", "n": "3", "LastName": "", "company": "", "website": ""})"));
        // The email from the given object wins over the other address, the display name is
        // trimmed, and no reply_to key is set.
        const Json context = build_sender_template_context(Json{{"email", "own@example.com"}}, " Ada ", "x@example.com", " ");
        QCOMPARE(context["sender"]["email"].get<QString>(), QStringLiteral("own@example.com"));
        QCOMPARE(context["sender"]["display_name"].get<QString>(), QStringLiteral("Ada"));
        QVERIFY(!context["sender"].contains("reply_to"));
    }

    void template_image_paths() {
        QTemporaryDir dir;
        // Paths resolve under the temporary folder while the override is set; the empty string at
        // the end clears it.
        set_data_dir_override(dir.path());
        QCOMPARE(template_image_relative_path("a.png"), QStringLiteral("resources/template-images/a.png"));
        QCOMPARE(resolve_template_image_path("resources/template-images/a.png"),
                 dir.path() + "/resources/template-images/a.png");
        // An absolute path is returned as it is, and asking for the images folder leaves it
        // existing.
        QCOMPARE(resolve_template_image_path("/abs/x.png"), QStringLiteral("/abs/x.png"));
        QVERIFY(QDir(template_images_dir()).exists());
        set_data_dir_override(QString());
    }

    void datetime_context() {
        // Only the date is used, zero-padded; the time of day is left out.
        const Json context = build_datetime_template_context(QDateTime(QDate(2026, 3, 7), QTime(1, 2)));
        QCOMPARE(to_compact_json(context), QStringLiteral(R"({"dd": "07", "mm": "03", "yyyy": "2026"})"));
        // Only the space-separated form parses; the ISO "T" form and empty text do not.
        QVERIFY(parse_timestamp("2026-03-07 01:02:03"));
        QVERIFY(!parse_timestamp("2026-03-07T01:02:03"));
        QVERIFY(!parse_timestamp(""));
    }

    void windows_1252() {
        // Windows-1252 maps 0x80 to 0x9F to their own characters; the five bytes it leaves
        // undefined make decoding fail.
        QCOMPARE(*decode_windows_1252("\x80\x85\x9F"), QString::fromUtf8("\u20ac\u2026\u0178"));
        for (char undefined : {'\x81', '\x8D', '\x8F', '\x90', '\x9D'})
            QVERIFY(!decode_windows_1252(QByteArray(1, undefined)));
        QCOMPARE(*encode_windows_1252(QString::fromUtf8("\u20ac\u00e9")), QByteArray("\x80\xE9"));
        // A Cyrillic letter has no Windows-1252 byte, so encoding fails.
        QVERIFY(!encode_windows_1252(QString::fromUtf8("\u0430")));
        // ascii_lower lowers only ASCII letters and leaves Ä, while unicode_lower lowers it too.
        QCOMPARE(ascii_lower(QString::fromUtf8("ÄBc")), QString::fromUtf8("Äbc"));
        QCOMPARE(unicode_lower(QString::fromUtf8("ÄBc")), QString::fromUtf8("äbc"));
    }
};

QTEST_GUILESS_MAIN(UtilsTest)
#include "tst_utils.moc"
