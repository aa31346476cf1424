// The private working directories of a run's workers. A worker's
// cancellation key is ftok(directory, pid), which keeps only the low 8 bits
// of the device, the low 16 of the inode and the low 8 of the process id:
// directories that agree in the first two would give two workers one key
// whenever their ids agree in the last, so no two of a run do.
#ifndef KIV_KIVBALANCE_WORKERDIRECTORIES_H
#define KIV_KIVBALANCE_WORKERDIRECTORIES_H

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

namespace kiv {

// The part of a directory's identity that ftok keeps.
unsigned long KeyIdentity(const struct stat& status);

// Tells the key identity of the directory at a path; false when it cannot.
using IdentifyDirectory = std::function<bool(const std::string&, unsigned long*)>;

// KeyIdentity of what stat finds.
bool StatKeyIdentity(const std::string& path, unsigned long* identity);

// Adds `count` new directories in `root` to `directories`, each with a key
// identity that none of the others has. False with a message when one
// cannot be made; those made are in `directories` then, to be removed.
bool MakeWorkerDirectories(const std::string& root, unsigned int count,
                           std::vector<std::string>* directories, std::string* error,
                           const IdentifyDirectory& identify = StatKeyIdentity);

}  // namespace kiv

#endif
