// Nextcloud on the site: result page, connection helper, Login Flow v2, settings
// backup and restore, and the folder browser.
#include "httpd/pages_nextcloud.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "config/backup.hpp"
#include "httpd/auth.hpp"
#include "httpd/handlers.hpp"
#include "httpd/pages.hpp"
#include "httpd/site_config.hpp"
#include "httpd/text.hpp"
#include "nextcloud/backup.hpp"
#include "nextcloud/login_flow.hpp"
#include "nextcloud/walks.hpp"
#include "nextcloud/webdav.hpp"
#include "util/form.hpp"
#include "util/unicode.hpp"

namespace korvendal::httpd {

namespace {

constexpr std::string_view kNoServer = "Bitte zuerst die Nextcloud-URL speichern.";
constexpr std::string_view kNotConnected = "Bitte zuerst Nextcloud verbinden (Login Flow).";
constexpr std::string_view kBack =
    "<p><a style=\"color:#7fa6ff\" href=\"/settings\">Zurück zu den Einstellungen</a></p>";

// For plain text: nextcloud_page_html escapes it, so error messages can be passed as they come,
// but markup would show up as text.
Response nc_page(std::string_view text) {
  return Response::html(nextcloud_page_html(text));
}

// Folds two kinds of failure into one error type: no reply at all, and a reply whose status counts
// as an error. Callers then have a single check before they parse the body.
std::expected<std::string, nextcloud::NextcloudError> body_of(
    std::expected<nextcloud::Response, nextcloud::HttpError> reply) {
  using nextcloud::NextcloudError;
  if (!reply) return std::unexpected(NextcloudError::from_http(std::move(reply.error())));
  if (auto bad = nextcloud::status_error(reply->head)) {
    return std::unexpected(NextcloudError::from_http(std::move(*bad)));
  }
  return std::move(reply->body);
}

// "Musik/2024/Konzert" gives "Konzert"; a path without a slash is its own name, and the empty top
// path stays empty.
std::string folder_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The counterpart of folder_name: "Musik/2024" gives "Musik", and "Musik" gives the empty path of
// the top folder.
std::string parent_path(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

// --- Login Flow ---------------------------------------------------------------

Response login_start(const WebState& state) {
  const config::Config c = load_or_defaults(state);
  // Trimmed first, so an address of blanks counts as not set and gets the hint instead of a client
  // error.
  if (util::trim(c.nextcloud.server_url).empty()) return nc_page(kNoServer);
  auto client =
      nextcloud::client_new(c.nextcloud.server_url, c.concurrency_limit, state.options.nextcloud);
  if (!client) return nc_page("Fehler: " + client.error().to_string());
  nextcloud::Request request;
  request.method = "POST";
  // The address that starts Login Flow v2. Its reply names the login page for the browser and the
  // endpoint and token for the later poll.
  request.url = (*client)->base_url() + "/index.php/login/v2";
  request.body = std::string();
  auto body = body_of(nextcloud::send_with_retry(**client, request));
  if (!body) return nc_page("Login-Start fehlgeschlagen: " + body.error().to_string());
  auto init = nextcloud::parse_login_init(*body);
  if (!init) return nc_page("Login-Start fehlgeschlagen: " + init.error().to_string());
  // The login address becomes a link: only http and https.
  if (!http_origin(init->login)) {
    return nc_page(
        "Login-Start fehlgeschlagen: " +
        nextcloud::NextcloudError::from_parse("login ist keine http(s)-Adresse").to_string());
  }
  return Response::html(login_flow_box_html(*init));
}

// Second half of the login. Token and endpoint come back from hidden fields of the page, since
// nothing about a pending login is kept in the state here. They are form input, so the endpoint is
// tested before the token is sent.
Response login_poll(WebState& state, const PollForm& form) {
  const config::Config c = load_or_defaults(state);
  auto client =
      nextcloud::client_new(c.nextcloud.server_url, c.concurrency_limit, state.options.nextcloud);
  if (!client) return nc_page("Fehler: " + client.error().to_string());
  // The token goes only to the server the user configured.
  const auto server = http_origin(util::trim(c.nextcloud.server_url));
  // Origins are compared, not whole addresses: a different path is fine, and an https address with
  // port 443 equals one without a port. An endpoint that is no http(s) address gives none, which
  // never equals a valid server origin.
  if (!server || http_origin(form.endpoint) != server) {
    return nc_page(
        "Abfrage fehlgeschlagen: Der Abfrage-Endpunkt liegt nicht auf dem eingestellten "
        "Nextcloud-Server.");
  }
  nextcloud::Request request;
  request.method = "POST";
  request.url = form.endpoint;
  request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  request.body = "token=" + util::form_urlencode(form.token);
  // One request per click; the user repeats the poll with the button on the pending page.
  auto reply = nextcloud::send_once(**client, request);
  // A 404 is the normal answer while the login is unconfirmed. It is caught before body_of, which
  // is there to turn error statuses into failures. The page gets the same token and endpoint again
  // so that the next try can go on with them.
  if (reply && reply->head.status == 404) {
    return Response::html(nc_poll_pending_page_html(
        form.token, form.endpoint,
        "Noch nicht bestätigt – Link oben im Browser öffnen, dann erneut prüfen."));
  }
  auto body = body_of(std::move(reply));
  if (!body) return nc_page("Abfrage fehlgeschlagen: " + body.error().to_string());
  auto raw = nextcloud::parse_login_result(*body);
  if (!raw) return nc_page("Abfrage fehlgeschlagen: " + raw.error().to_string());
  // The three values belong together and are set in one edit, so a password is not stored beside
  // another account's name. The server's own address replaces the one typed in. They are copied,
  // not moved, because login_name is used again for the message below.
  auto saved = edit_config(state, [&raw](config::Config& cfg) -> std::optional<Response> {
    cfg.nextcloud.server_url = raw->server;
    cfg.nextcloud.username = raw->login_name;
    cfg.nextcloud.app_password = raw->app_password;
    return std::nullopt;
  });
  // The login itself has succeeded at this point, so the text keeps a failed save apart from a
  // failed poll.
  if (!saved) return nc_page("Verbunden, aber Speichern fehlgeschlagen: " + saved.error());
  return nc_page(fmt::format("Verbunden als {}.", raw->login_name));
}

// --- backup and restore ---------------------------------------------------------

Response backup(const WebState& state) {
  const config::Config c = load_or_defaults(state);
  auto access = nc_client_or_error_page(c, state.options.nextcloud);
  // The error is a finished page, so it can be returned directly.
  if (!access) return std::move(access.error());
  auto json = config::settings_backup_to_json(config::SettingsBackup::from_config(c));
  if (!json) {
    return nc_page("Sicherung fehlgeschlagen: " +
                   nextcloud::NextcloudError::from_parse(json.error()).to_string());
  }
  // The folder comes first because a WebDAV upload needs its parent folder to exist. If this step
  // fails, the upload is skipped and `done` keeps the error.
  auto done = nextcloud::make_folder(*access->client, access->username, access->app_password,
                                     nextcloud::kBackupFolder);
  // The folder's permit is back before the upload asks for one.
  if (done) {
    done = nextcloud::put_file(*access->client, access->username, access->app_password,
                               nextcloud::kBackupFile, *json);
  }
  // Covers both steps: `done` holds the folder's error or, if the folder succeeded, the result of
  // the upload.
  if (!done) return nc_page("Sicherung fehlgeschlagen: " + done.error().to_string());
  log_info(state, "Einstellungen in Nextcloud gesichert");
  return nc_page("Einstellungen wurden in Nextcloud gesichert.");
}

Response restore(WebState& state) {
  const config::Config c = load_or_defaults(state);
  auto access = nc_client_or_error_page(c, state.options.nextcloud);
  if (!access) return std::move(access.error());
  // Download and parsing both finish before the configuration is touched, so an unreadable backup
  // changes no settings.
  auto bytes = nextcloud::get_file(*access->client, access->username, access->app_password,
                                   nextcloud::kBackupFile);
  if (!bytes) return nc_page("Wiederherstellung fehlgeschlagen: " + bytes.error().to_string());
  auto backup = config::settings_backup_from_json(*bytes);
  if (!backup) {
    return nc_page("Wiederherstellung fehlgeschlagen: " +
                   nextcloud::NextcloudError::from_parse(backup.error()).to_string());
  }
  // Counted now because the edit below moves the backup away; the lists could be empty by the time
  // the message is made.
  const std::size_t types = backup->event_types.size();
  const std::size_t holidays = backup->holidays.size();
  // The backup is applied to the configuration that edit_config passes in, not to `c`, which was
  // read before the download and may be out of date.
  auto saved = edit_config(state, [&backup](config::Config& cfg) -> std::optional<Response> {
    config::apply_settings_backup(cfg, std::move(*backup));
    return std::nullopt;
  });
  if (!saved) return nc_page("Geladen, aber Speichern fehlgeschlagen: " + saved.error());
  log_info(state, "Einstellungen aus Nextcloud wiederhergestellt");
  return nc_page(
      fmt::format("Wiederhergestellt: {} Veranstaltungstyp(en), {} Feiertag(e).", types, holidays));
}

// --- folder browser -------------------------------------------------------------

Response browse(const WebState& state, const std::string& path) {
  // Expects a path already cleaned by nc_form_path, without slashes at either end; the empty path
  // is the user's top folder. The missing address and the missing password are tested separately
  // because each needs a different step from the user.
  const config::Config c = load_or_defaults(state);
  if (util::trim(c.nextcloud.server_url).empty()) return nc_page(kNoServer);
  if (!c.nextcloud.app_password) return nc_page(kNotConnected);
  auto client =
      nextcloud::client_new(c.nextcloud.server_url, c.concurrency_limit, state.options.nextcloud);
  if (!client) return nc_page("Fehler: " + client.error().to_string());
  auto listing =
      nextcloud::propfind(**client, c.nextcloud.username, *c.nextcloud.app_password, path);
  if (!listing) return nc_page("Ordner nicht lesbar: " + listing.error().to_string());
  // The user name is passed along because the page needs it to name the top folder in the listing.
  return Response::html(nc_folder_page_html(path, c.nextcloud.username, *listing));
}

}  // namespace

// --- pages ------------------------------------------------------------------------

std::string nextcloud_fragment_page_html(std::string_view fragment) {
  return page_html(page_title("Nextcloud"),
                   fmt::format("<h1>Nextcloud verbinden</h1>{}{}", fragment, kBack));
}

std::string nextcloud_page_html(std::string_view text) {
  return nextcloud_fragment_page_html(fmt::format("<p>{}</p>", html_escape(text)));
}

// The form carries the whole state of a pending login, so each page that offers a further poll has
// to include it with the same two values. They are escaped because they sit in attributes and come
// from a server reply or a posted form.
std::string nc_poll_form_html(std::string_view token, std::string_view endpoint,
                              std::string_view label) {
  return fmt::format(
      "<form method=\"post\" action=\"/nc-poll\"><input type=\"hidden\" name=\"token\" "
      "value=\"{}\"><input type=\"hidden\" name=\"endpoint\" value=\"{}\"><button type=\"submit\" "
      "style=\"padding:.5rem 1rem\">{}</button></form>",
      html_escape(token), html_escape(endpoint), html_escape(label));
}

// Shows the address both as link target and as text, so it can also be copied into another
// browser. Escaping does not check the scheme; login_start does that before it calls this.
std::string login_flow_box_html(const nextcloud::login::Init& init) {
  const std::string login = html_escape(init.login);
  return nextcloud_fragment_page_html(fmt::format(
      "<p>1. Diesen Link im Browser öffnen und die Anmeldung bestätigen:</p><p><a "
      "style=\"color:#7fa6ff\" href=\"{0}\" target=\"_blank\" rel=\"noopener\">{0}</a></p><p>2. "
      "Danach hier abschließen:</p>{1}",
      login, nc_poll_form_html(init.poll.token, init.poll.endpoint, "Verbindung abschließen")));
}

// The same form as in the first step with another label, so polling can be repeated as often as
// needed.
std::string nc_poll_pending_page_html(std::string_view token, std::string_view endpoint,
                                      std::string_view message) {
  return nextcloud_fragment_page_html(fmt::format(
      "<p>{}</p>{}", html_escape(message), nc_poll_form_html(token, endpoint, "Erneut prüfen")));
}

// Either all that a WebDAV call needs, or a page to return as it is. The password is tested first
// since it is optional and is dereferenced below.
std::expected<NcAccess, Response> nc_client_or_error_page(const config::Config& config,
                                                          const nextcloud::ClientOptions& options) {
  if (!config.nextcloud.app_password) return std::unexpected(nc_page(kNotConnected));
  auto client =
      nextcloud::client_new(config.nextcloud.server_url, config.concurrency_limit, options);
  if (!client) return std::unexpected(nc_page("Fehler: " + client.error().to_string()));
  // The client is moved out and the credentials are copied, so the result does not depend on
  // `config` afterwards.
  return NcAccess{std::move(*client), config.nextcloud.username, *config.nextcloud.app_password};
}

// Joins without a leading slash at the top: "" and "Musik" give "Musik", then "Musik" and "2024"
// give "Musik/2024". The whole path is encoded for the query, while the visible text is the bare
// name.
std::string nc_folder_item_html(std::string_view path, const nextcloud::DavEntry& entry) {
  const std::string child = path.empty() ? entry.name : fmt::format("{}/{}", path, entry.name);
  return fmt::format(
      "<li>\U0001F4C1 <a style=\"color:#7fa6ff\" href=\"/nc-browse?path={}\">{}</a></li>",
      url_encode(child), html_escape(entry.name));
}

// Builds the page from a listing already fetched. The top folder offers navigation only; a
// subfolder adds the forms that take it as an event type and manage its trigger files.
std::string nc_folder_page_html(std::string_view path, std::string_view username,
                                const std::vector<nextcloud::DavEntry>& listing) {
  const std::string name = folder_name(path);
  const std::string escaped_path = html_escape(path);
  std::string b =
      fmt::format("<h1>Nextcloud-Ordner</h1><p>Aktueller Pfad: <code>/{}</code></p>", escaped_path);
  if (!path.empty()) {
    b += fmt::format(
        "<p><a style=\"color:#7fa6ff\" href=\"/nc-browse?path={}\">⬆ Übergeordnet</a></p>",
        url_encode(parent_path(path)));
  }
  // The sort key is worked out once per folder. `entry` points into `listing`, so the listing must
  // stay unchanged while these are in use.
  struct Keyed {
    std::string key;
    const nextcloud::DavEntry* entry;
  };
  std::vector<Keyed> folders;
  // The second argument is the listed folder's own name. A user's top folder in Nextcloud's WebDAV
  // tree is named after the user, hence the user name for the empty path.
  for (const auto* e : nextcloud::collect_subfolders(listing, path.empty() ? username : name)) {
    folders.push_back({util::to_lower(e->name), e});
  }
  // Sorted without regard to case; names that differ only in case keep the server's order because
  // the sort is stable. The keys are compared byte by byte, so in UTF-8 "Äpfel" comes after "Zoo".
  std::stable_sort(folders.begin(), folders.end(),
                   [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
  b += "<ul>";
  for (const auto& f : folders) b += nc_folder_item_html(path, *f.entry);
  b += "</ul>";
  if (path.empty()) {
    b += "<p>In einen Unterordner navigieren, um ihn als Veranstaltungstyp zu übernehmen.</p>";
  } else {
    // The name is a suggestion the user can edit, while the path is fixed in a hidden field. The
    // path is shown and posted with a leading slash, although it is kept without one here.
    b += fmt::format(
        "<form method=\"post\" action=\"/et-add\" "
        "style=\"display:flex;gap:.5rem;flex-wrap:wrap;max-width:32rem\"><input name=\"name\" "
        "value=\"{}\" placeholder=\"Name\" required><input type=\"hidden\" name=\"path\" "
        "value=\"/{}\"><button type=\"submit\">Diesen Ordner als Typ übernehmen</button></form>",
        html_escape(name), escaped_path);
    // One matching entry is enough. The result is used twice: for the note that the folder already
    // counts as an event, and for offering the removal form.
    const bool has_trigger = std::any_of(listing.begin(), listing.end(), [](const auto& e) {
      return nextcloud::is_trigger_name(e);
    });
    // Shows the derived name before a file is made. It can differ from the folder's name, since it
    // is the event name taken from the last segment and cleaned for use as a file name.
    const std::string trigger = html_escape(folder_trigger_name(path));
    b += "<h3>Trigger-Datei anlegen</h3>";
    if (has_trigger) {
      b += "<p style=\"color:#7fd37f\">Dieser Ordner enthält bereits eine JSON/TXT-Datei (gilt "
           "als Veranstaltung).</p>";
    }
    // Two forms that differ only in the hidden "ext" value, json or txt. They are offered even if
    // a trigger exists; the note above then tells the user so.
    b += fmt::format(
        "<p>Legt hier <code>{0}.json</code> bzw. <code>{0}.txt</code> an – der Ordner wird damit "
        "zur Veranstaltung „{0}“.</p><div style=\"display:flex;gap:.5rem\"><form method=\"post\" "
        "action=\"/nc-mktrigger\"><input type=\"hidden\" name=\"path\" value=\"{1}\"><input "
        "type=\"hidden\" name=\"ext\" value=\"json\"><button type=\"submit\">JSON anlegen</button>"
        "</form><form method=\"post\" action=\"/nc-mktrigger\"><input type=\"hidden\" "
        "name=\"path\" value=\"{1}\"><input type=\"hidden\" name=\"ext\" value=\"txt\"><button "
        "type=\"submit\">TXT anlegen</button></form></div>",
        trigger, escaped_path);
    // Removal is offered only when the listing holds a trigger. The form names the folder, not a
    // file.
    if (has_trigger) {
      b += fmt::format(
          "<form method=\"post\" action=\"/nc-rmtrigger\" style=\"margin-top:.4rem\"><input "
          "type=\"hidden\" name=\"path\" value=\"{}\"><button type=\"submit\">Trigger "
          "entfernen</button></form>",
          escaped_path);
    }
    // Both forms act on the tree below this folder, and just the path is posted, so the page
    // itself does not know how many folders are concerned.
    b += fmt::format(
        "<h3>Bulk</h3><p>Legt in <b>allen</b> Audio-Unterordnern unterhalb dieses Ordners einen "
        "JSON-Trigger an, die noch keinen haben (rekursiv). Bei großen Ordnern kann das "
        "dauern.</p><form method=\"post\" action=\"/nc-bulktrigger\"><input type=\"hidden\" "
        "name=\"path\" value=\"{0}\"><input type=\"hidden\" name=\"ext\" value=\"json\"><button "
        "type=\"submit\">Bulk: Trigger in allen Unterordnern anlegen</button></form><p "
        "style=\"margin-top:.4rem\">Benennt vorhandene Trigger rekursiv auf den aktuell "
        "abgeleiteten Namen um (z. B. nach verbesserter Namenslogik):</p><form method=\"post\" "
        "action=\"/nc-bulkrename\"><input type=\"hidden\" name=\"path\" value=\"{0}\"><button "
        "type=\"submit\">Bulk: Trigger-Namen aktualisieren</button></form>",
        escaped_path);
  }
  b += kBack;
  return page_html(page_title("Nextcloud-Ordner"), b);
}

// --- handlers ---------------------------------------------------------------------

Task<Response> nc_login_start(std::shared_ptr<WebState> state, Request) {
  // This and the handlers below follow one pattern: the network and configuration work goes to
  // run_blocking, and the lambda borrows the state. The shared_ptr parameter lives in the
  // coroutine frame and keeps that state alive until the await is over.
  auto work = [&s = *state] { return login_start(s); };
  co_return co_await run_blocking(*state, std::move(work));
}

Task<Response> nc_poll(std::shared_ptr<WebState> state, Request, PollForm form) {
  // The form is borrowed too; as a by-value parameter it stays valid for the whole await.
  auto work = [&s = *state, &form] { return login_poll(s, form); };
  co_return co_await run_blocking(*state, std::move(work));
}

Task<Response> nc_backup(std::shared_ptr<WebState> state, Request) {
  auto work = [&s = *state] { return backup(s); };
  co_return co_await run_blocking(*state, std::move(work));
}

Task<Response> nc_restore(std::shared_ptr<WebState> state, Request) {
  // Restoring changes the configuration, so this one needs the state as writable, as the poll
  // does.
  auto work = [&s = *state] { return restore(s); };
  co_return co_await run_blocking(*state, std::move(work));
}

Task<Response> nc_browse(std::shared_ptr<WebState> state, Request, BrowseQuery query) {
  // "/Musik/2024/" becomes "Musik/2024". A path with a ".." segment gives none and is answered
  // with 400 before a worker is used or the server is asked.
  auto path = nc_form_path(query.path);
  if (!path) co_return error_page(400, "Ungültiger Pfad", "/nc-browse");
  // `path` is a local of the coroutine, so the reference holds until the awaited work returns. It
  // was tested above, which makes the dereference valid.
  auto work = [&s = *state, &path] { return browse(s, *path); };
  co_return co_await run_blocking(*state, std::move(work));
}

}  // namespace korvendal::httpd
