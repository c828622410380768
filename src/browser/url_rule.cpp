/*
 * Turns address text into a checked QUrl: util::web_address() settles the scheme, parse_absolute()
 * checks the result, and url_target() puts the same prefix before an error from either.
 */
#include "browser/url_rule.hpp"

#include "util/web_address.hpp"

namespace korvendal::browser {

namespace {

bool is_web(const QUrl& url) {
  return url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https");
}

}  // namespace

std::expected<QUrl, QString> parse_absolute(const QString& text) {
  QUrl url(text, QUrl::StrictMode);
  if (!url.isValid()) return std::unexpected(url.errorString());
  if (url.isRelative()) return std::unexpected(QStringLiteral("relative Adresse ohne Schema"));
  if (is_web(url)) {
    if (url.host().isEmpty()) return std::unexpected(QStringLiteral("Adresse ohne Host"));
    if (url.path().isEmpty()) url.setPath(QStringLiteral("/"));
  }
  return url;
}

std::expected<UrlTarget, QString> url_target(const QString& text) {
  const QString prefix = QStringLiteral("Ungültige URL: ");
  auto address = util::web_address(text.toStdString());
  if (!address) return std::unexpected(prefix + QString::fromStdString(address.error()));
  auto url = parse_absolute(QString::fromStdString(address->text));
  if (!url) return std::unexpected(prefix + url.error());
  return UrlTarget{*url, address->scheme_added};
}

QString url_text(const QUrl& url) {
  return url.toString(QUrl::FullyEncoded);
}

}  // namespace korvendal::browser
