/*
 * Turns file operations on a Nextcloud account into WebDAV requests, and the replies into values
 * or a NextcloudError. dav_request builds the common part, and send_with_retry sends it and hands
 * the reply's head to a handler, which records a bad status or returns a sink for the body.
 * Handlers and sinks write to locals of the calling function, so the outcome is read after
 * send_with_retry returns. get_file and get_to_fd are two sinks on top of get_streamed.
 */
#include "nextcloud/webdav.hpp"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

namespace korvendal::nextcloud {

namespace {

// Copies the user name and password into the request, so it does not depend on the caller's views;
// the user name also goes into the URL. Callers add headers and body themselves.
Request dav_request(const NcClient& client, std::string method, std::string_view username,
                    std::string_view app_password, std::string_view path) {
  Request r;
  r.method = std::move(method);
  r.url = webdav_url(client, username, path);
  r.auth = BasicAuth{std::string(username), std::string(app_password)};
  return r;
}

// Sends a request whose body is of no interest; `also_ok` is a status ≥ 400 that counts as
// success.
std::expected<void, NextcloudError> send_simple(NcClient& client, const Request& request,
                                                int also_ok) {
  std::optional<HttpError> status;
  const HeadHandler on_head = [&](const ResponseHead& head) -> BodySink {
    // With also_ok 404, a 404 is not recorded as an error, while a 500 is.
    if (head.status != also_ok) status = status_error(head);
    return {};
  };
  auto head = send_with_retry(client, request, on_head);
  if (!head) return std::unexpected(NextcloudError::from_http(std::move(head.error())));
  if (status) return std::unexpected(NextcloudError::from_http(std::move(*status)));
  return {};
}

}  // namespace

std::expected<std::vector<DavEntry>, NextcloudError> propfind(NcClient& client,
                                                              std::string_view username,
                                                              std::string_view app_password,
                                                              std::string_view path) {
  Request request = dav_request(client, "PROPFIND", username, app_password, path);
  // WebDAV lets a server read a missing Depth as infinity, which would ask for the whole tree
  // instead of one level.
  request.headers.push_back({"Depth", "1"});
  MultistatusParser parser;
  std::optional<HttpError> status;
  bool parse_failed = false;
  const HeadHandler on_head = [&](const ResponseHead& head) -> BodySink {
    // Assigns and tests in one step: a bad status is kept for later, and the empty sink keeps the
    // error page away from the parser.
    if ((status = status_error(head))) return {};
    return [&](std::string_view piece) {
      if (parser.feed(piece)) return true;
      parse_failed = true;
      return false;
    };
  };
  auto head = send_with_retry(client, request, on_head);
  if (status) return std::unexpected(NextcloudError::from_http(std::move(*status)));
  // A sink that returns false can make the send itself fail. After a parse failure that error is
  // only a consequence, so it is passed over and finish() is asked for the reason.
  if (!head && !parse_failed) {
    return std::unexpected(NextcloudError::from_http(std::move(head.error())));
  }
  auto entries = parser.finish();
  if (!entries) return std::unexpected(NextcloudError::from_parse(std::move(entries.error())));
  return std::move(*entries);
}

std::expected<void, NextcloudError> put_file(NcClient& client, std::string_view username,
                                             std::string_view app_password, std::string_view path,
                                             std::string_view body) {
  Request request = dav_request(client, "PUT", username, app_password, path);
  request.body = std::string(body);
  // No HTTP status is 0, so there is no exception here and an error status is reported as it
  // comes.
  return send_simple(client, request, 0);
}

std::expected<void, NextcloudError> delete_file(NcClient& client, std::string_view username,
                                                std::string_view app_password,
                                                std::string_view path) {
  return send_simple(client, dav_request(client, "DELETE", username, app_password, path), 404);
}

std::expected<void, NextcloudError> make_folder(NcClient& client, std::string_view username,
                                                std::string_view app_password,
                                                std::string_view path) {
  // MKCOL makes one level only: WebDAV answers 409 when a parent folder is missing, and that comes
  // back as an error, so create parents first.
  return send_simple(client, dav_request(client, "MKCOL", username, app_password, path), 405);
}

std::expected<std::uint64_t, NextcloudError> get_streamed(NcClient& client,
                                                          std::string_view username,
                                                          std::string_view app_password,
                                                          std::string_view path,
                                                          const DownloadSink& sink) {
  const Request request = dav_request(client, "GET", username, app_password, path);
  // Keeps the reason for a stop, since the sink can only return false and not say why.
  std::optional<NextcloudError> failure;
  std::uint64_t bytes = 0;
  const HeadHandler on_head = [&](const ResponseHead& head) -> BodySink {
    if (auto status = status_error(head)) {
      failure = NextcloudError::from_http(std::move(*status));
      return {};
    }
    if (sink.on_begin) {
      if (auto begun = sink.on_begin(); !begun) {
        failure = std::move(begun.error());
        return {};
      }
    }
    return [&](std::string_view piece) {
      if (sink.on_data) {
        if (auto written = sink.on_data(piece); !written) {
          failure = std::move(written.error());
          return false;
        }
      }
      // Counted only once on_data has taken the piece: pieces of 1000 and 500 bytes give 1500.
      bytes += piece.size();
      return true;
    };
  };
  auto head = send_with_retry(client, request, on_head);
  // Checked before head, because a stopped transfer may also show up there as an error that hides
  // the real reason.
  if (failure) return std::unexpected(std::move(*failure));
  if (!head) return std::unexpected(NextcloudError::from_http(std::move(head.error())));
  return bytes;
}

std::expected<std::string, NextcloudError> get_file(NcClient& client, std::string_view username,
                                                    std::string_view app_password,
                                                    std::string_view path) {
  // Handed out only on success, so a transfer that breaks off does not pass for a shorter file.
  std::string body;
  DownloadSink sink;
  sink.on_data = [&](std::string_view piece) -> std::expected<void, NextcloudError> {
    body.append(piece);
    return {};
  };
  auto got = get_streamed(client, username, app_password, path, sink);
  if (!got) return std::unexpected(std::move(got.error()));
  return body;
}

std::expected<std::uint64_t, NextcloudError> get_to_fd(NcClient& client, std::string_view username,
                                                       std::string_view app_password,
                                                       std::string_view path, int fd) {
  DownloadSink sink;
  sink.on_data = [fd](std::string_view piece) -> std::expected<void, NextcloudError> {
    while (!piece.empty()) {
      // write may take less than it is given: of 1000 bytes it may store 600, and the next round
      // goes on with the other 400. EINTR means nothing was written, so the same bytes are tried
      // again. Other errors leave the bytes written so far in place.
      const ssize_t n = ::write(fd, piece.data(), piece.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(NextcloudError::from_os_error(errno));
      }
      piece.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  };
  return get_streamed(client, username, app_password, path, sink);
}

}  // namespace korvendal::nextcloud
