// A fresh directory under the system temp directory, removed with all it holds.
#ifndef VANTREL_ENGINE_TESTS_SUPPORT_TEST_DIR_H_
#define VANTREL_ENGINE_TESTS_SUPPORT_TEST_DIR_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::engine::testing {

class TestDir {
 public:
  TestDir();
  // A fresh directory below `parent` instead (tests that need a file system
  // other than the temp directory's).
  explicit TestDir(const std::string& parent);
  ~TestDir();
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string sub(std::string_view name) const;

 private:
  std::string path_;
};

// Whole-file helpers for checking what the engine wrote.
std::vector<uint8_t> read_file(const std::string& path);
void write_file(const std::string& path, const std::vector<uint8_t>& bytes);
uint64_t file_length(const std::string& path);
bool exists(const std::string& path);

}  // namespace vantrel::engine::testing

#endif  // VANTREL_ENGINE_TESTS_SUPPORT_TEST_DIR_H_
