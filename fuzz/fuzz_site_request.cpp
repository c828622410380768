// The site's request-side parsing: Basic credentials (Base64, user and password),
// the foreign-origin check, the form content type, form records and the escaping of
// page text, on arbitrary bytes.
#include <argon2.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "httpd/basic_auth.hpp"
#include "httpd/forms.hpp"
#include "httpd/request_checks.hpp"
#include "httpd/text.hpp"

namespace {

// A hash of "pw" with the smallest cost, so that every input reaches the verifier.
const std::string& stored_hash() {
  static const std::string hash = [] {
    char out[128] = {};
    const std::string salt = "fuzz-salt-16byte";
    if (argon2id_hash_encoded(1, 8, 1, "pw", 2, salt.data(), salt.size(), 16, out, sizeof out) !=
        ARGON2_OK) {
      std::abort();
    }
    return std::string(out);
  }();
  return hash;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvendal::httpd;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto decoded = base64_decode(in)) {
    check(decoded->size() == in.size() / 4 * 3 - (in.ends_with("==")  ? 2
                                                  : in.ends_with("=") ? 1
                                                                      : 0));
  }
  (void)verify_basic_auth(in, stored_hash());
  (void)verify_basic_auth("Basic " + std::string(in), stored_hash());

  // Headers from the input: "Name: value" lines.
  Request r;
  r.method = "POST";
  std::size_t pos = 0;
  while (pos <= in.size()) {
    std::size_t end = in.find('\n', pos);
    if (end == std::string_view::npos) end = in.size();
    const std::string_view line = in.substr(pos, end - pos);
    if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      r.headers.emplace_back(std::string(line.substr(0, colon)),
                             std::string(line.substr(colon + 1)));
    }
    pos = end + 1;
  }
  r.target = std::string(in);
  (void)r.path();
  (void)r.query();
  (void)is_cross_site_post(r);
  (void)is_form_content_type(r);
  if (auto v = usable_authorization(r)) (void)verify_basic_auth(*v, stored_hash());

  (void)korvendal::httpd::read_form<SettingsForm>(in);
  (void)korvendal::httpd::read_form<TriggerForm>(in);

  const std::string escaped = html_escape(in);
  check(escaped.find_first_of("<>\"") == std::string::npos);
  for (char c : url_encode(in)) {
    check((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '.' || c == '_' || c == '/' || c == '%');
  }
  return 0;
}
