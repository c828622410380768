#pragma once
// Starts the window carried inside the program file (see gui_blob.cpp).
#include <expected>
#include <string>

namespace korvendal::app {

// Writes the embedded window object to an anonymous memory file, loads it and runs the window
// until it closes. The error is the text shown after "GUI konnte nicht starten: ".
std::expected<void, std::string> run_embedded_gui();

}  // namespace korvendal::app
