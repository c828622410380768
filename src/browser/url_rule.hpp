#pragma once
// The browser page's address rule: what the text of the URL line opens.
#include <QString>
#include <QUrl>
#include <expected>

namespace korvendal::browser {

struct UrlTarget {
  QUrl url;
  // The text had no scheme and "http://" was put in front: the URL line shows the result.
  bool rewritten = false;
};

// `text` is already trimmed and not empty. The web-address rule (util/web_address.hpp) gives
// the scheme: a text without "scheme://" is a host reached over http, so "ha.local:8123" opens
// http://ha.local:8123/; only http and https are opened. A text that is no URL, relative
// results and addresses without a host fail with "Ungültige URL: {}" and the reason; an empty
// path becomes "/".
std::expected<UrlTarget, QString> url_target(const QString& text);

// An absolute URL with a scheme (and a host for http and https), or nothing.
std::expected<QUrl, QString> parse_absolute(const QString& text);

// The serialisation the URL line shows (percent-encoded, host in ACE form).
QString url_text(const QUrl& url);

}  // namespace korvendal::browser
