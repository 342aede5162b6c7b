#pragma once

// The plain text of an HTML body, for the rules that read a message whose only text is HTML
// and for the text alternative of a mail written in HTML.

#include <QString>
#include <functional>

namespace envelorix {

// Tags dropped, line breaks and paragraphs kept, links as "text (URL)". The cost grows with
// the length of the HTML only, whatever it holds. `stop`, asked as the work goes on, ends it
// with MailStoppedError when it says so.
QString html_to_text(const QString &html, const std::function<bool()> &stop = {});

}  // namespace envelorix
