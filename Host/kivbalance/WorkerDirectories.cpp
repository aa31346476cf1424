#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <kiv/Messages.h>
#include <kiv/WorkerDirectories.h>

namespace kiv {

namespace {

// A clash is one in 65536 per pair: a few tries are plenty.
const int kTriesPerDirectory = 64;

}  // namespace

unsigned long KeyIdentity(const struct stat& status) {
  return ((static_cast<unsigned long>(status.st_dev) & 0xff) << 16) |
         (static_cast<unsigned long>(status.st_ino) & 0xffff);
}

bool StatKeyIdentity(const std::string& path, unsigned long* identity) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) return false;
  *identity = KeyIdentity(status);
  return true;
}

namespace {

// Makes one directory in `root` whose identity is not `taken` yet; those
// that clash go to `rejected`.
bool MakeDirectory(const std::string& root, const IdentifyDirectory& identify,
                   std::vector<unsigned long>* taken, std::vector<std::string>* rejected,
                   std::vector<std::string>* directories, std::string* error) {
  for (int tries = 0; tries < kTriesPerDirectory; ++tries) {
    std::string directory = root + "/worker-XXXXXX";
    if (mkdtemp(&directory[0]) == nullptr) {
      *error = Cannot("make a folder in", root, std::strerror(errno));
      return false;
    }
    unsigned long identity;
    if (!identify(directory, &identity)) {
      *error = Cannot("look at", directory, std::strerror(errno));
      directories->push_back(directory);
      return false;
    }
    if (std::find(taken->begin(), taken->end(), identity) != taken->end()) {
      rejected->push_back(directory);
      continue;
    }
    taken->push_back(identity);
    directories->push_back(directory);
    return true;
  }
  *error = "cannot make a folder in " + Quoted(root) + " whose key no other worker's shares";
  return false;
}

}  // namespace

bool MakeWorkerDirectories(const std::string& root, unsigned int count,
                           std::vector<std::string>* directories, std::string* error,
                           const IdentifyDirectory& identify) {
  std::vector<unsigned long> taken;
  // Kept until the end: removed at once, a clashing directory's inode would
  // come back for the next try.
  std::vector<std::string> rejected;
  bool made = true;
  for (unsigned int i = 0; i < count && made; ++i) {
    made = MakeDirectory(root, identify, &taken, &rejected, directories, error);
  }
  for (const std::string& directory : rejected) rmdir(directory.c_str());
  return made;
}

}  // namespace kiv
