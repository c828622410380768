#pragma once
// German texts for the operating-system errors the site shows (file browser, its port).
// Kept here until the shared German error texts of the file operations take them over.
#include <string>
#include <system_error>

namespace korvendal::httpd {

// "Ordner nicht vorhanden (Fehler 2)" and the like; an error without a German text here
// keeps the system's own text with its number.
std::string german_error_text(const std::error_code& ec);

}  // namespace korvendal::httpd
