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

// `text` is already trimmed and not empty. An absolute URL is taken as it is; otherwise
// "http://" + text is tried. Neither: the error is "Ungültige URL: {}" with the second parse's
// reason. Relative results and http(s) without a host count as failures; an empty http(s) path
// becomes "/".
std::expected<UrlTarget, QString> url_target(const QString& text);

// An absolute URL with a scheme (and a host for http and https), or nothing.
std::expected<QUrl, QString> parse_absolute(const QString& text);

// The serialisation the URL line shows (percent-encoded, host in ACE form).
QString url_text(const QUrl& url);

}  // namespace korvendal::browser
