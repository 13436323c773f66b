// Helpers for the extraction tests and benchmark.
#include "src/extract/test_files.h"

#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace folioscan::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "folioscan-extract-XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::write(const std::string& name, std::string_view bytes) const {
  std::filesystem::path file = path_ / name;
  std::ofstream out(file, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + file.string());
  return file;
}

std::string same_hash_name(int chunks, uint64_t pick) {
  // The hash mixes 8 bytes at a time; these two blocks leave it in the same state.
  static constexpr char kBlocks[2][17] = {
      "\x3f\x30\x33\x45\x5e\x33\x39\x5b\x63\x38\x66\x74\x3f\x72\x75\x32",
      "\x3f\x30\x76\x2b\xc3\x4d\x91\xcc\x63\x38\xa9\x5a\xa4\x8c\xcd\xa3",
  };
  std::string name = "pfx12345";
  for (int i = 0; i < chunks; ++i) name.append(kBlocks[(pick >> i) & 1], 16);
  return name;
}

std::filesystem::path fixture_path(const std::string& name) {
  return std::filesystem::path(FOLIOSCAN_EXTRACT_FIXTURES) / name;
}

std::string read_fixture(const std::string& name) {
  std::ifstream in(fixture_path(name), std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + name);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string make_zip(std::initializer_list<std::pair<std::string, std::string>> entries,
                     bool deflate) {
  return make_zip(std::vector<std::pair<std::string, std::string>>(entries), deflate);
}

std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries,
                     bool deflate) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (archive == nullptr) throw std::runtime_error("zip_open_from_source failed");
  zip_source_keep(buffer);
  for (const auto& [name, content] : entries) {
    zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
    zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) throw std::runtime_error("zip_file_add failed");
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                             deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
  }
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
  zip_source_open(buffer);
  zip_source_seek(buffer, 0, SEEK_END);
  zip_int64_t size = zip_source_tell(buffer);
  zip_source_seek(buffer, 0, SEEK_SET);
  std::string out(static_cast<std::size_t>(size), '\0');
  zip_source_read(buffer, out.data(), static_cast<zip_uint64_t>(size));
  zip_source_close(buffer);
  zip_source_free(buffer);
  return out;
}

std::string make_pdf_from_objects(const std::vector<std::string>& objects) {
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t n = 1; n <= objects.size(); ++n) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(n) + " 0 obj\n" + objects[n - 1] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    char line[21];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

std::string text_page_pdf(const std::string& content, int width, int height, int pages) {
  const std::string page = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(width) +
                           " " + std::to_string(height) +
                           "] /Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 R >>";
  std::string kids = "3 0 R";
  for (int i = 1; i < pages; ++i) kids.append(" ").append(std::to_string(5 + i)).append(" 0 R");
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>",
      page,
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
  };
  for (int i = 1; i < pages; ++i) objects.push_back(page);
  return make_pdf_from_objects(objects);
}

}  // namespace folioscan::testing
