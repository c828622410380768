#pragma once
// Checks on a request before any handler runs: where a POST comes from, the form
// content type, and the answers when a form or query cannot be read.
#include <string_view>

#include "httpd/http.hpp"

namespace korvendal::httpd {

// A POST whose `Origin` names another host than `Host`, or that says
// `Sec-Fetch-Site: cross-site`, comes from another site's page.
bool is_cross_site_post(const Request& request);

// The answers when a record cannot be read. A form's or query's error is the reader's
// text, shown in German in the refusal page with a link back to the form.
Response form_content_type_response();                                          // 415
Response form_error_response(const Request& request, std::string_view error);   // 422
Response query_error_response(const Request& request, std::string_view error);  // 400

// The reader's error in German, naming the field: "Das Feld „index“ fehlt." and the like.
std::string german_form_error(std::string_view error);

// Where the refusal of `request` links back to: the page the browser sent the form from
// (its `Referer` on this site), else the page that holds the path's form.
std::string form_page_of(const Request& request);

// The refusal page for a value of the form of `request`.
Response form_refusal(const Request& request, unsigned status, std::string_view reason);

// `application/x-www-form-urlencoded`, parameters allowed.
bool is_form_content_type(const Request& request);

}  // namespace korvendal::httpd
