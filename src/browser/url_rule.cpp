#include "browser/url_rule.hpp"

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
  if (auto url = parse_absolute(text)) return UrlTarget{*url, false};
  auto second = parse_absolute(QStringLiteral("http://") + text);
  if (!second) return std::unexpected(QStringLiteral("Ungültige URL: ") + second.error());
  return UrlTarget{*second, true};
}

QString url_text(const QUrl& url) {
  return url.toString(QUrl::FullyEncoded);
}

}  // namespace korvendal::browser
