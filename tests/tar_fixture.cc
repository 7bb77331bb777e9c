#include "tar_fixture.h"

#include <archive_entry.h>
#include <sys/sysmacros.h>

#include <cstdint>
#include <stdexcept>

namespace velmora::testing {

namespace {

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
    archive_entry_set_mtime(ae, 1700000000, 0);
    switch (e.type) {
      case '0':
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_size(ae, la_int64_t(e.data.size()));
        break;
      case '1':
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_hardlink(ae, e.link.c_str());
        break;
      case '2':
        archive_entry_set_filetype(ae, AE_IFLNK);
        archive_entry_set_symlink(ae, e.link.c_str());
        break;
      case '3':
      case '4':
        archive_entry_set_filetype(ae, e.type == '3' ? AE_IFCHR : AE_IFBLK);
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
  archive_write_free(a);
  return out;
}

std::string pseudoRandom(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (char& c : s) {
    x = x * 1103515245 + 12345;
    c = char(x >> 24);
  }
  return s;
}

}  // namespace velmora::testing
