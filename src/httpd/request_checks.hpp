#pragma once
// Checks on a request before any handler runs: where a POST comes from, the form
// content type, and the answers when a form or query cannot be read.
#include <string_view>

#include "httpd/http.hpp"

namespace korvendal::httpd {

// A POST whose `Origin` names another host than `Host`, or that says
// `Sec-Fetch-Site: cross-site`, comes from another site's page.
bool is_cross_site_post(const Request& request);

// The answers when a record cannot be read.
Response form_content_type_response();                  // 415
Response form_error_response(std::string_view error);   // 422
Response query_error_response(std::string_view error);  // 400

// `application/x-www-form-urlencoded`, parameters allowed.
bool is_form_content_type(const Request& request);

}  // namespace korvendal::httpd
