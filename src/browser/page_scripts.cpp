/*
 * Builds the JavaScript texts that run in Home Assistant pages. auto_login_script() turns the user
 * name and password into literals with js_string_literal() and sets them into its template through
 * fill_placeholders(), while kiosk_script() hands out a fixed text. wrap_script() is put around
 * either of them before it runs; its function scope keeps their plain var names, such as timer,
 * out of the page's globals.
 */
#include "browser/page_scripts.hpp"

#include "json/json.hpp"

namespace korvendal::browser {

namespace {

// Searches every 500 ms (not at once) for the password field and the user field, descending
// into open shadow roots; fills both with input and change events and submits the form, or
// sends Enter where there is no form. Gives up after 41 searches.
constexpr std::string_view kAutoLoginTemplate = R"JS(
var user = __USER__;
var pass = __PASS__;
var misses = 0;
function collect(root, out) {
  var all = root.querySelectorAll("*");
  for (var i = 0; i < all.length; i++) {
    var el = all[i];
    if (el.tagName === "INPUT") out.push(el);
    if (el.shadowRoot) collect(el.shadowRoot, out);
  }
  return out;
}
function fill(el, value) {
  el.value = value;
  el.dispatchEvent(new Event("input", {bubbles: true, composed: true}));
  el.dispatchEvent(new Event("change", {bubbles: true, composed: true}));
}
var timer = setInterval(function () {
  var inputs = collect(document, []);
  var pw = null, un = null, i;
  for (i = 0; i < inputs.length && !pw; i++) if (inputs[i].type === "password") pw = inputs[i];
  for (i = 0; i < inputs.length && !un; i++)
    if (inputs[i].name === "username" || inputs[i].autocomplete === "username") un = inputs[i];
  if (pw && !un)
    for (i = 0; i < inputs.length && !un; i++)
      if (inputs[i].type === "text" || inputs[i].type === "") un = inputs[i];
  if (pw && un) {
    clearInterval(timer);
    fill(un, user);
    fill(pw, pass);
    var form = pw.closest("form") || pw.getRootNode().querySelector("form");
    if (form && typeof form.requestSubmit === "function") {
      form.requestSubmit();
    } else {
      pw.dispatchEvent(new KeyboardEvent("keydown",
          {key: "Enter", code: "Enter", bubbles: true, composed: true}));
    }
    return;
  }
  misses++;
  if (misses > 40) clearInterval(timer);
}, 500);
)JS";

// 22 passes over about 10.5 s: the drawer, the side bar, and the view's header and toolbar.
constexpr std::string_view kKioskScript = R"JS(
var passes = 0;
function hide(el) { if (el) el.style.setProperty("display", "none", "important"); }
function pass() {
  try {
    var ha = document.querySelector("home-assistant");
    var main = ha && ha.shadowRoot && ha.shadowRoot.querySelector("home-assistant-main");
    var root = main && main.shadowRoot;
    if (!root) return;
    var drawer = root.querySelector("ha-drawer");
    if (drawer) {
      drawer.style.setProperty("--mdc-drawer-width", "0px");
      hide(drawer.querySelector("ha-sidebar"));
    }
    hide(root.querySelector("ha-sidebar"));
    var panel = root.querySelector("ha-panel-lovelace");
    var hui = panel && panel.shadowRoot && panel.shadowRoot.querySelector("hui-root");
    var view = hui && hui.shadowRoot;
    if (view) {
      hide(view.querySelector(".header"));
      hide(view.querySelector(".toolbar"));
      var v = view.querySelector("#view");
      if (v) v.style.setProperty("padding-top", "0", "important");
    }
  } catch (e) {}
}
pass();
var timer = setInterval(function () {
  pass();
  passes++;
  if (passes >= 21) clearInterval(timer);
}, 500);
)JS";

}  // namespace

std::string js_string_literal(std::string_view text) {
  std::string out;
  json::Writer(out).string(text);
  // U+2028 and U+2029 end a line inside an older engine's string literal.
  std::string safe;
  safe.reserve(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    // In UTF-8 the two separators are the bytes E2 80 A8 and E2 80 A9. The casts are needed
    // because a signed char would hold 0xE2 as a negative number, and the length test comes first
    // so that a sequence cut off at the end is copied byte by byte and not read past.
    if (i + 2 < out.size() && static_cast<unsigned char>(out[i]) == 0xE2 &&
        static_cast<unsigned char>(out[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(out[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(out[i + 2]) == 0xA9)) {
      safe += static_cast<unsigned char>(out[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // Skips two bytes; the loop's own step skips the third.
      i += 2;
    } else if (out[i] == '<') {
      safe += "\\u003c";  // keeps "</script>" inert wherever the script ends up
    } else {
      safe += out[i];
    }
  }
  return safe;
}

// Walks over the template only, so a user name that reads "__PASS__" is inserted as it stands and
// not replaced by the password. Neither key may be empty: an empty key would match at every
// position without moving pos, and the loop would not end. A key that occurs twice in the template
// is filled in both times.
std::string fill_placeholders(std::string_view templ, std::string_view user_key,
                              std::string_view user_value, std::string_view pass_key,
                              std::string_view pass_value) {
  std::string out;
  out.reserve(templ.size() + user_value.size() + pass_value.size());
  std::size_t pos = 0;
  while (pos < templ.size()) {
    // compare() shortens the range at the end of the template, so a remainder shorter than the key
    // just does not match. With "a__USER__b" pos goes from 1 to 9, past the whole key.
    if (templ.compare(pos, user_key.size(), user_key) == 0) {
      out += user_value;
      pos += user_key.size();
    } else if (templ.compare(pos, pass_key.size(), pass_key) == 0) {
      out += pass_value;
      pos += pass_key.size();
    } else {
      out += templ[pos++];
    }
  }
  return out;
}

std::string auto_login_script(std::string_view user, std::string_view password) {
  // The values go in as complete literals, because the template has no quotes around its
  // placeholders.
  return fill_placeholders(kAutoLoginTemplate, "__USER__", js_string_literal(user), "__PASS__",
                           js_string_literal(password));
}

std::string kiosk_script() {
  return std::string(kKioskScript);
}

std::string wrap_script(std::string_view body) {
  // The inner function takes up any return in the script, so the outer one still reaches its own
  // return of "". The try covers only what runs at once: an error thrown later in a timer callback
  // is not handed back.
  std::string out = "(function () {\n  try {\n    (function () {\n";
  out += body;
  // The line break in front keeps a closing "//" comment in the body from swallowing these
  // brackets.
  out += "\n    })();\n    return \"\";\n  } catch (e) {\n";
  // An error whose text is empty becomes "Fehler", since "" would be read as success by
  // script_failure().
  out += "    return String(e && e.stack ? e.stack : e) || \"Fehler\";\n  }\n})();\n";
  return out;
}

}  // namespace korvendal::browser
