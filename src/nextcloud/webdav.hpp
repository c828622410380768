#pragma once
// WebDAV requests on the user's Nextcloud files. Every call goes through the client's permit
// and retry rule; `path` is relative to the user's root folder (a leading "/" is allowed).
// A final status of 400 or more is an Http error naming the status (DELETE: 404 is success,
// MKCOL: 405 is success).
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "nextcloud/client.hpp"
#include "nextcloud/error.hpp"
#include "nextcloud/multistatus.hpp"

namespace korvendal::nextcloud {

// PROPFIND with Depth 1: the folder's own entry and its children, in reply order. The reply is
// parsed as it arrives.
std::expected<std::vector<DavEntry>, NextcloudError> propfind(NcClient& client,
                                                              std::string_view username,
                                                              std::string_view app_password,
                                                              std::string_view path);

// PUT: creates or replaces the file with `body` (no Content-Type).
std::expected<void, NextcloudError> put_file(NcClient& client, std::string_view username,
                                             std::string_view app_password, std::string_view path,
                                             std::string_view body);

// DELETE: a file (or folder) that is gone already counts as deleted.
std::expected<void, NextcloudError> delete_file(NcClient& client, std::string_view username,
                                                std::string_view app_password,
                                                std::string_view path);

// MKCOL: a folder that exists already (405) counts as created.
std::expected<void, NextcloudError> make_folder(NcClient& client, std::string_view username,
                                                std::string_view app_password,
                                                std::string_view path);

// GET into memory (small files such as the settings backup).
std::expected<std::string, NextcloudError> get_file(NcClient& client, std::string_view username,
                                                    std::string_view app_password,
                                                    std::string_view path);

// GET streamed: `on_begin` runs once the status is known to be good and before the first byte
// (open the target there), then `on_data` gets the body piece by piece. An error returned by
// either stops the transfer and is returned as it is. The result is the number of body bytes.
struct DownloadSink {
  std::function<std::expected<void, NextcloudError>()> on_begin;
  std::function<std::expected<void, NextcloudError>(std::string_view)> on_data;
};
std::expected<std::uint64_t, NextcloudError> get_streamed(NcClient& client,
                                                          std::string_view username,
                                                          std::string_view app_password,
                                                          std::string_view path,
                                                          const DownloadSink& sink);

// GET streamed into an open file descriptor (written from its current position; a write
// failure is Io). The descriptor is neither synced nor closed.
std::expected<std::uint64_t, NextcloudError> get_to_fd(NcClient& client, std::string_view username,
                                                       std::string_view app_password,
                                                       std::string_view path, int fd);

}  // namespace korvendal::nextcloud
