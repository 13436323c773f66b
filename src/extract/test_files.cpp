// Helpers for the extraction tests and benchmark.
#include "src/extract/test_files.h"

#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "engine/common/endian.h"

namespace folioscan::testing {

// mkdtemp replaces the trailing XXXXXX in place, so the pattern string must be writable; it throws
// if no folder could be made.
TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "folioscan-extract-XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

// The error_code overload keeps the destructor from throwing when removal fails; such a failure is
// ignored.
TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// The file is opened in binary mode and truncated if present; a failed open or write leaves the
// stream failed, which throws.
std::filesystem::path TempDir::write(const std::string& name, std::string_view bytes) const {
  std::filesystem::path file = path_ / name;
  std::ofstream out(file, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + file.string());
  return file;
}

std::string prose(std::size_t words) {
  static constexpr std::string_view kCommonWords =
      "the of and to a in is it you that he was for on are with as his they be at one have this "
      "from or had by hot word but what some we can out other were all there when up use your how "
      "said an each she which do their time if will way about many then them write would like so "
      "these her long make thing see him two has look more day could go come did number sound no "
      "most people my over know water than call first who may down side been now find any new "
      "work part take get place made live where after back little only round man year came show "
      "every good me give our under name very through just form sentence great think say help low "
      "line differ turn cause much mean before move right boy old too same tell does set three "
      "want air well also play small end put home read hand port large spell add even land here "
      "must big high such follow act why ask men change went light kind off need house picture "
      "try us again animal point mother world near build self earth father head stand own page "
      "should country found answer school grow study still learn plant cover food sun four "
      "between state keep eye never last let thought city tree cross farm hard start might story "
      "saw far sea draw left late run while press close night real life few north open seem "
      "together next white children begin got walk example ease paper group always music those "
      "both mark often letter until mile river car feet care second book carry took science eat "
      "room friend began idea fish mountain stop once base hear horse cut sure watch color face "
      "wood main enough plain girl usual young ready above ever red list though feel talk bird "
      "soon body dog family direct pose leave song measure door product black short numeral class "
      "wind question happen complete ship area half rock order fire south problem piece told knew "
      "pass since top whole king space heard best hour better true during hundred five remember "
      "step early hold west ground interest reach fast verb sing listen six table travel less "
      "morning ten simple several vowel toward war lay against pattern slow center love person "
      "money serve appear road map rain rule govern pull cold notice voice unit power town fine "
      "certain fly fall lead cry dark machine note wait plan figure star box noun field rest "
      "correct able pound done beauty drive stood contain front teach week final gave green oh "
      "quick develop ocean warm free minute strong special mind behind clear tail produce fact "
      "street inch multiply nothing course stay wheel full force blue object decide surface deep "
      "moon island foot system busy test record boat common gold possible plane stead dry wonder "
      "laugh thousand ago ran check game shape equate miss brought heat snow tire bring yes "
      "distant fill east paint language among";
  std::vector<std::string_view> vocabulary;
  // Splits on single spaces; for the last word find returns npos, which min clamps to the end, and
  // `at` then steps past the end to stop the loop.
  for (std::size_t at = 0; at < kCommonWords.size();) {
    const std::size_t end = std::min(kCommonWords.find(' ', at), kCommonWords.size());
    vocabulary.push_back(kCommonWords.substr(at, end - at));
    at = end + 1;
  }
  std::string text;
  // A fixed seed makes the prose the same on every run; uint32_t arithmetic wraps, so the update
  // is taken mod 2^32.
  uint32_t state = 12345;
  bool capital = true;
  for (std::size_t i = 0; i < words; ++i) {
    state = state * 1103515245u + 12345u;
    const std::size_t start = text.size();
    // The word comes from bits 8 and up of the state, the punctuation below from bits 20 to 23.
    text += vocabulary[(state >> 8) % vocabulary.size()];
    // exchange returns the old flag and clears it, so only a sentence's first word is capitalized;
    // the letter is shifted as ASCII, which relies on the vocabulary being lowercase.
    if (std::exchange(capital, false)) text[start] = static_cast<char>(text[start] - 'a' + 'A');
    // A value of 0 (one in 16) ends the sentence with a period and capitalizes the next word; 1
    // adds a comma.
    if (const uint32_t mark = (state >> 20) % 16; mark == 0) {
      text += '.';
      capital = true;
    } else if (mark == 1) {
      text += ',';
    }
    // Every word, the last one included, is followed by a separator: a newline after words 14, 28,
    // and so on, otherwise a space.
    text += i % 14 == 13 ? '\n' : ' ';
  }
  return text;
}

std::string same_hash_name(int chunks, uint64_t pick) {
  // The hash mixes 8 bytes at a time; these two blocks leave it in the same state.
  static constexpr char kBlocks[2][17] = {
      "\x3f\x30\x33\x45\x5e\x33\x39\x5b\x63\x38\x66\x74\x3f\x72\x75\x32",
      "\x3f\x30\x76\x2b\xc3\x4d\x91\xcc\x63\x38\xa9\x5a\xa4\x8c\xcd\xa3",
  };
  // An 8-byte prefix, then exactly 16 bytes per chunk, since append copies 16 bytes and not up to
  // a terminator; chunks=2 and pick=2 give the prefix, block 0 and block 1, 40 bytes in all.
  std::string name = "pfx12345";
  for (int i = 0; i < chunks; ++i) name.append(kBlocks[(pick >> i) & 1], 16);
  return name;
}

std::filesystem::path fixture_path(const std::string& name) {
  // FOLIOSCAN_EXTRACT_FIXTURES is a macro supplied to the build; the name is joined beneath it.
  return std::filesystem::path(FOLIOSCAN_EXTRACT_FIXTURES) / name;
}

std::string read_fixture(const std::string& name) {
  // The whole file is read in binary mode; a fixture that cannot be opened throws with its name.
  std::ifstream in(fixture_path(name), std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + name);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string make_zip(std::initializer_list<std::pair<std::string, std::string>> entries,
                     bool deflate) {
  // Copies the pairs into a vector so both overloads share one writer.
  return make_zip(std::vector<std::pair<std::string, std::string>>(entries), deflate);
}

std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries,
                     bool deflate) {
  zip_error_t error;
  zip_error_init(&error);
  // A growable in-memory buffer stands in for the archive file; ZIP_TRUNCATE starts it empty.
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (archive == nullptr) throw std::runtime_error("zip_open_from_source failed");
  // zip_close frees the archive and would release the buffer with it; the extra reference keeps
  // the written bytes readable afterward.
  zip_source_keep(buffer);
  for (const auto& [name, content] : entries) {
    // With freep 0 libzip neither copies nor frees `content`; it reads the bytes at zip_close, so
    // `entries` must outlive the close.
    zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
    zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) throw std::runtime_error("zip_file_add failed");
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                             deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
  }
  // zip_close is where libzip writes the entries, the central directory and the end record into
  // the buffer.
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
  zip_source_open(buffer);
  // Seeking to the end and telling gives the archive's size, which sizes `out` before reading from
  // the start.
  zip_source_seek(buffer, 0, SEEK_END);
  zip_int64_t size = zip_source_tell(buffer);
  zip_source_seek(buffer, 0, SEEK_SET);
  std::string out(static_cast<std::size_t>(size), '\0');
  zip_source_read(buffer, out.data(), static_cast<zip_uint64_t>(size));
  zip_source_close(buffer);
  zip_source_free(buffer);
  return out;
}

namespace {

template <class T>
void put(std::string& out, T value) {
  uint8_t bytes[sizeof(T)];
  vantrel::write_le<T>(value, bytes);
  out.append(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

}  // namespace

// `zip` (no comment) in zip64 form: its classic end record says only "see the zip64 record",
// which holds the counts, the directory's size and its offset.
std::string in_zip64_form(const std::string& zip) {
  // Without a comment, the classic end record is the last 22 bytes: entry count at +10 (16 bits),
  // directory size at +12 and directory offset at +16.
  const auto* end = reinterpret_cast<const uint8_t*>(zip.data() + zip.size() - 22);
  const uint64_t entries = vantrel::read_le<uint16_t>(end + 10);
  const uint64_t directory_size = vantrel::read_le<uint32_t>(end + 12);
  const uint64_t directory = vantrel::read_le<uint32_t>(end + 16);
  std::string out = zip.substr(0, zip.size() - 22);
  // The zip64 record begins exactly where the classic end record was cut off; the locator below
  // points here.
  const uint64_t record = out.size();
  out += "PK\6\6";
  // 2 + 2 + 4 + 4 + 8 + 8 + 8 + 8 = 44 bytes follow this field.
  put<uint64_t>(out, 44);  // the record's size after this field
  put<uint16_t>(out, 45);  // made by
  put<uint16_t>(out, 45);  // needed
  put<uint32_t>(out, 0);   // this disk
  put<uint32_t>(out, 0);   // the directory's disk
  // Entries on this disk, then entries in all; both are the same in a one-disk archive.
  put<uint64_t>(out, entries);
  put<uint64_t>(out, entries);
  put<uint64_t>(out, directory_size);
  put<uint64_t>(out, directory);
  // The locator: the zip64 record's disk (0), its offset, and a total of one disk.
  out += "PK\6\7";
  put<uint32_t>(out, 0);
  put<uint64_t>(out, record);
  put<uint32_t>(out, 1);
  out += "PK\5\6";
  // One 32-bit zero covers both 16-bit disk numbers of the classic record.
  put<uint32_t>(out, 0);
  // All-ones counts, size and offset send a reader to the zip64 record.
  put<uint16_t>(out, 0xFFFF);
  put<uint16_t>(out, 0xFFFF);
  put<uint32_t>(out, 0xFFFFFFFF);
  put<uint32_t>(out, 0xFFFFFFFF);
  put<uint16_t>(out, 0);
  return out;
}

// `zip` (no comment) with a comment that quotes an end record of `entries` entries.
std::string with_quoting_comment(const std::string& zip, uint64_t entries) {
  std::string quoted = "PK\5\6";
  put<uint32_t>(quoted, 0);
  // The counts are cut to 16 bits, so 70000 entries are quoted as 4464.
  put<uint16_t>(quoted, static_cast<uint16_t>(entries));
  put<uint16_t>(quoted, static_cast<uint16_t>(entries));
  put<uint32_t>(quoted, 0);  // the directory's size
  put<uint32_t>(quoted, 0);  // its offset
  put<uint16_t>(quoted, 0);  // the comment's length
  // Drops the real record's zero comment length and writes the quoted record's length, 22, in its
  // place; the quoted record then fills the file's last 22 bytes, where a record without a comment
  // would sit.
  std::string out = zip.substr(0, zip.size() - 2);
  put<uint16_t>(out, static_cast<uint16_t>(quoted.size()));
  return out + quoted;
}

std::string make_pdf_from_objects(const std::vector<std::string>& objects) {
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t n = 1; n <= objects.size(); ++n) {
    // Each object's byte offset is taken before it is written, since the cross-reference table
    // points at its "n 0 obj" line.
    offsets.push_back(pdf.size());
    pdf += std::to_string(n) + " 0 obj\n" + objects[n - 1] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  // Entry 0 is the free head with generation 65535, so the table and /Size count objects.size() +
  // 1 entries.
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    char line[21];
    // Each entry is exactly 20 bytes (ten-digit offset, space, five-digit generation, space, n,
    // space, newline); the 21st byte holds snprintf's terminator.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

std::string text_page_pdf(const std::string& content, int width, int height, int pages) {
  // Object 1 is the catalog, 2 the page tree, 3 the first page, 4 the font and 5 the content
  // stream; every page dictionary is this same string.
  const std::string page = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(width) +
                           " " + std::to_string(height) +
                           "] /Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 R >>";
  std::string kids = "3 0 R";
  // Extra pages take object numbers 6 and up: with pages=3, the kids are "3 0 R 6 0 R 7 0 R".
  for (int i = 1; i < pages; ++i) kids.append(" ").append(std::to_string(5 + i)).append(" 0 R");
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>",
      page,
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
  };
  // Adds the copies numbered 6 to 4 + pages; with pages of 1 or less, none is added.
  for (int i = 1; i < pages; ++i) objects.push_back(page);
  return make_pdf_from_objects(objects);
}

}  // namespace folioscan::testing
