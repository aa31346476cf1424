// Saves through a small tree the input builds in a scratch folder of its
// own: regular files of any mode (hard-linked too), symbolic links (to
// files, to folders, dangling, chained, looping, from one folder to
// another), FIFOs and a sticky folder anyone may write, whose owner and
// links may be another user's when the fuzzer runs as root. A save's path
// may also go through one of them as a folder (links in the folder part
// obey the shared folder's rule as the last name's do). A save goes
// through SaveImageFile or straight through AtomicFile (named or unnamed
// temporary file, committed or abandoned) and must do what a model of the
// tree says: a refusal leaves every file, link and FIFO as it was, byte for
// byte; a success replaces just the file at the end of the links with a
// regular one that reads back and keeps the old one's mode and owner, and
// leaves no temporary file anywhere.
//
// Every link the input makes points into the scratch folder (relatively,
// or absolutely into its "out" folder), so no save can reach anything else;
// no device node is ever made.
#include <fcntl.h>
#include <ftw.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <kiv/AtomicFile.h>
#include <kiv/ImageFile.h>
#include <kiv/ImageSave.h>
#include <kiv/WriteAll.h>

namespace {

// The folders, relative to the scratch folder: the first three are the
// tree saves are made in, the last one lies outside it.
const char* const kFolders[] = {"in", "in/d", "in/shared", "out"};
const int kFolderCount = 4;
const int kShared = 2;
const int kOut = 3;
const int kSlotsPerFolder = 4;
const int kSlots = kFolderCount * kSlotsPerFolder;
const char* const kSuffixes[] = {".png", ".jpg", ".tif", ".ppm", ".webp", ".PNG", ".txt"};
const mode_t kModes[] = {0644, 0444, 0600, 0400, 0000, 0666, 0755, 0200, 0020, 04755};
const uid_t kFolderOwner = 4321;
const uid_t kStranger = 4322;
const int kMaxLinks = 40;

enum class Kind { kAbsent, kFile, kLink, kFifo, kFolder, kHardLink };

// Where a link points: a slot, the folder "in/d" itself, or a name in a
// folder that does not exist.
const int kToFolder = kSlots;
const int kToMissing = kSlots + 1;

struct Slot {
  Kind m_kind = Kind::kAbsent;
  std::string m_name;
  mode_t m_mode = 0644;
  std::string m_contents;
  int m_target = 0;  // links: see kToFolder; hard links: the slot linked
  bool m_absolute = false;
  uid_t m_owner = 0;
};

std::string g_root;

// Empties the scratch folder, which itself stays, so that its name is never
// free for anyone else to take.
void EmptyRoot() {
  ::nftw(
      g_root.c_str(),
      [](const char* path, const struct stat*, int, struct FTW* at) {
        return at->level == 0 ? 0 : ::remove(path);
      },
      16, FTW_DEPTH | FTW_PHYS);
}

void RemoveRoot() {
  if (g_root.empty()) return;
  EmptyRoot();
  ::rmdir(g_root.c_str());
}

// The input that broke an invariant remakes the tree, so none is kept.
[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "saving invariant broken: %s\n", what.c_str());
  RemoveRoot();
  std::abort();
}

const std::string& Root() {
  if (g_root.empty()) {
    // Each input remakes the tree, which a file system in memory does many
    // times faster than a disk's.
    const char* base = std::getenv("TMPDIR");
    struct stat memory;
    if (base == nullptr || *base == '\0') {
      base = ::stat("/dev/shm", &memory) == 0 && S_ISDIR(memory.st_mode) ? "/dev/shm" : "/tmp";
    }
    std::string pattern = std::string(base) + "/kiv-saving-fuzz.XXXXXX";
    if (::mkdtemp(&pattern[0]) == nullptr) Fail("no scratch folder");
    g_root = pattern;
    std::atexit(RemoveRoot);
  }
  return g_root;
}

int FolderOf(int slot) { return slot / kSlotsPerFolder; }

std::string SlotPath(const std::vector<Slot>& slots, int slot) {
  return std::string(kFolders[FolderOf(slot)]) + "/" + slots[slot].m_name;
}

// A link's text: relative within the saving tree (never above "in"), or
// absolute into the scratch folder.
std::string LinkText(const std::vector<Slot>& slots, int from) {
  const Slot& link = slots[from];
  std::string target;
  if (link.m_target == kToFolder) {
    target = "in/d";
  } else if (link.m_target == kToMissing) {
    target = "in/missing/" + link.m_name;
  } else {
    target = SlotPath(slots, link.m_target);
  }
  const bool inside = FolderOf(from) != kOut && target.compare(0, 3, "in/") == 0;
  if (!inside || link.m_absolute) return Root() + "/" + target;
  return FolderOf(from) == 0 ? target.substr(3) : "../" + target.substr(3);
}

// What a file system entry is, as far as a save may change it.
struct Entry {
  mode_t m_mode;
  uid_t m_owner;
  std::string m_data;  // a file's bytes, a link's text
  bool operator==(const Entry& other) const {
    return m_mode == other.m_mode && m_owner == other.m_owner && m_data == other.m_data;
  }
};

// Every entry under the scratch folder, by path. FIFOs are never opened.
std::map<std::string, Entry> Snapshot() {
  static std::map<std::string, Entry>* taken;
  std::map<std::string, Entry> entries;
  taken = &entries;
  const int walked = ::nftw(
      Root().c_str(),
      [](const char* path, const struct stat* status, int, struct FTW*) {
        Entry entry{status->st_mode, status->st_uid, {}};
        if (S_ISLNK(status->st_mode)) {
          char text[4096];
          const ssize_t length = ::readlink(path, text, sizeof text);
          if (length < 0) return -1;
          entry.m_data.assign(text, static_cast<std::size_t>(length));
        } else if (S_ISREG(status->st_mode)) {
          const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
          if (fd < 0) return -1;
          char block[4096];
          ssize_t got;
          while ((got = ::read(fd, block, sizeof block)) > 0) {
            entry.m_data.append(block, static_cast<std::size_t>(got));
          }
          ::close(fd);
          if (got < 0) return -1;
        }
        (*taken)[path + g_root.size()] = entry;
        return 0;
      },
      16, FTW_PHYS);
  if (walked != 0) Fail("the scratch folder cannot be read");
  return entries;
}

bool IsRoot() { return ::geteuid() == 0; }

// Makes the tree afresh.
void Build(const std::vector<Slot>& slots, mode_t sharedMode, uid_t sharedOwner) {
  Root();
  EmptyRoot();
  for (const char* folder : kFolders) {
    if (::mkdir((Root() + "/" + folder).c_str(), 0755) != 0) {
      Fail("no folder " + std::string(folder));
    }
  }
  const std::string shared = Root() + "/" + kFolders[kShared];
  if (IsRoot() && ::chown(shared.c_str(), sharedOwner, sharedOwner) != 0) Fail("chown");
  if (::chmod(shared.c_str(), sharedMode) != 0) Fail("chmod");
  for (int i = 0; i < kSlots; ++i) {
    const Slot& slot = slots[i];
    const std::string path = Root() + "/" + SlotPath(slots, i);
    bool made = true;
    switch (slot.m_kind) {
      case Kind::kAbsent: break;
      case Kind::kFile: {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        made = fd >= 0 && kiv::WriteAll(fd, slot.m_contents.data(), slot.m_contents.size()) &&
               ::fchmod(fd, slot.m_mode) == 0;
        if (fd >= 0) ::close(fd);
        break;
      }
      case Kind::kLink:
        made = ::symlink(LinkText(slots, i).c_str(), path.c_str()) == 0 &&
               (!IsRoot() || ::lchown(path.c_str(), slot.m_owner, slot.m_owner) == 0);
        break;
      case Kind::kFifo: made = ::mkfifo(path.c_str(), 0644) == 0; break;
      case Kind::kFolder: made = ::mkdir(path.c_str(), 0755) == 0; break;
      case Kind::kHardLink:
        made = ::link((Root() + "/" + SlotPath(slots, slot.m_target)).c_str(), path.c_str()) == 0;
        break;
    }
    if (!made) Fail("cannot make " + path);
  }
}

bool FollowedInShared(int slot, const Slot& link, mode_t sharedMode, uid_t sharedOwner) {
  const bool shared = FolderOf(slot) == kShared && (sharedMode & 01002) == 01002;
  return !shared || link.m_owner == ::geteuid() || link.m_owner == sharedOwner;
}

// Where a save through the slot `via` as a folder lands: "in/d" (kInD),
// a slot that is a folder itself (kSlotFolder, that slot in *folder), or
// nowhere (-1). *links counts the links followed.
const int kInD = 1;
const int kSlotFolder = kSlots + 2;
int ExpectedFolder(const std::vector<Slot>& slots, int via, mode_t sharedMode, uid_t sharedOwner,
                   int* links, int* folder) {
  for (int slot = via;; ++*links) {
    const Slot& at = slots[slot];
    if (at.m_kind == Kind::kFolder) {
      *folder = slot;
      return kSlotFolder;
    }
    if (at.m_kind != Kind::kLink || *links == kMaxLinks) return -1;
    if (!FollowedInShared(slot, at, sharedMode, sharedOwner)) return -1;
    if (at.m_target == kToFolder) {
      ++*links;
      return kInD;
    }
    if (at.m_target >= kSlots) return -1;
    slot = at.m_target;
  }
}

// What the save should do: the slot it replaces or creates, or -1 for a
// refusal. `links` were followed before.
int Expected(const std::vector<Slot>& slots, int slot, mode_t sharedMode, uid_t sharedOwner,
             bool replaceReadOnly, int links) {
  for (;; ++links) {
    const Slot& at = slots[slot];
    switch (at.m_kind) {
      case Kind::kAbsent: return slot;
      case Kind::kFifo:
      case Kind::kFolder: return -1;
      case Kind::kFile:
      case Kind::kHardLink: {
        const Slot& file = at.m_kind == Kind::kFile ? at : slots[at.m_target];
        const bool writable =
            (file.m_mode & 0222) != 0 && (IsRoot() || (file.m_mode & S_IWUSR) != 0);
        return writable || replaceReadOnly ? slot : -1;
      }
      case Kind::kLink: break;
    }
    if (links == kMaxLinks) return -1;
    if (!FollowedInShared(slot, at, sharedMode, sharedOwner)) return -1;
    if (at.m_target >= kSlots) return -1;
    slot = at.m_target;
  }
}

mode_t CurrentUmask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

mode_t ExpectedMode(const Slot& replaced, const std::vector<Slot>& slots) {
  static const mode_t mask = CurrentUmask();
  if (replaced.m_kind == Kind::kAbsent) return 0666 & ~mask;
  const Slot& file = replaced.m_kind == Kind::kFile ? replaced : slots[replaced.m_target];
  return file.m_mode & 0777;
}

// The picture that was saved, as the save's kind reads it back.
void CheckPicture(const std::string& path, const kiv::BitmapBuffer& bitmap, bool lossless) {
  std::string error;
  std::unique_ptr<kiv::BitmapBuffer> loaded(kiv::LoadImageFile(path.c_str(), nullptr, &error));
  if (loaded == nullptr) Fail("the saved file does not read back: " + error);
  if (loaded->Width() != bitmap.Width() || loaded->Height() != bitmap.Height()) {
    Fail("the saved picture has another size");
  }
  if (!lossless) return;
  const unsigned char* a = bitmap.Lock(0, bitmap.Height());
  const unsigned char* b = loaded->Lock(0, loaded->Height());
  bool same = true;
  for (unsigned y = 0; y < bitmap.Height() && same; ++y) {
    same = std::memcmp(a + y * bitmap.Stride(), b + y * loaded->Stride(), bitmap.Width() * 3) == 0;
  }
  bitmap.Unlock(a);
  loaded->Unlock(b);
  if (!same) Fail("the saved picture has other pixels");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const mode_t sharedMode = in.ConsumeBool() ? 01777 : 0777;
  const uid_t sharedOwner = IsRoot() && in.ConsumeBool() ? kFolderOwner : ::geteuid();
  std::vector<Slot> slots(kSlots);
  for (int i = 0; i < kSlots; ++i) {
    Slot& slot = slots[i];
    slot.m_name = "s" + std::to_string(i % kSlotsPerFolder) + in.PickValueInArray(kSuffixes);
    slot.m_kind = static_cast<Kind>(in.ConsumeIntegralInRange(0, 5));
    slot.m_mode = in.PickValueInArray(kModes);
    // Others than root must be able to read every file to compare it.
    if (!IsRoot()) slot.m_mode |= S_IRUSR;
    slot.m_contents = in.ConsumeBytesAsString(in.ConsumeIntegralInRange(0, 8));
    slot.m_target = in.ConsumeIntegralInRange(0, kSlots + 1);
    slot.m_absolute = in.ConsumeBool();
    const uid_t owners[] = {::geteuid(), kFolderOwner, kStranger};
    slot.m_owner = IsRoot() ? in.PickValueInArray(owners) : ::geteuid();
    if (slot.m_kind == Kind::kHardLink &&
        (slot.m_target >= i || slots[slot.m_target].m_kind != Kind::kFile)) {
      slot.m_kind = Kind::kAbsent;
    }
  }
  int saved = in.ConsumeIntegralInRange(0, kSlots - 1);
  // A save may go through a slot as a folder: "in/shared/s1.png/s2.png",
  // with a name of "in/d", which is where a link to a folder leads.
  const int via = in.ConsumeIntegralInRange(-1, kSlots - 1);
  if (via >= 0) saved = kInD * kSlotsPerFolder + saved % kSlotsPerFolder;
  const int way = in.ConsumeIntegralInRange(0, 3);  // 0, 1: SaveImageFile; 2, 3: AtomicFile
  const bool unnamed = in.ConsumeBool();
  const bool commit = in.ConsumeIntegralInRange(0, 3) != 0;
  kiv::SaveOptions options;
  options.m_quality = in.ConsumeIntegralInRange(1, 100);
  options.m_subsample420 = in.ConsumeBool();
  options.m_compression = in.ConsumeIntegralInRange(0, 9);
  options.m_threads = in.ConsumeIntegralInRange(1, 2);
  options.m_durable = in.ConsumeIntegralInRange(0, 7) == 0;
  options.m_replaceReadOnly = in.ConsumeBool();
  const unsigned width = in.ConsumeIntegralInRange(1, 12);
  const unsigned height = in.ConsumeIntegralInRange(1, 6);
  const unsigned stride = ((width * 3 + 3) & ~3u) + in.ConsumeIntegralInRange(0, 2) * 4;
  kiv::BitmapBuffer bitmap(width, height, stride, IMAGE_FORMAT_RGB24, 0, 0, nullptr, true);
  unsigned char* rows = bitmap.Lock(0, height);
  if (rows == nullptr) Fail("no bitmap");
  const std::string pixels = in.ConsumeBytesAsString(std::size_t(stride) * height);
  std::memcpy(rows, pixels.data(), pixels.size());
  bitmap.Unlock(rows);
  const std::string contents = in.ConsumeRemainingBytesAsString();

  Build(slots, sharedMode, sharedOwner);
  const std::map<std::string, Entry> before = Snapshot();
  const std::string relative =
      "/" + (via >= 0 ? SlotPath(slots, via) + "/" + slots[saved].m_name : SlotPath(slots, saved));
  const std::string path = Root() + relative;
  const std::string suffix = slots[saved].m_name.substr(slots[saved].m_name.find('.'));
  int links = 0;
  int slotFolder = -1;
  const int folder =
      via >= 0 ? ExpectedFolder(slots, via, sharedMode, sharedOwner, &links, &slotFolder) : kInD;
  int expected = folder == kInD ? Expected(slots, saved, sharedMode, sharedOwner,
                                           way < 2 ? options.m_replaceReadOnly : false, links)
                                : folder;
  bool done;
  std::string error;
  if (way < 2) {
    if (suffix == ".txt") expected = -1;
    done = kiv::SaveImageFile(bitmap, path.c_str(), nullptr, options, &error);
  } else {
    kiv::AtomicFile file;
    done = file.Open(path.c_str(), &error, unnamed);
    if (done && (!kiv::WriteAll(file.Descriptor(), contents.data(), contents.size()) ||
                 (commit && !file.Commit(&error, options.m_durable)))) {
      Fail("writing or committing failed: " + error);
    }
    if (done && !commit) {
      file.Abandon();
      if (expected < 0) Fail("a refused file was opened");
      expected = -1;
      done = false;
      error = "abandoned";
    }
  }
  const std::map<std::string, Entry> after = Snapshot();

  if (done != (expected >= 0)) {
    Fail(std::string(done ? "saved" : "refused: " + error) + " " + relative +
         ", expected the other");
  }
  if (!done) {
    if (error.compare(0, 14 + path.size(), "cannot save '" + path + "'") != 0 &&
        error != "abandoned") {
      Fail("message: " + error);
    }
    if (after != before) Fail("a refusal changed the tree");
    return 0;
  }
  // In a slot that is a folder, always empty, the save makes a new file.
  const Slot absent;
  const Slot& replacedSlot = expected == kSlotFolder ? absent : slots[expected];
  const std::string replaced =
      "/" + (expected == kSlotFolder ? SlotPath(slots, slotFolder) + "/" + slots[saved].m_name
                                     : SlotPath(slots, expected));
  std::map<std::string, Entry> others = after;
  std::map<std::string, Entry> old = before;
  others.erase(replaced);
  old.erase(replaced);
  if (others != old) Fail("a save to " + relative + " changed more than " + replaced);
  const auto result = after.find(replaced);
  if (result == after.end() || !S_ISREG(result->second.m_mode)) Fail("no file at " + replaced);
  if ((result->second.m_mode & 07777) != ExpectedMode(replacedSlot, slots)) {
    Fail("the saved file's mode is " + std::to_string(result->second.m_mode & 07777));
  }
  const auto previous = before.find(replaced);
  const uid_t owner = previous != before.end() ? previous->second.m_owner : ::geteuid();
  if (result->second.m_owner != owner) Fail("the saved file changed hands");
  if (way < 2) {
    CheckPicture(path, bitmap, suffix != ".jpg" && suffix != ".webp");
  } else if (result->second.m_data != contents) {
    Fail("the saved file holds other bytes");
  }
  return 0;
}
