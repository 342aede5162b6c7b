#pragma once

// Reading sent and received messages in tests.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <vector>

namespace envelorix::test {

// The part tree as text, e.g. "multipart/alternative[text/plain,multipart/related[text/html,image/png]]".
QString mime_structure(const QByteArray &message);

struct MimePartInfo {
    QString content_type;  // lower case
    QString charset;
    QString content_id;    // as written, with brackets
    QString disposition;   // raw header value
    QString filename;
    QByteArray decoded;    // transfer encoding undone; an attached message as it stands
    QStringList header_names;  // the part's own headers, in order
};

// The leaf parts in order.
std::vector<MimePartInfo> mime_leaves(const QByteArray &message);

// What GMime itself builds of a message.
struct GMimeBuilt {
    int parts = 0;              // parts held by multiparts
    int nesting = 0;            // the most multiparts inside each other
    int attached_messages = 0;  // attached messages it parsed
};
GMimeBuilt gmime_built(const QByteArray &message);

// The value of the first header of that name, unfolded; "<absent>" when missing.
QString top_header(const QByteArray &message, const QByteArray &name);

}  // namespace envelorix::test
