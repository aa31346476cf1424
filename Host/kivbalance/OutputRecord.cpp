#include <fstream>
#include <map>

#include <kiv/OutputRecord.h>
#include <kiv/TextFile.h>

namespace kiv {

const char kOutputRecordName[] = ".kivbalance-outputs";

std::set<std::string> RecordedOutputs(const std::string& directory) {
  std::set<std::string> names;
  std::ifstream record(directory + "/" + kOutputRecordName);
  std::string name;
  while (std::getline(record, name)) {
    if (!name.empty()) names.insert(name);
  }
  return names;
}

bool RecordOutputs(const std::vector<std::string>& paths, std::string* error) {
  std::map<std::string, std::set<std::string>> byFolder;
  for (const std::string& path : paths) {
    const std::size_t slash = path.rfind('/');
    const std::string name = path.substr(slash + 1);
    // A name with a line break cannot be listed one a line; such a file is
    // left to the name rules.
    if (name.find('\n') != std::string::npos) continue;
    byFolder[path.substr(0, slash)].insert(name);
  }
  for (auto& entry : byFolder) {
    std::set<std::string> names = RecordedOutputs(entry.first);
    const std::size_t before = names.size();
    names.insert(entry.second.begin(), entry.second.end());
    if (names.size() == before) continue;
    std::string text;
    for (const std::string& name : names) text += name + "\n";
    if (!WriteFileAtomically(entry.first + "/" + kOutputRecordName, text, error)) return false;
  }
  return true;
}

}  // namespace kiv
