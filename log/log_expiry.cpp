/*
 * Keeps log files in time order and deletes closed ones from the old end when a count or day limit
 * is exceeded. An output acquires a registry, registers its folder and base, then adds each file
 * it opens; a file whose group is not registered yet is dropped. Closing a file makes it
 * deletable, and the last release frees the registry. One mutex guards everything but is let go
 * during folder listings and deletions, so lists may change across those steps.
 */
#include "log_expiry.h"

#include <errno.h>
#include <string.h>

#include <list>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "log_dir.h"
#include "log_file_names.h"
#include "platform/fs/plat_file.h"

namespace {

// "YYYYMMDD_hhmmss_mmm.log": the part of a log file's name after its base and ".".
const size_t kStampPart = 23;
// Folder, base and path texts are bounded by this.
const size_t kTextMax = 512;

struct ExpiryFile {
  std::string path;
  std::string stamp;
  bool open;  // an output writes it: counted, never deleted
};

// Oldest first; byte order of the stamps is time order.
using FileList = std::list<ExpiryFile>;

struct ExpiryGroup {
  std::string folder;
  std::string base;
  // True from the group's creation until its first scan begins.
  bool scan_needed;
  FileList files;  // share mode 0
};

}  // namespace

struct TLogExpiryRegistry {
  // A list keeps the address of a group stable while others are added, which matters because group
  // pointers are held across stretches where the lock is released.
  std::list<ExpiryGroup> groups;
  FileList shared;  // share mode 1
  // Outputs holding this registry; in share mode 1 it is also the least number of files kept.
  int refs = 0;
  // When both limits are set this one decides, and the day limit is not looked at.
  int file_limit = LOG_EXPIRY_NONE;
  int day_limit = LOG_EXPIRY_NONE;
};

namespace {

struct ExpiryState {
  std::mutex lock;
  // -1 until the first acquire decides, then 0 for a registry per server or 1 for one shared by
  // all.
  int share_mode = -1;
  TLogExpiryRegistry* shared = nullptr;
  // One entry per server address, used in share mode 0.
  std::vector<std::pair<const void*, TLogExpiryRegistry*>> pairs;
};

ExpiryState& state() {
  static ExpiryState s;
  return s;
}

bool is_sep(char c) { return c == '/' || c == '\\'; }

bool dot_folder(const std::string& f) { return f == "." || (f.size() == 2 && f[0] == '.' && is_sep(f[1])); }

// One trailing separator is ignored, so "logs" equals "logs/", and an empty folder equals "." or
// "./". The size check of 2 keeps the root "/" from being reduced to an empty text and matching
// the current folder.
bool folders_equal(const std::string& a, const std::string& b) {
  if (a == b) return true;
  if (a.size() >= 2 && is_sep(a.back()) && a.compare(0, a.size() - 1, b) == 0 && b.size() == a.size() - 1)
    return true;
  if (b.size() >= 2 && is_sep(b.back()) && b.compare(0, b.size() - 1, a) == 0 && a.size() == b.size() - 1)
    return true;
  return (a.empty() && dot_folder(b)) || (b.empty() && dot_folder(a));
}

ExpiryGroup* find_group(TLogExpiryRegistry* r, const std::string& folder, const std::string& base) {
  if (folder.size() >= kTextMax || base.size() >= kTextMax) return nullptr;
  for (ExpiryGroup& g : r->groups)
    if (g.base == base && folders_equal(g.folder, folder)) return &g;
  return nullptr;
}

FileList* list_of(TLogExpiryRegistry* r, ExpiryGroup* g) {
  // The group plays no part in share mode 1, so null is acceptable there.
  if (state().share_mode == 1) return &r->shared;
  return g ? &g->files : nullptr;
}

// Ordered insert: behind the newest entry whose stamp is not larger. The caller holds
// the lock. false when the file is not registered.
bool insert_file(FileList* list, const std::string& path, const std::string& stamp, bool open) {
  for (ExpiryFile& f : *list)
    if (f.path == path) {
      // The flag is only raised here: a folder scan that meets a file already being written must
      // not make it deletable.
      f.open = f.open || open;
      return true;
    }
  // Tested after the duplicate search, so a file already listed still succeeds when the list is
  // full.
  if (list->size() >= LOG_EXPIRY_LIST_MAX) return false;
  auto at = list->end();
  // Walks from the new end, since a file just opened normally belongs there and the loop then
  // stops at once.
  while (at != list->begin()) {
    auto before = std::prev(at);
    if (before->stamp <= stamp) break;
    at = before;
  }
  try {
    list->insert(at, ExpiryFile{path, stamp, open});
  } catch (...) {
    return false;
  }
  return true;
}

// Adds a file by its path to the group it belongs to; the caller holds the lock.
void add_file(TLogExpiryRegistry* r, const std::string& path, const std::string& stamp, bool open) {
  // The separator stays with the folder. A path of "logs/" and a 27-character name gives the
  // folder "logs/" and a base of 27 - 23 - 1 = 3 characters, such as "app".
  size_t cut = path.find_last_of("/\\");
  const std::string folder = cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
  const std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
  // With 24 characters or fewer nothing would be left for the base.
  if (name.size() <= kStampPart + 1) return;
  const std::string base = name.substr(0, name.size() - kStampPart - 1);
  ExpiryGroup* g = find_group(r, folder, base);
  if (!g) return;
  if (FileList* list = list_of(r, g)) insert_file(list, path, stamp, open);
}

// A text that ends early fails at its NUL, which is neither a digit nor a shape character, so
// nothing is read beyond it.
bool stamp_shaped(const char* s) {
  static const char kShape[] = "dddddddd_dddddd_ddd.log";
  for (size_t i = 0; i < kStampPart; ++i) {
    if (kShape[i] == 'd') {
      if (s[i] < '0' || s[i] > '9') return false;
    } else if (s[i] != kShape[i]) {
      return false;
    }
  }
  return s[kStampPart] == 0;
}

// Lists the group's folder for files of earlier runs. Called with the lock held
// (through `held`), which is released while the folder is read.
void scan_group(TLogExpiryRegistry* r, ExpiryGroup* g, const char* exclude,
                std::unique_lock<std::mutex>& held) {
  // Cleared before the lock is released, so another output registering the same group meanwhile
  // does not start a second scan.
  g->scan_needed = false;
  // The 26 is a separator, the dot, the 23-character stamp part and the NUL, which keeps every
  // path found within 511 characters.
  if (g->folder.size() + g->base.size() + 26 > kTextMax) return;
  // Copies, because they are read while the lock is released.
  const std::string folder = g->folder, base = g->base;
  std::string skip;
  if (exclude && *exclude) {
    // The listing gives bare names, so the exclude path is cut behind its last separator of either
    // kind.
    const char* slash = strrchr(exclude, '/');
    const char* back = strrchr(exclude, '\\');
    if (back && (!slash || back > slash)) slash = back;
    skip = slash ? slash + 1 : exclude;
  }
  held.unlock();
  std::vector<std::pair<std::string, std::string>> found;
  if (TLogDirListing* l = log_dir_open(folder.empty() ? "." : folder.c_str())) {
    while (const char* name = log_dir_next(l)) {
      const size_t n = strlen(name);
      if (n != base.size() + 1 + kStampPart || strncmp(name, base.c_str(), base.size()) != 0 ||
          name[base.size()] != '.')
        continue;
      // Only names this registry makes: other files that happen to fit are not ours.
      if (!stamp_shaped(name + base.size() + 1) || (!skip.empty() && skip == name)) continue;
      std::string path = folder;
      // An empty folder gets no "./" prefix, so the path matches the bare name an output would
      // add. For "logs" the separator is supplied, and add_file later finds the group through
      // folders_equal.
      if (!folder.empty() && !is_sep(folder.back())) path += '/';
      path += name;
      try {
        found.emplace_back(path, std::string(name + base.size() + 1));
      } catch (...) {
        break;
      }
    }
    log_dir_close(l);
  }
  // Results are added only now, as closed files; one that an output added during the scan keeps
  // its open flag.
  held.lock();
  for (const auto& f : found) add_file(r, f.first, f.second, false);
}

// Applies the limits to one group's list and deletes what falls out; called with the
// lock held, which is released for every deletion.
void apply_limits(TLogExpiryRegistry* r, ExpiryGroup* g, std::unique_lock<std::mutex>& held) {
  FileList* list = list_of(r, g);
  if (!list) return;
  // Entries leave the list before any unlocking, so no iterator into it has to survive a released
  // lock and no other thread picks the same file.
  FileList doomed;
  if (r->file_limit != LOG_EXPIRY_NONE) {
    // A negative limit other than -1 counts as 0.
    size_t keep = size_t(r->file_limit < 0 ? 0 : r->file_limit);
    // The shared budget never falls below one file per output.
    if (state().share_mode == 1 && size_t(r->refs) > keep) keep = size_t(r->refs);
    size_t excess = list->size() > keep ? list->size() - keep : 0;
    for (auto it = list->begin(); excess > 0 && it != list->end();) {
      // An open file is passed over without reducing the excess. With five files, a limit of 2 and
      // the oldest open, the next three go, leaving the open one and the newest.
      if (it->open) {
        ++it;
        continue;
      }
      auto next = std::next(it);
      doomed.splice(doomed.end(), *list, it);
      it = next;
      --excess;
    }
  } else if (r->day_limit != LOG_EXPIRY_NONE) {
    char cutoff[64];
    // The cutoff has the same layout as the stamps, so plain text comparison works; a limit of 7
    // days goes back 604800 seconds.
    log_file_time_name(cutoff, sizeof cutoff, int64_t(r->day_limit) * 86400, ".log");
    // The list is in time order, so the first stamp at or past the cutoff ends the pass.
    for (auto it = list->begin(); it != list->end() && it->stamp < cutoff;) {
      auto next = std::next(it);
      if (!it->open) doomed.splice(doomed.end(), *list, it);
      it = next;
    }
  }
  while (!doomed.empty()) {
    ExpiryFile f = std::move(doomed.front());
    doomed.pop_front();
    held.unlock();
    // The entry is off the list during the unlink; a file that is already gone counts as deleted.
    const int e = plat::file_unlink(f.path.c_str());
    held.lock();
    // Kept for a later pass unless it is gone (list_of again: the share mode may
    // have moved on while the lock was released).
    if (e != 0 && e != ENOENT) add_file(r, f.path, f.stamp, false);
  }
}

void apply_all(TLogExpiryRegistry* r, std::unique_lock<std::mutex>& held) {
  if (state().share_mode == 1) {
    // One pass is enough, as list_of gives the shared list whichever group is passed.
    if (!r->groups.empty()) apply_limits(r, &r->groups.front(), held);
    return;
  }
  for (ExpiryGroup& g : r->groups) apply_limits(r, &g, held);
}

// Prunes only when a limit tightens: 10 to 5 does, and so does none to 10, while 5 to none just
// stores the value.
void set_limits(TLogExpiryRegistry* r, int file_limit, int day_limit, bool prune,
                std::unique_lock<std::mutex>& held) {
  if (r->file_limit == file_limit && r->day_limit == day_limit) return;
  // "None" is -1: as unsigned numbers it is larger than any limit.
  const bool smaller = unsigned(file_limit) < unsigned(r->file_limit) || unsigned(day_limit) < unsigned(r->day_limit);
  r->file_limit = file_limit;
  r->day_limit = day_limit;
  if (prune && smaller) apply_all(r, held);
}

TLogExpiryRegistry* new_registry(int file_limit, int day_limit) {
  TLogExpiryRegistry* r = new (std::nothrow) TLogExpiryRegistry();
  if (!r) return nullptr;
  // The first reference belongs to the caller that asked for the registry.
  r->refs = 1;
  r->file_limit = file_limit;
  r->day_limit = day_limit;
  return r;
}

}  // namespace

extern "C" {

// Once the mode is 1, every caller gets the shared registry, even without asking to share. In mode
// 0 a sharing request switches the mode only while exactly one server has a registry; otherwise
// the caller gets its own server's. The result is null when memory runs out.
TLogExpiryRegistry* log_expiry_acquire(int file_limit, int day_limit, int share, const void* server) {
  ExpiryState& s = state();
  std::unique_lock<std::mutex> held(s.lock);
  if (s.share_mode == -1) {
    s.share_mode = share ? 1 : 0;
  } else if (s.share_mode == 0 && share && s.pairs.size() == 1) {
    // The first sharing output takes over the one existing budget with its files.
    s.share_mode = 1;
    s.shared = s.pairs.front().second;
    s.pairs.clear();
    for (ExpiryGroup& g : s.shared->groups) {
      // Goes through insert_file because files of several groups must be merged into one time
      // order.
      for (ExpiryFile& f : g.files) insert_file(&s.shared->shared, f.path, f.stamp, f.open);
      g.files.clear();
    }
  }
  if (s.share_mode == 1) {
    if (s.shared) {
      ++s.shared->refs;
      set_limits(s.shared, file_limit, day_limit, true, held);
    } else {
      s.shared = new_registry(file_limit, day_limit);
    }
    return s.shared;
  }
  for (auto& p : s.pairs)
    if (p.first == server) {
      ++p.second->refs;
      set_limits(p.second, file_limit, day_limit, true, held);
      return p.second;
    }
  TLogExpiryRegistry* r = new_registry(file_limit, day_limit);
  if (!r) return nullptr;
  try {
    s.pairs.emplace_back(server, r);
  } catch (...) {
    delete r;
    return nullptr;
  }
  return r;
}

void log_expiry_release(TLogExpiryRegistry* registry) {
  if (!registry) return;
  ExpiryState& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  if (--registry->refs > 0) return;
  if (registry == s.shared) {
    s.shared = nullptr;
    // Back to undecided, so the next acquire chooses the mode afresh.
    s.share_mode = -1;
  } else {
    for (auto it = s.pairs.begin(); it != s.pairs.end(); ++it)
      if (it->second == registry) {
        s.pairs.erase(it);
        break;
      }
    if (s.pairs.empty() && !s.shared) s.share_mode = -1;
  }
  delete registry;
}

// Limits are stored directly and applied even if unchanged, because the scan or a newly opened
// file may have pushed the list over them.
void log_expiry_register(TLogExpiryRegistry* registry, const char* folder, const char* base,
                         int file_limit, int day_limit, const char* exclude) {
  if (!registry || !folder || !base) return;
  const size_t fl = strlen(folder), bl = strlen(base);
  if (fl >= kTextMax || bl >= kTextMax) return;
  std::unique_lock<std::mutex> held(state().lock);
  ExpiryGroup* g = find_group(registry, folder, base);
  if (!g) {
    try {
      registry->groups.push_back(ExpiryGroup{folder, base, true, FileList()});
    } catch (...) {
      return;
    }
    g = &registry->groups.back();
  }
  if (g->scan_needed) scan_group(registry, g, exclude, held);
  registry->file_limit = file_limit;
  registry->day_limit = day_limit;
  apply_limits(registry, g, held);
}

void log_expiry_add_file(TLogExpiryRegistry* registry, const char* path) {
  if (!registry || !path) return;
  const size_t n = strlen(path);
  // Anything shorter than 23 characters cannot hold a stamp to sort by.
  if (n > LOG_EXPIRY_PATH_MAX || n < kStampPart) return;
  std::lock_guard<std::mutex> guard(state().lock);
  try {
    add_file(registry, path, std::string(path + n - kStampPart), true);
  } catch (...) {
  }
}

void log_expiry_file_closed(TLogExpiryRegistry* registry, const char* path) {
  if (!registry || !path) return;
  std::lock_guard<std::mutex> guard(state().lock);
  auto clear = [&](FileList& list) {
    for (ExpiryFile& f : list)
      if (f.path == path) f.open = false;
  };
  // Both places are searched, since the files may have moved from the groups to the shared list
  // after this one was added.
  clear(registry->shared);
  for (ExpiryGroup& g : registry->groups) clear(g.files);
}

// Takes no reference and creates nothing: a server without a registry is ignored.
void log_expiry_set_limits_for(int file_limit, int day_limit, const void* server) {
  ExpiryState& s = state();
  std::unique_lock<std::mutex> held(s.lock);
  TLogExpiryRegistry* r = s.share_mode == 1 ? s.shared : nullptr;
  if (s.share_mode == 0)
    for (auto& p : s.pairs)
      if (p.first == server) r = p.second;
  if (r) set_limits(r, file_limit, day_limit, true, held);
}

int log_expiry_group_size(TLogExpiryRegistry* registry, const char* folder, const char* base) {
  if (!registry || !folder || !base) return -1;
  std::lock_guard<std::mutex> guard(state().lock);
  ExpiryGroup* g = find_group(registry, folder, base);
  if (!g) return -1;
  // In share mode 1 this is the shared list, so the number covers all groups.
  FileList* list = list_of(registry, g);
  return list ? int(list->size()) : -1;
}

int log_expiry_share_mode(void) {
  std::lock_guard<std::mutex> guard(state().lock);
  return state().share_mode;
}

}  // extern "C"
