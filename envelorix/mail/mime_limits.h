#pragma once

// What a received message may hold before it is read. GMime builds the whole tree of a
// message in memory, a few hundred bytes to a few kilobytes for every part, nesting level,
// header field and encoded word, and ends the process when an allocation fails; a small
// message of a million empty parts would take gigabytes. So the raw bytes are counted first,
// in one pass that holds nothing but the open boundaries, and a message over any of these
// limits is set aside unread. Each limit is far above what mail a person or a mail program
// writes (a few dozen parts, a nesting of a few levels, a few encoded words a header) and
// keeps what GMime builds for a message at its limits to tens of megabytes.

#include <QByteArray>
#include <QString>
#include <optional>

namespace envelorix {

struct MimeLimits {
    // Body parts, each delimiter line of an open multipart counted.
    static constexpr int MAX_PARTS = 10'000;
    // Multiparts open inside each other at any one place.
    static constexpr int MAX_NESTING = 2'000;
    // Attached messages, wherever they stand.
    static constexpr int MAX_ATTACHED_MESSAGES = 2'000;
    // Header fields of the message and of all its parts and attached messages.
    static constexpr int MAX_HEADER_FIELDS = 50'000;
    // RFC 2047 encoded words in all those header fields.
    static constexpr int MAX_ENCODED_WORDS = 10'000;
};

// Why the message is over one of the limits above (English, a sentence); none when it is
// within all of them. Reads the bytes once and copies none of them.
std::optional<QString> mime_limits_exceeded(const QByteArray &message);

}  // namespace envelorix
