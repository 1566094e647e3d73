/*
 * Gives a test a private directory for the lifetime of one object, plus helpers that read, write
 * and measure files by full path.
 */
#include "support/test_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace vantrel::engine::testing {

TestDir::TestDir() : TestDir(std::filesystem::temp_directory_path().string()) {}

TestDir::TestDir(const std::string& parent) {
  std::string tmpl = (std::filesystem::path(parent) / "vantrel-test-XXXXXX").string();
  // mkdtemp overwrites the six X's in tmpl itself, which is why path_ is copied from tmpl only
  // after the call.
  char* made = mkdtemp(tmpl.data());
  if (made == nullptr) ADD_FAILURE() << "mkdtemp failed";
  path_ = tmpl;
}

TestDir::~TestDir() {
  // The error_code overloads report failure without throwing a filesystem_error, which would end
  // the process if it left a destructor.
  std::error_code ec;
  // Read-only test files must not keep the tree alive.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::string TestDir::sub(std::string_view name) const { return path_ + "/" + std::string(name); }

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Stream buffer iterators skip no whitespace, so the bytes arrive unchanged.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

uint64_t file_length(const std::string& path) { return std::filesystem::file_size(path); }

bool exists(const std::string& path) { return std::filesystem::exists(path); }

}  // namespace vantrel::engine::testing
