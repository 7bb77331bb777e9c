/*
 * Builds tar byte streams in memory for tests. makeTar drives libarchive's writer, whose write
 * callback appends each output chunk to one std::string. gzipBomb writes a single ustar header by
 * hand and streams it, plus a given count of zero bytes, through zlib as gzip, so the decoded size
 * can far exceed anything allocated here. pseudoRandom returns repeatable bytes that compress
 * poorly.
 */
#include "tar_fixture.h"

#include <archive_entry.h>
#include <sys/sysmacros.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace velmora::testing {

namespace {

// Write callback for archive_write_open: client is the std::string passed there, and returning n
// reports every byte as taken.
la_ssize_t appendToString(struct archive*, void* client, const void* buf, size_t n) {
  static_cast<std::string*>(client)->append(static_cast<const char*>(buf), n);
  return la_ssize_t(n);
}

}  // namespace

// A tar stream written by libarchive's writer.
std::string makeTar(const std::vector<TarEntry>& entries, int format) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format(a, format);
  archive_write_add_filter_none(a);
  if (archive_write_open(a, &out, nullptr, appendToString, nullptr) != ARCHIVE_OK) {
    throw std::runtime_error(archive_error_string(a));
  }
  for (const TarEntry& e : entries) {
    struct archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.name.c_str());
    archive_entry_set_perm(ae, e.mode);
    // A fixed mtime, so entries do not carry the time the test ran.
    archive_entry_set_mtime(ae, 1700000000, 0);
    switch (e.type) {
      case '0':
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_size(ae, la_int64_t(e.data.size()));
        break;
      case '1':
        archive_entry_set_filetype(ae, AE_IFREG);
        // A hard link is a header naming its target, with its size left at zero.
        archive_entry_set_hardlink(ae, e.link.c_str());
        break;
      case '2':
        archive_entry_set_filetype(ae, AE_IFLNK);
        archive_entry_set_symlink(ae, e.link.c_str());
        break;
      case '3':
      case '4':
        archive_entry_set_filetype(ae, e.type == '3' ? AE_IFCHR : AE_IFBLK);
        // Both device types get the same fixed device number.
        archive_entry_set_rdev(ae, makedev(1, 3));
        break;
      case '5':
        archive_entry_set_filetype(ae, AE_IFDIR);
        break;
      case '6':
        archive_entry_set_filetype(ae, AE_IFIFO);
        break;
    }
    if (archive_write_header(a, ae) != ARCHIVE_OK)
      throw std::runtime_error(archive_error_string(a));
    if (!e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(ae);
  }
  // Freeing closes the writer first, which writes the end-of-archive blocks into out, so out is
  // complete only after this call.
  archive_write_free(a);
  return out;
}

// Written in pieces: the zeros are never held in memory at once.
std::string gzipBomb(int64_t zeros) {
  // Fields follow the ustar layout: name at 0, mode 100, uid 108, gid 116, size 124, mtime 136,
  // checksum 148, type flag 156, magic 257, version 263.
  char header[512] = {};
  std::snprintf(header, 100, "docker/zeros");
  std::snprintf(header + 100, 8, "0000644");
  std::snprintf(header + 108, 8, "0000000");
  std::snprintf(header + 116, 8, "0000000");
  // The size is written as 11 octal digits; e.g. zeros = 1048576 gives "00004000000".
  std::snprintf(header + 124, 12, "%011llo", static_cast<unsigned long long>(zeros));
  std::snprintf(header + 136, 12, "%011o", 0);
  header[156] = '0';
  std::memcpy(header + 257, "ustar", 6);
  std::memcpy(header + 263, "00", 2);
  // The checksum is the sum of all header bytes with its own field counted as eight spaces; "%06o"
  // then writes six digits and a NUL, and the eighth byte stays a space.
  std::memset(header + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : header) sum += c;
  std::snprintf(header + 148, 8, "%06o", sum);

  z_stream z{};
  // windowBits 31 is 15 plus 16, which makes zlib write a gzip wrapper instead of a zlib one.
  if (deflateInit2(&z, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  std::string out;
  std::vector<char> buf(1 << 16);
  auto feed = [&](const char* data, size_t n, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z.avail_in = uInt(n);
    // Output is drained in 64 KiB chunks; a full buffer (avail_out == 0) means deflate may still
    // hold output, so it is called again with the same flush.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf.data());
      z.avail_out = uInt(buf.size());
      deflate(&z, flush);
      out.append(buf.data(), buf.size() - z.avail_out);
    } while (z.avail_out == 0);
  };
  feed(header, sizeof header, Z_NO_FLUSH);
  const std::vector<char> zero(1 << 20, '\0');
  // Feeds the zeros 1 MiB at a time; e.g. zeros = 3 MiB + 10 gives three full chunks and then a
  // 10-byte one.
  for (int64_t left = zeros; left > 0; left -= int64_t(zero.size())) {
    feed(zero.data(), size_t(std::min<int64_t>(left, int64_t(zero.size()))), Z_NO_FLUSH);
  }
  // Tar reads these 1024 trailing zero bytes as padding and end-of-archive blocks; Z_FINISH
  // flushes everything and writes the gzip trailer.
  feed(zero.data(), 1024, Z_FINISH);
  deflateEnd(&z);
  return out;
}

std::string pseudoRandom(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (char& c : s) {
    // A linear congruential step from a fixed seed, so every call with the same n returns the same
    // bytes; only the top byte of the state is used.
    x = x * 1103515245 + 12345;
    c = char(x >> 24);
  }
  return s;
}

}  // namespace velmora::testing
