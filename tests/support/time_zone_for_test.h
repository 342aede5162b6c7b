#pragma once

// Sets the process's time zone (TZ) for the life of one object and puts the old one back.

#include <QByteArray>
#include <QtGlobal>
#include <ctime>

namespace envelorix::test {

class TimeZoneForTest {
public:
    explicit TimeZoneForTest(const QByteArray &zone) : _had(qEnvironmentVariableIsSet("TZ")), _old(qgetenv("TZ")) {
        qputenv("TZ", zone);
        tzset();
    }
    ~TimeZoneForTest() {
        if (_had) qputenv("TZ", _old);
        else qunsetenv("TZ");
        tzset();
    }
    TimeZoneForTest(const TimeZoneForTest &) = delete;
    TimeZoneForTest &operator=(const TimeZoneForTest &) = delete;

private:
    bool _had;
    QByteArray _old;
};

}  // namespace envelorix::test
