#pragma once
// The Nextcloud pages of the site: the result page, the connection helper, Login
// Flow v2, settings backup and restore, the folder browser and the trigger files.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "httpd/http.hpp"
#include "httpd/nc_names.hpp"
#include "nextcloud/client.hpp"
#include "nextcloud/error.hpp"
#include "nextcloud/login_records.hpp"
#include "nextcloud/multistatus.hpp"

namespace korvendal::httpd {

// The page every Nextcloud handler answers with: `text` escaped as its one paragraph.
std::string nextcloud_page_html(std::string_view text);
// The same document around a ready HTML fragment (each value in it escaped on its own).
std::string nextcloud_fragment_page_html(std::string_view fragment);
std::string nc_poll_form_html(std::string_view token, std::string_view endpoint,
                              std::string_view label);
std::string login_flow_box_html(const nextcloud::login::Init& init);
std::string nc_poll_pending_page_html(std::string_view token, std::string_view endpoint,
                                      std::string_view message);

// What a Nextcloud page works with: its own connection and the stored login.
struct NcAccess {
  std::unique_ptr<nextcloud::NcClient> client;
  std::string username;
  std::string app_password;
};

// The access, or the page that says why there is none (no app password, no client).
std::expected<NcAccess, Response> nc_client_or_error_page(
    const config::Config& config, const nextcloud::ClientOptions& options = {});

// The folder page of /nc-browse; `username` names the root's own entry.
std::string nc_folder_page_html(std::string_view path, std::string_view username,
                                const std::vector<nextcloud::DavEntry>& listing);
std::string nc_folder_item_html(std::string_view path, const nextcloud::DavEntry& entry);

// Uploads the folder's trigger file; the name written ("{name}.{ext}").
std::expected<std::string, nextcloud::NextcloudError> write_trigger_file(
    NcAccess& access, std::string_view folder_path, std::string_view requested_extension);

}  // namespace korvendal::httpd
