// A file that takes the place of its target only once it is complete: it is
// written as an unnamed temporary file in the target's directory where the
// file system allows (O_TMPFILE), else under a random name there, then
// linked or renamed over the target. Readers see the old file or the whole
// new one; a failure, an abandoned file or a signal leaves no temporary file.
#ifndef KIV_FILES_ATOMICFILE_H
#define KIV_FILES_ATOMICFILE_H

#include <string>

namespace kiv {

class AtomicFile {
 public:
  // Failures read "cannot <action> '<path>': <reason>".
  explicit AtomicFile(const char* action = "save") : m_action(action) {}
  ~AtomicFile() { Abandon(); }
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Opens the temporary file for `path`. A symbolic link at `path` is
  // followed: the file it points to is replaced and the link kept. Links
  // there and in the folder part are followed as WalkToFile does
  // (<kiv/FolderWalk.h>): in a sticky folder anyone may write, only a link
  // of the saver's own or of the folder's owner. Only a regular file is replaced, and a
  // read-only one (no write permission for anyone, or none for the saver)
  // only after ReplaceReadOnly. An existing file's permission bits carry
  // over to the new one. `unnamed` false always uses a named temporary file.
  bool Open(const char* path, std::string* error, bool unnamed = true);

  // Whether Open may replace a read-only file (default: no).
  void ReplaceReadOnly(bool replace) { m_replaceReadOnly = replace; }

  // Where to write the contents.
  int Descriptor() const { return m_fd; }

  // Flushes the file to disk, puts it in the target's place and flushes
  // the directory; with `durable` false, puts it in place without the
  // flushes (a crash may then lose it, but never leaves a part of it). The
  // file is abandoned when this fails.
  bool Commit(std::string* error, bool durable = true);

  // Removes the temporary file, if any, leaving the target as it was.
  void Abandon();

 private:
  bool Fail(const char* reason, std::string* error);
  bool Fail(int code, std::string* error);

  const char* m_action;
  std::string m_path;       // as the caller gave it, for messages
  std::string m_name;       // the target's name within m_directory
  std::string m_temporary;  // the temporary file's name, empty while unnamed
  int m_directory = -1;
  int m_fd = -1;
  bool m_targetExists = false;
  bool m_replaceReadOnly = false;
};

// Unlinks the named temporary file of every save in progress, if any. For
// whoever ends the process during a save; callable from another thread.
void RemovePendingTemporaryFile();

}  // namespace kiv

#endif
