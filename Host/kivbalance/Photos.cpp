/*
 * Turns the inputs into a sorted list of photos, each paired with the output it would be written
 * to, or refuses the run. FindPhotos sends folders through WalkDirectory and takes named files
 * directly; both end in AddPhoto, which fills the vectors behind one Walk. It then drops results
 * of an earlier run, sorts, and checks for clashes between inputs, outputs and the report.
 * Unreadable places and notes are collected without stopping the search; only a usage message
 * makes it return false.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <utility>

#include <kiv/ContactSheet.h>
#include <kiv/ImageKinds.h>
#include <kiv/Messages.h>
#include <kiv/NaturalOrder.h>
#include <kiv/OutputRecord.h>
#include <kiv/Photos.h>

namespace kiv {

namespace {

using FileId = std::pair<dev_t, ino_t>;

// The extension of the last path component, dot included ("" when none).
std::size_t ExtensionStart(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
  // A dot in a folder's name or at the start of the file name does not count: 'a.b/photo' and
  // '.jpg' give the full length, so the extension is empty and the stem is the whole path.
  if (dot == std::string::npos || dot <= base) return path.size();
  return dot;
}

// What the result is saved as: the chosen kind, else the input's own, kept
// as it is spelt unless its kind is only read (Netpbm grey is written as PPM).
std::string OutputExtension(const std::string& path, const std::string& format) {
  // ParseOptions has refused unknown names, so null means that no format was chosen.
  const ImageKind* chosen = ImageKindNamed(format);
  if (chosen != nullptr) return chosen->m_suffixes[0];
  const std::string extension = path.substr(ExtensionStart(path));
  if (ImageKindToSave(extension.c_str()) != nullptr) return extension;
  const ImageKind* read = ImageKindToRead(extension.c_str());
  // A file named on the command line is not tested by IsPhotoName, so an extension of no known
  // kind can get here; it is kept.
  return read != nullptr ? read->m_suffixes[0] : extension;
}

std::string Join(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  return directory.back() == '/' ? directory + name : directory + "/" + name;
}

// What one search shares across its folders. Entry i of m_found belongs to entry i of m_photos, so
// the two must grow together, as AddPhoto does it.
struct Walk {
  const BalanceOptions* m_options;
  // Folders of this run's own files, left out of the search: the note to
  // give once when one is met (none for the sheet's thumbnails).
  std::map<FileId, std::string> m_leftOut;
  std::vector<Photo>* m_photos;
  std::vector<bool>* m_found;  // found in a folder rather than named
  std::vector<std::string>* m_problems;
  std::vector<std::string>* m_notes;
};

void AddPhoto(Walk* walk, const std::string& input, const std::string& relative, bool found) {
  const BalanceOptions& options = *walk->m_options;
  Photo photo;
  photo.m_relative = relative;
  photo.m_input = input;
  photo.m_inputPath = AbsolutePath(input);
  const std::string extension = OutputExtension(input, options.m_format);
  if (!options.m_outputDirectory.empty()) {
    // With -o out, the relative path 2024/a.jpg becomes out/2024/a.jpg; without it, in/a.jpg
    // becomes in/a_balanced.jpg under the default suffix.
    photo.m_output =
        Join(options.m_outputDirectory, relative.substr(0, ExtensionStart(relative)) + extension);
  } else {
    photo.m_output = input.substr(0, ExtensionStart(input)) + options.m_suffix + extension;
  }
  photo.m_outputPath = AbsolutePath(photo.m_output);
  walk->m_photos->push_back(photo);
  walk->m_found->push_back(found);
}

// What a folder's record of earlier outputs made the walk leave out: how
// many, and with -v which.
std::string SkippedNote(const BalanceOptions& options, const std::string& directory,
                        const std::vector<std::string>& skipped) {
  std::string note = std::to_string(skipped.size()) + (skipped.size() == 1 ? " file" : " files") +
                     " of " + Quoted(directory) + " left out as outputs of an earlier run (" +
                     kOutputRecordName + ")";
  if (!options.m_verbose) return note;
  for (std::size_t i = 0; i < skipped.size(); ++i)
    note += (i == 0 ? ": " : ", ") + Quoted(skipped[i]);
  return note;
}

void WalkDirectory(Walk* walk, const std::string& directory, const std::string& relative) {
  DIR* stream = opendir(directory.c_str());
  if (stream == nullptr) {
    walk->m_problems->push_back(Cannot("read", directory, std::strerror(errno)));
    return;
  }
  std::vector<std::string> names;
  while (const dirent* entry = readdir(stream)) {
    // The dot test drops '.' and '..', without which the walk would never end, and also hidden
    // files and the record of outputs.
    if (entry->d_name[0] != '.') names.push_back(entry->d_name);
  }
  // The names are read in full and the stream closed before going deeper, so a deep tree does not
  // hold a descriptor for each level.
  closedir(stream);
  std::string problem;
  const std::set<std::string> written = RecordedOutputs(directory, &problem);
  if (!problem.empty()) walk->m_notes->push_back(problem);
  std::vector<std::string> skipped;
  for (const std::string& name : names) {
    if (written.count(name)) {
      skipped.push_back(name);
      continue;
    }
    const std::string path = Join(directory, name);
    const std::string below = relative.empty() ? name : relative + "/" + name;
    struct stat status;
    // lstat shows a link as a link, which keeps linked folders out of the branch below. An entry
    // that cannot be examined is passed over without a note.
    if (lstat(path.c_str(), &status) != 0) continue;
    if (S_ISDIR(status.st_mode)) {
      const auto leftOut = walk->m_leftOut.find(FileId(status.st_dev, status.st_ino));
      if (leftOut != walk->m_leftOut.end()) {
        if (!leftOut->second.empty()) walk->m_notes->push_back(leftOut->second);
        // Only the text is cleared. The entry stays, so the folder is still left out if another
        // input leads to it, but without a second note.
        leftOut->second.clear();
        continue;
      }
      WalkDirectory(walk, path, below);
      continue;
    }
    // A link to a photo is a photo; links to folders are not followed, so
    // that no walk loops.
    if (S_ISLNK(status.st_mode) && stat(path.c_str(), &status) != 0) continue;
    if (S_ISREG(status.st_mode) && IsPhotoName(name)) AddPhoto(walk, path, below, true);
  }
  // readdir promises no order, so sorting gives the note the same wording from run to run.
  std::sort(skipped.begin(), skipped.end());
  if (!skipped.empty()) walk->m_notes->push_back(SkippedNote(*walk->m_options, directory, skipped));
}

std::string BaseName(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const std::size_t slash = trimmed.rfind('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// stat follows links, so two names of one file give the same id. It fails for a path that does not
// exist, as an output often does not yet.
bool Identify(const std::string& path, FileId* id) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) return false;
  *id = FileId(status.st_dev, status.st_ino);
  return true;
}

}  // namespace

bool IsPhotoName(const std::string& name) { return ImageKindToRead(name.c_str()) != nullptr; }

std::string PhotoSuffixList() {
  std::string list;
  for (const ImageKind* kind = ImageKindsBegin(); kind != ImageKindsEnd(); ++kind) {
    for (const char* const* suffixes : {kind->m_suffixes, kind->m_readOnlySuffixes}) {
      for (const char* const* suffix = suffixes; *suffix != nullptr; ++suffix) {
        list += (list.empty() ? "" : ", ") + std::string(*suffix);
      }
    }
  }
  return list;
}

// Works on the text alone, so it also serves paths that do not exist yet: /a/./b//../c gives /a/c.
// It does not see through links, which is why FindPhotos compares file ids too.
std::string AbsolutePath(const std::string& path) {
  std::string full = path;
  if (full.empty() || full[0] != '/') {
    // getcwd allocates the buffer when given null, so it is freed here; freeing null is harmless.
    char* directory = getcwd(nullptr, 0);
    full = Join(directory != nullptr ? directory : ".", path);
    free(directory);
  }
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= full.size()) {
    std::size_t end = full.find('/', start);
    if (end == std::string::npos) end = full.size();
    const std::string part = full.substr(start, end - start);
    if (part == "..") {
      // At the root '..' has nothing to remove, so /../a gives /a.
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string result;
  for (const std::string& part : parts) result += "/" + part;
  return result.empty() ? "/" : result;
}

bool FindPhotos(const BalanceOptions& options, std::vector<Photo>* photos,
                std::vector<std::string>* problems, std::vector<std::string>* notes,
                std::string* usage) {
  struct stat given;
  // An output folder that does not exist yet is accepted; only something else under its name is
  // refused.
  if (!options.m_outputDirectory.empty() && stat(options.m_outputDirectory.c_str(), &given) == 0 &&
      !S_ISDIR(given.st_mode)) {
    *usage = "the output folder " + Quoted(options.m_outputDirectory) + " is not a folder";
    return false;
  }
  std::vector<Photo> all;
  std::vector<bool> found;
  Walk walk = {&options, {}, &all, &found, problems, notes};
  FileId folder;
  // Identify fails for a folder not made yet, and that one holds nothing to leave out.
  if (!options.m_sheet.empty() && Identify(ThumbnailFolder(options.m_sheet), &folder)) {
    walk.m_leftOut[folder] = "";
  }
  if (!options.m_outputDirectory.empty() && Identify(options.m_outputDirectory, &folder)) {
    walk.m_leftOut[folder] = "the output folder " + Quoted(options.m_outputDirectory) +
                             " is left out of the search for photos";
  }
  for (const std::string& input : options.m_inputs) {
    struct stat status;
    // stat follows links, so a link to a folder is walked when named here, though not when met
    // inside a folder.
    if (stat(input.c_str(), &status) != 0) {
      problems->push_back(Cannot("read", input, std::strerror(errno)));
    } else if (S_ISDIR(status.st_mode)) {
      WalkDirectory(&walk, input, "");
    } else {
      // The relative path of a named file is just its name, so a/x.jpg and b/x.jpg given together
      // fail the check for equal paths below.
      AddPhoto(&walk, input, BaseName(input), false);
    }
  }

  // Without -o, a folder walked again holds the results of the last run
  // beside their inputs: those are not photos of this run.
  std::map<std::string, std::size_t> outputs;
  for (std::size_t i = 0; i < all.size(); ++i) outputs.emplace(all[i].m_outputPath, i);
  std::set<FileId> inputIds;
  std::set<std::string> inputPaths;
  photos->clear();
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto output = outputs.find(all[i].m_inputPath);
    // If in/a.jpg would be written to in/a_balanced.jpg and the walk found both, the second is
    // dropped. A file the user named is kept, and so is a photo whose output is its own path; the
    // check against replacing inputs then refuses the run.
    if (found[i] && options.m_outputDirectory.empty() && output != outputs.end() &&
        output->second != i) {
      continue;
    }
    photos->push_back(all[i]);
    FileId id;
    if (Identify(all[i].m_inputPath, &id)) inputIds.insert(id);
    inputPaths.insert(all[i].m_inputPath);
  }
  std::sort(photos->begin(), photos->end(),
            [](const Photo& a, const Photo& b) { return NaturalLess(a.m_relative, b.m_relative); });

  // The report and --offsets-from name a photo by its relative path alone.
  for (std::size_t i = 1; i < photos->size(); ++i) {
    // Equal paths are neighbours after the sort, because NaturalLess ties only on identical
    // strings: it still orders a01 before a1.
    if ((*photos)[i].m_relative == (*photos)[i - 1].m_relative) {
      *usage = Quoted((*photos)[i - 1].m_input) + " and " + Quoted((*photos)[i].m_input) +
               " have one relative path " + Quoted((*photos)[i].m_relative);
      return false;
    }
  }

  std::map<std::string, const Photo*> byOutput;
  for (const Photo& photo : *photos) {
    FileId id;
    // The path catches the plain case, the file id an output that is a link to an input. Both sets
    // were completed first, so the order of the photos does not matter.
    if (inputPaths.count(photo.m_outputPath) ||
        (Identify(photo.m_outputPath, &id) && inputIds.count(id))) {
      *usage = "the output " + Quoted(photo.m_output) + " would replace an input";
      return false;
    }
    // The map points into *photos, which must not change from here on.
    const auto inserted = byOutput.emplace(photo.m_outputPath, &photo);
    if (!inserted.second) {
      *usage = Quoted(inserted.first->second->m_input) + " and " + Quoted(photo.m_input) +
               " would both be written to " + Quoted(photo.m_output);
      return false;
    }
  }

  if (!options.m_report.empty()) {
    const std::string report = AbsolutePath(options.m_report);
    FileId id;
    const bool known = Identify(report, &id);
    if (inputPaths.count(report) || (known && inputIds.count(id))) {
      *usage = "the report " + Quoted(options.m_report) + " would replace an input";
      return false;
    }
    // With --estimate-only no photo is written, so the report may take an output's name.
    if (!options.m_estimateOnly && byOutput.count(report)) {
      *usage = "the report " + Quoted(options.m_report) + " would replace an output";
      return false;
    }
  }
  return true;
}

}  // namespace kiv
