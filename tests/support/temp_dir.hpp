#pragma once
// The suite's one throwaway folder: made fresh for a test below $TMPDIR (or /tmp, or a base the
// test names, such as another file system), removed with everything in it when it goes, also
// where the test took its permissions away. The file helpers most tests write and read with.
#include <filesystem>
#include <string>
#include <string_view>

namespace korvendal::testing {

class TempDir {
 public:
  // Made 0700 by mkdtemp; `base` holds it instead of the temporary folder.
  explicit TempDir(const std::filesystem::path& base = {});
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }
  // Opens the folder to other users (0755), for a test that runs something as one of them.
  const TempDir& open_to_others() const;

 private:
  std::filesystem::path path_;
};

// Writes `content` to `p`, making its folders; throws when it could not.
void write_file(const std::filesystem::path& p, std::string_view content = {});
// What `p` holds; empty when it cannot be read.
std::string read_file(const std::filesystem::path& p);
// Writes an executable shell script (a fake external program).
void write_script(const std::filesystem::path& p, std::string_view body);

}  // namespace korvendal::testing
