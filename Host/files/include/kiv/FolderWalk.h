// Paths resolved folder by folder, the way the kernel resolves them, with the
// kernel's rule for links in shared folders (fs.protected_symlinks) applied
// to every link on the way, in the folder part as at the last name, whatever
// the system's setting: in a sticky folder that anyone may write, a link is
// followed only when it is the caller's own or the folder owner's, so that no
// other user's planted link sends a save or a new folder elsewhere.
#ifndef KIV_FILES_FOLDERWALK_H
#define KIV_FILES_FOLDERWALK_H

#include <string>

namespace kiv {

// The folder that holds a path's last name and that name.
struct FolderAndName {
  FolderAndName() = default;
  ~FolderAndName();
  FolderAndName(const FolderAndName&) = delete;
  FolderAndName& operator=(const FolderAndName&) = delete;

  int m_folder = -1;  // an O_PATH descriptor, for the *at calls
  std::string m_name;
};

// Reaches the file that `path` names, following under the rule the links of
// the folder part and those of the last name (whose end need not exist): the
// folder that holds it and its name there. 0 or an errno value: EACCES for a
// link the rule refuses, ELOOP past 40 links, EISDIR for a path that names a
// folder (a last name "." or "..", a trailing slash).
int WalkToFile(const std::string& path, FolderAndName* result);

// Makes the folder `path` and those above it that are missing (0777, less the
// umask), reaching them as WalkToName does; 0 when it is a folder at the end,
// or an errno value.
int MakeFolders(const std::string& path);

}  // namespace kiv

#endif
