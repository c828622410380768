#include "nextcloud/error.hpp"

#include <fmt/format.h>

#include <utility>

#include "util/failure.hpp"
#include "util/redact.hpp"

namespace korvendal::nextcloud {

std::string canonical_reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "<unknown status code>";
  }
}

std::string HttpError::to_string() const {
  using util::Transfer;
  std::string text;
  switch (kind) {
    case Kind::Builder:
      text = util::transfer_text(Transfer::BadAddress);
      break;
    case Kind::Request: {
      Transfer shown = transfer;
      if (shown == Transfer::Other && timeout) shown = Transfer::Timeout;
      if (shown == Transfer::Other && connect) shown = Transfer::Connect;
      if (shown == Transfer::Other && send) shown = Transfer::Interrupted;
      text = shown == Transfer::Certificate ? util::certificate_refusal_text(certificate)
                                            : util::transfer_text(shown);
      break;
    }
    case Kind::Redirect:
      text = util::transfer_text(transfer == Transfer::BadAddress ? Transfer::BadAddress
                                                                  : Transfer::TooManyRedirects);
      break;
    case Kind::Status:
      text = util::http_status_text(status);
      break;
    case Kind::Body:
      text = util::transfer_text(Transfer::Body);
      if (transfer != Transfer::Other) text += " – " + util::transfer_text(transfer);
      break;
    case Kind::Decode:
      text = util::transfer_text(Transfer::Decode);
      break;
  }
  if (url) text += fmt::format(" bei {}", util::redact_url_passwords(*url));
  return text;
}

NextcloudError NextcloudError::from_http(HttpError e) {
  NextcloudError n;
  n.kind = Kind::Http;
  n.http = std::move(e);
  return n;
}

NextcloudError NextcloudError::from_parse(std::string text) {
  NextcloudError n;
  n.kind = Kind::Parse;
  n.parse = std::move(text);
  return n;
}

NextcloudError NextcloudError::from_os_error(int errno_value) {
  NextcloudError n;
  n.kind = Kind::Io;
  n.os_error = errno_value;
  return n;
}

std::string NextcloudError::to_string() const {
  switch (kind) {
    case Kind::Http:
      return "HTTP-Fehler: " + http.to_string();
    case Kind::Parse:
      return "Parse-Fehler: " + parse;
    case Kind::Io:
      return "E/A-Fehler: " + util::os_failure_text(os_error);
  }
  return {};
}

}  // namespace korvendal::nextcloud
