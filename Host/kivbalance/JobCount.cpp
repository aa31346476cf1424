#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include <kiv/BitmapBuffer.h>
#include <kiv/JobCount.h>

namespace kiv {

namespace {

// Measured with a 12-megapixel JPEG, PNG and PPM: about 2.8 times the
// decoded picture (3 bytes a pixel) and 5 MB for the process. Four times,
// and 32 MB, leave room for progressive JPEGs and parallel encoders.
const std::uint64_t kBytesPerPixel = 3 * 4;
const std::uint64_t kProcessBytes = 32u << 20;
// kivhost's readers refuse a picture whose decoded rows (3 bytes a pixel,
// padded) pass the cap, from the header, before anything large is made.
const std::uint64_t kWorkerPixelLimit = kMaxBitmapBytes / 3;
// The v1 memory controller writes "no limit" as the largest page-aligned
// long; no machine has 2^62 bytes.
const std::uint64_t kNoMemoryLimit = std::uint64_t(1) << 62;

// A small file of /proc or /sys whole; false when it cannot be read.
bool ReadSmallFile(const std::string& path, std::string* text) {
  std::FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) return false;
  text->clear();
  char chunk[4096];
  std::size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0 && text->size() < (1u << 20)) {
    text->append(chunk, got);
  }
  const bool ok = std::ferror(file) == 0;
  std::fclose(file);
  return ok;
}

// A control file holding one unsigned decimal number (and a newline);
// false for "max", "-1", an empty or unreadable file.
bool ReadCount(const std::string& path, std::uint64_t* value) {
  std::string text;
  if (!ReadSmallFile(path, &text) || text.empty() || text[0] < '0' || text[0] > '9') return false;
  char* end = nullptr;
  *value = std::strtoull(text.c_str(), &end, 10);
  return *end == '\0' || *end == '\n';
}

// The value of `key` in a memory.stat ("key value" lines); 0 when absent.
std::uint64_t StatValue(const std::string& folder, const char* key) {
  std::string text;
  if (!ReadSmallFile(folder + "/memory.stat", &text)) return 0;
  std::istringstream lines(text);
  std::string name;
  unsigned long long value;
  while (lines >> name >> value) {
    if (name == key) return value;
  }
  return 0;
}

bool IsOctal(char c) { return c >= '0' && c <= '7'; }

// mountinfo writes a space, a tab, a newline and a backslash in octal.
std::string UnescapeMountField(const std::string& field) {
  std::string plain;
  for (std::size_t i = 0; i < field.size(); ++i) {
    const bool octal = field[i] == '\\' && i + 3 < field.size() && IsOctal(field[i + 1]) &&
                       IsOctal(field[i + 2]) && IsOctal(field[i + 3]);
    if (octal) {
      plain += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                 (field[i + 3] - '0'));
      i += 3;
    } else {
      plain += field[i];
    }
  }
  return plain;
}

bool InCommaList(const std::string& list, const std::string& name) {
  return ("," + list + ",").find("," + name + ",") != std::string::npos;
}

// A hierarchy this process is in: where it is mounted, the part of the
// hierarchy the mount shows, and the process's group in it.
struct Hierarchy {
  std::string m_mountRoot;
  std::string m_mountPoint;
  std::string m_group;
};

// `controller` empty: the v2 hierarchy; else the v1 one of that controller.
bool FindHierarchy(const std::string& root, const std::string& controller, Hierarchy* found) {
  std::string text;
  if (!ReadSmallFile(root + "/proc/self/cgroup", &text)) return false;
  bool member = false;
  std::istringstream groups(text);
  std::string line;
  while (std::getline(groups, line)) {
    // hierarchy-id:controllers:path
    const std::size_t first = line.find(':');
    const std::size_t second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const bool wanted = controller.empty() ? line.compare(0, first, "0") == 0 && controllers.empty()
                                           : InCommaList(controllers, controller);
    if (wanted) {
      found->m_group = line.substr(second + 1);
      member = true;
      break;
    }
  }
  if (!member || !ReadSmallFile(root + "/proc/self/mountinfo", &text)) return false;
  std::istringstream mounts(text);
  while (std::getline(mounts, line)) {
    // id parent major:minor root mount-point options [optional ...] - type source super-options
    std::istringstream fields(line);
    std::vector<std::string> field;
    std::string word;
    while (fields >> word) field.push_back(word);
    const auto dash = std::find(field.begin(), field.end(), "-");
    if (field.size() < 5 || dash == field.end() || field.end() - dash < 4) continue;
    const std::string& type = dash[1];
    const std::string& options = dash[3];
    const bool wanted = controller.empty() ? type == "cgroup2"
                                           : type == "cgroup" && InCommaList(options, controller);
    if (wanted) {
      found->m_mountRoot = UnescapeMountField(field[3]);
      found->m_mountPoint = root + UnescapeMountField(field[4]);
      return true;
    }
  }
  return false;
}

// The group's folder and its parents up to the mount's top, innermost
// first. A group outside what the mount shows (another cgroup namespace's
// view) is read at the mount's top.
std::vector<std::string> GroupFolders(const Hierarchy& hierarchy) {
  std::string relative;
  const std::string& top = hierarchy.m_mountRoot;
  if (top == "/") {
    relative = hierarchy.m_group;
  } else if (hierarchy.m_group.compare(0, top.size(), top) == 0 &&
             (hierarchy.m_group.size() == top.size() || hierarchy.m_group[top.size()] == '/')) {
    relative = hierarchy.m_group.substr(top.size());
  }
  while (!relative.empty() && relative.back() == '/') relative.pop_back();
  std::vector<std::string> folders;
  for (;;) {
    folders.push_back(hierarchy.m_mountPoint + relative);
    const std::size_t slash = relative.rfind('/');
    if (relative.empty() || slash == std::string::npos) break;
    relative.erase(slash);
  }
  return folders;
}

void LowerMemory(CgroupLimits* limits, std::uint64_t limit, std::uint64_t used) {
  if (limit >= kNoMemoryLimit) return;
  const std::uint64_t left = limit > used ? limit - used : 0;
  if (!limits->m_memoryLimited || left < limits->m_memory) limits->m_memory = left;
  limits->m_memoryLimited = true;
}

void LowerCpus(CgroupLimits* limits, std::uint64_t quota, std::uint64_t period) {
  if (period == 0) return;
  const std::uint64_t cpus = std::max<std::uint64_t>(1, (quota + period - 1) / period);
  if (cpus > 0xFFFF) return;
  if (limits->m_cpus == 0 || cpus < limits->m_cpus) limits->m_cpus = static_cast<unsigned>(cpus);
}

// The memory a group uses, less the page cache it could drop.
std::uint64_t UsedMemory(const std::string& folder, const char* usageFile,
                         const char* inactiveKey) {
  std::uint64_t usage = 0;
  if (!ReadCount(folder + "/" + usageFile, &usage)) return 0;
  const std::uint64_t inactive = StatValue(folder, inactiveKey);
  return usage > inactive ? usage - inactive : 0;
}

void ReadVersion2(const std::string& root, CgroupLimits* limits) {
  Hierarchy hierarchy;
  if (!FindHierarchy(root, "", &hierarchy)) return;
  for (const std::string& folder : GroupFolders(hierarchy)) {
    std::uint64_t limit;
    if (ReadCount(folder + "/memory.max", &limit)) {
      LowerMemory(limits, limit, UsedMemory(folder, "memory.current", "inactive_file"));
    }
    // "QUOTA PERIOD", or "max PERIOD" for none.
    std::string text;
    unsigned long long quota, period;
    if (ReadSmallFile(folder + "/cpu.max", &text) &&
        std::sscanf(text.c_str(), "%llu %llu", &quota, &period) == 2) {
      LowerCpus(limits, quota, period);
    }
  }
}

void ReadVersion1(const std::string& root, CgroupLimits* limits) {
  Hierarchy hierarchy;
  if (FindHierarchy(root, "memory", &hierarchy)) {
    for (const std::string& folder : GroupFolders(hierarchy)) {
      std::uint64_t limit;
      const std::uint64_t used = UsedMemory(folder, "memory.usage_in_bytes", "total_inactive_file");
      if (ReadCount(folder + "/memory.limit_in_bytes", &limit)) LowerMemory(limits, limit, used);
      // The tightest limit of the groups above, also those this view hides.
      const std::uint64_t above = StatValue(folder, "hierarchical_memory_limit");
      if (above > 0) LowerMemory(limits, above, used);
    }
  }
  if (FindHierarchy(root, "cpu", &hierarchy)) {
    for (const std::string& folder : GroupFolders(hierarchy)) {
      std::uint64_t quota, period;
      // A quota of -1 is none, which ReadCount turns down.
      if (ReadCount(folder + "/cpu.cfs_quota_us", &quota) &&
          ReadCount(folder + "/cpu.cfs_period_us", &period)) {
        LowerCpus(limits, quota, period);
      }
    }
  }
}

std::uint64_t MemAvailable() {
  std::FILE* file = std::fopen("/proc/meminfo", "re");
  if (file == nullptr) return 0;
  char line[256];
  std::uint64_t bytes = 0;
  while (std::fgets(line, sizeof line, file) != nullptr) {
    unsigned long long kilobytes = 0;
    if (std::sscanf(line, "MemAvailable: %llu kB", &kilobytes) == 1) {
      bytes = kilobytes * 1024;
      break;
    }
  }
  std::fclose(file);
  return bytes;
}

}  // namespace

std::uint64_t WorkerPeakBytes(std::uint64_t pixels) {
  if (pixels > kWorkerPixelLimit) return kProcessBytes;
  return kProcessBytes + kBytesPerPixel * pixels;
}

CgroupLimits ReadCgroupLimits(const std::string& root) {
  CgroupLimits limits;
  ReadVersion2(root, &limits);
  ReadVersion1(root, &limits);
  return limits;
}

unsigned int AvailableCpus() {
  unsigned int cpus = 0;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    cpus = static_cast<unsigned int>(CPU_COUNT(&set));
  } else {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    cpus = online > 0 ? static_cast<unsigned int>(online) : 1;
  }
  const CgroupLimits limits = ReadCgroupLimits("");
  if (limits.m_cpus > 0 && limits.m_cpus < cpus) cpus = limits.m_cpus;
  return cpus;
}

std::uint64_t AvailableMemory() {
  std::uint64_t bytes = MemAvailable();
  const CgroupLimits limits = ReadCgroupLimits("");
  if (!limits.m_memoryLimited) return bytes;
  if (bytes == 0 || limits.m_memory < bytes) bytes = limits.m_memory;
  // Known to be full is not unknown: room for one worker, no more.
  return std::max<std::uint64_t>(bytes, 1);
}

unsigned int DefaultJobs(unsigned int cpus, std::uint64_t memory, std::uint64_t peak) {
  std::uint64_t jobs = cpus > 0 ? cpus : 1;
  if (memory > 0 && peak > 0 && memory / peak < jobs) jobs = memory / peak;
  return jobs > 0 ? static_cast<unsigned int>(jobs) : 1;
}

}  // namespace kiv
