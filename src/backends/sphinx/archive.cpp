/*
 * Unpacks an archive into a directory with libarchive, streaming one entry at a time. For each
 * entry, unpackArchive() reads the header, has check() judge the name and link targets, lets
 * relocate() put the paths under the directory, then writes header and data. check() must come
 * before relocate(), since it judges names relative to the archive's root. The first refusal or
 * error ends the run, and entries already written stay on disk.
 */
#include "backends/sphinx/archive.hpp"

#include <memory>

#include <archive.h>
#include <archive_entry.h>

namespace ostrel::platform::sphinx {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kUnsafeEntry = 3001;
constexpr std::int64_t kDamaged = 3002;

struct ReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
// Freeing the writer also closes it, and that is when libarchive applies the directory times it
// has put off.
struct WriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};

Error unsafe(const std::string& what) {
  return Error{kDomain, kUnsafeEntry, "The model archive is unsafe: " + what};
}

Error damaged(archive* a) {
  // May be null. The text belongs to the handle, so it is copied into the Error before the handle
  // is freed.
  const char* why = archive_error_string(a);
  return Error{kDomain, kDamaged,
               std::string("The model archive could not be unpacked: ") + (why ? why : "unknown error")};
}

// Whether a path that stays inside names the directory itself ("", ".",
// "a/..").
bool namesItself(const std::string& path) {
  // Only the final depth counts: "a/.." ends at 0, "a/b/.." at 1. "../a" would end at 0 too, so
  // staysInside() has to be asked first.
  int depth = 0;
  for (const auto& part : fs::path(path)) {
    if (part == "..") {
      --depth;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
  }
  return depth == 0;
}

// Refuses what may not be written; for links, checks their targets.
Failure check(archive_entry* entry, const std::string& path) {
  if (!staysInside(path)) return unsafe("the entry \"" + path + "\" leaves its directory");
  // Anything but a directory there would replace the directory itself, and a
  // link there would point from the directory's parent.
  if (namesItself(path) && archive_entry_filetype(entry) != AE_IFDIR) {
    return unsafe("the entry \"" + path + "\" would replace its directory");
  }
  // A hard link's target is named from the archive's root, so it is checked without a base.
  const char* hardlink = archive_entry_hardlink(entry);
  if (hardlink && !staysInside(hardlink)) {
    return unsafe("the link \"" + path + "\" points outside its directory");
  }
  switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
    case AE_IFDIR:
      return std::nullopt;
    case AE_IFLNK: {
      const char* target = archive_entry_symlink(entry);
      // A symbolic link resolves from the directory that holds it. For "a/b/link" the base is
      // "a/b", so "../../c" is accepted and "../../../c" is refused.
      std::string base = fs::path(path).parent_path().generic_string();
      if (!target || !staysInside(target, base)) {
        return unsafe("the link \"" + path + "\" points outside its directory");
      }
      return std::nullopt;
    }
    // Devices, pipes and sockets end here.
    default:
      return unsafe("the entry \"" + path + "\" is not a file, directory or link");
  }
}

Failure copyData(archive* in, archive* out) {
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    int r = archive_read_data_block(in, &block, &size, &offset);
    if (r == ARCHIVE_EOF) return std::nullopt;
    // Warnings count as damage too, as only ARCHIVE_OK goes on.
    if (r != ARCHIVE_OK) return damaged(in);
    // The offset is passed along so that holes in sparse files keep their place.
    if (archive_write_data_block(out, block, size, offset) != ARCHIVE_OK) return damaged(out);
  }
}

// Points the entry (and a hard link's target) into `dir`, with plain
// permissions: no set-id bits, always readable by us.
void relocate(archive_entry* entry, const fs::path& dir, const std::string& path) {
  archive_entry_copy_pathname(entry, (dir / path).c_str());
  if (const char* hardlink = archive_entry_hardlink(entry)) {
    archive_entry_copy_hardlink(entry, (dir / hardlink).c_str());
  }
  // Files lose their execute bits as well. A symbolic link's target is not rewritten, being
  // relative to the link.
  archive_entry_set_perm(entry, archive_entry_filetype(entry) == AE_IFDIR ? 0755 : 0644);
}

}  // namespace

bool staysInside(const std::string& path, const std::string& base) {
  if (path.empty() || path.front() == '/') return false;
  int depth = 0;
  for (const auto& part : fs::path(base)) {
    // A base with ".." is refused, as its depth would not say how far a target may climb.
    if (part == "..") return false;
    if (!part.empty() && part != ".") ++depth;
  }
  for (const auto& part : fs::path(path)) {
    if (part == "..") {
      // Tested at each step, not at the end: "a/../../b" goes 1, 0, -1 and is refused, though it
      // would finish at 0.
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
  }
  return true;
}

Failure unpackArchive(const fs::path& file, const fs::path& dir) {
  std::unique_ptr<archive, ReadFree> in(archive_read_new());
  std::unique_ptr<archive, WriteFree> out(archive_write_disk_new());
  if (!in || !out) return Error{kDomain, kDamaged, "The model archive could not be opened"};
  archive_read_support_filter_all(in.get());
  archive_read_support_format_all(in.get());
  // NODOTDOT is stricter than check(): "a/../b" passes there but fails when its header is written.
  // It sees the joined path, so `dir` itself must not contain ".." either.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open_filename(in.get(), file.c_str(), 1 << 16) != ARCHIVE_OK) {
    return damaged(in.get());
  }
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) return std::nullopt;
    if (r != ARCHIVE_OK) return damaged(in.get());
    const char* name = archive_entry_pathname(entry);
    // A missing name becomes "", which staysInside() refuses.
    std::string path = name ? name : "";
    if (auto f = check(entry, path)) return f;
    relocate(entry, dir, path);
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) return damaged(out.get());
    // Directories, links and empty files carry no data to copy.
    if (archive_entry_size(entry) > 0) {
      if (auto f = copyData(in.get(), out.get())) return f;
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) return damaged(out.get());
  }
}

}  // namespace ostrel::platform::sphinx
