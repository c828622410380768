// The entry of the window when it is built as a loadable object: the program file carries the
// window as a shared object and loads it only when the window starts, so that the service
// never maps the toolkit's libraries.
#include <cstdio>
#include <exception>

#include "gui/run_gui.hpp"

extern "C" __attribute__((visibility("default"))) int korvendal_gui_main(char* error,
                                                                         std::size_t size) {
  std::string why;
  try {
    auto r = korvendal::gui::run_gui();
    if (r) return 0;
    why = r.error();
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
    why = "unbekannter Fehler";
  }
  if (size > 0) std::snprintf(error, size, "%s", why.c_str());
  return 1;
}
