#pragma once

// What a message may hold before GMime reads it. GMime builds the whole tree of a message in
// memory, a few hundred bytes to a few kilobytes for every part, nesting level, header field
// and encoded word, and ends the process when an allocation fails; a small message of a
// million empty parts would take gigabytes. So the raw bytes are counted first, in one pass
// that holds nothing but the open boundaries, and a message over any of these limits is set
// aside unread. Each limit is far above what mail a person or a mail program writes (a few
// dozen parts, a nesting of a few levels, a few encoded words a header) and keeps what GMime
// builds for a message at its limits to tens of megabytes.
//
// The count follows GMime's own reading line by line (which header block a line belongs to,
// which boundary a delimiter line closes, which attached messages it parses), and reads the
// values of Content-Type and Content-Transfer-Encoding with GMime's own parsers, so that a
// boundary written in any form GMime accepts is the boundary counted here, as far as the count
// knows the forms: GMime reads the bytes through byte_source_stream (reader/mime_walk.h), which
// hands it whole lines. It is a fast filter, not the bound: GMime runs only in the reader,
// under the limits that process sets on itself (message_readers.h), whatever passes here.

#include <QByteArray>
#include <QString>
#include <optional>

namespace envelorix {

struct MimeLimits {
    // Body parts: each part a multipart holds.
    static constexpr int MAX_PARTS = 10'000;
    // Multiparts open inside each other at any one place.
    static constexpr int MAX_NESTING = 2'000;
    // Attached messages GMime parses, wherever they stand.
    static constexpr int MAX_ATTACHED_MESSAGES = 2'000;
    // Header fields of the message and of all its parts and attached messages.
    static constexpr int MAX_HEADER_FIELDS = 50'000;
    // RFC 2047 encoded words in all those header fields.
    static constexpr int MAX_ENCODED_WORDS = 10'000;
    // Parameters (and RFC 2231 sections of one) in all Content-Type and Content-Disposition
    // fields: GMime builds some 440 bytes for each. A field holds a few, a long file name in
    // sections a dozen.
    static constexpr int MAX_PARAMETERS = 50'000;

    // The limits a count holds to: the ones above, unless a test sets smaller ones.
    int parts = MAX_PARTS;
    int nesting = MAX_NESTING;
    int attached_messages = MAX_ATTACHED_MESSAGES;
    int header_fields = MAX_HEADER_FIELDS;
    int encoded_words = MAX_ENCODED_WORDS;
    int parameters = MAX_PARAMETERS;
};

// What GMime would build of a message, as far as it was counted: never less than GMime
// builds. A count that went over its limit ends the reading, one past the limit.
struct MimeCounts {
    int parts = 0;
    int nesting = 0;  // the most multiparts open inside each other
    int attached_messages = 0;
    int header_fields = 0;
    int encoded_words = 0;
    int parameters = 0;  // as many as the fields hold semicolons: GMime reads one after each
};

// The counts of the message, read until one of them is over its limit.
MimeCounts count_mime_structure(const QByteArray &message, const MimeLimits &limits = {});

// Why the message is over one of the limits (English, a sentence); none when it is within all
// of them. Reads the bytes once; it copies only the values of the fields it parses.
std::optional<QString> mime_limits_exceeded(const QByteArray &message, const MimeLimits &limits = {});

}  // namespace envelorix
