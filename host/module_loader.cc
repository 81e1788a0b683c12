/*
 * Opens shared objects, reads the method and check tables each one exports, and merges their rows
 * into one ordered map that answers lookups. LoadDirectory picks and sorts the file names and
 * hands each to LoadModule, which checks the file, opens it, reads its rows into a map of their
 * own and merges them only when nothing was refused. The registry keeps each accepted library
 * open, because its routes are bare pointers into that library's code. Find then walks the map's
 * ordering to tell an unknown API from an unknown method or version.
 */
#include "host/module_loader.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <tuple>
#include <vector>

#include "common/printable.h"
#include "common/log_line.h"
#include "host/host_errors.h"

namespace torq {
namespace host {

namespace {

// A table that runs on past this many rows has lost its terminator; walking
// further would read whatever follows it.
constexpr size_t kMaxTableRows = 4096;

// unique_ptr skips its deleter for null, so a failed dlopen never reaches dlclose.
struct DlCloser {
  void operator()(void* handle) const { dlclose(handle); }
};
using DlHandle = std::unique_ptr<void, DlCloser>;

// API name, method name, version: a map in this order lets one API's rows,
// and one method's versions, sit side by side.
using RouteKey = std::tuple<std::string, std::string, int>;

// A served row with the position of its module in Impl::names, which lets a conflict message name
// the module that came first.
struct ModuleRoute {
  MethodRoute route;
  size_t module_index;
};

std::string BaseName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

std::string DescribeKey(const RouteKey& key) {
  return "\"" + std::get<0>(key) + "\" version " + std::to_string(std::get<2>(key)) + " method \"" +
         std::get<1>(key) + "\"";
}

// Judges the file before it is opened, since dlopen already runs a library's constructors.
torq::Status CheckModuleFile(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so type, mode and owner are those of the target.
  if (stat(path.c_str(), &st) != 0) return torq::Status::IOError(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return torq::Status::InvalidArgument("not a regular file");
  // Module code runs with the caller's rights, root's included.
  if ((st.st_mode & S_IWOTH) != 0) return torq::Status::PermissionDenied("writable by others");
  if (st.st_uid != 0 && st.st_uid != geteuid()) {
    return torq::Status::PermissionDenied("owned by another user");
  }
  return torq::Status::OK();
}

// Fn is deduced from the caller's variable. dlsym gives only an address, so the cast rests on the
// module having exported a function of that type.
template <typename Fn>
torq::Status FindTableFunction(void* handle, const char* name, Fn* fn) {
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) return torq::Status::NotFound(std::string("does not export ") + name);
  *fn = reinterpret_cast<Fn>(symbol);
  return torq::Status::OK();
}

// All fields must be zero. A row that lacks only its API name is a faulty row, not the end of the
// table.
bool IsTerminator(const TORQAPIMethodRow& row) {
  return row.api == nullptr && row.version == 0 && row.method == nullptr && row.entry == nullptr;
}

// The reserved fields count too: a row that is zero except for reserved1 does not end the table
// and is refused for its missing API name.
bool IsTerminator(const TORQAPICheckRow& row) {
  return row.api == nullptr && row.version == 0 && row.method == nullptr && row.check == nullptr &&
         row.reserved1 == 0 && row.reserved2 == 0;
}

// Gives the `entry` of a method row and the `check` of a check row one name, so that WalkTable can
// serve both row types.
template <typename Row>
const void* RowFunction(const Row& row);
template <>
const void* RowFunction(const TORQAPIMethodRow& row) { return reinterpret_cast<const void*>(row.entry); }
template <>
const void* RowFunction(const TORQAPICheckRow& row) { return reinterpret_cast<const void*>(row.check); }

// Walks a table to its terminator. Each row, with its 1-based number, goes
// to `take`, which may refuse it.
template <typename Row, typename Take>
torq::Status WalkTable(const Row* table, const char* table_name, Take take) {
  const std::string prefix = table_name;
  if (table == nullptr) return torq::Status::Corruption(prefix + " is null");
  // The terminator must itself be among the 4096 rows, which leaves room for at most 4095 real
  // ones.
  for (size_t i = 0; i < kMaxTableRows; ++i) {
    const Row& row = table[i];
    // Must come before the field checks, because the terminator has a null API name as well.
    if (IsTerminator(row)) return torq::Status::OK();
    const std::string where = prefix + " row " + std::to_string(i + 1);
    if (row.api == nullptr) return torq::Status::Corruption(where + " has no API name");
    if (row.method == nullptr) return torq::Status::Corruption(where + " has no method name");
    if (RowFunction(row) == nullptr) return torq::Status::Corruption(where + " has no function");
    // The key copies both names into strings, so the map does not lean on the module's memory for
    // them.
    torq::Status s = take(RouteKey(row.api, row.method, row.version), row, where);
    if (!s.ok()) return s;
  }
  return torq::Status::Corruption(prefix + " has no terminator within " + std::to_string(kMaxTableRows) +
                                  " rows");
}

// The routes of one module, read from its two tables.
torq::Status ReadTables(void* handle, std::map<RouteKey, MethodRoute>* routes) {
  TORQGetAPITableFn get_table = nullptr;
  TORQGetAPICheckTableFn get_check_table = nullptr;
  // Both functions must be found before either is called, so a module that lacks one is refused
  // without running the other.
  torq::Status s = FindTableFunction(handle, "GetAPITable", &get_table);
  if (s.ok()) s = FindTableFunction(handle, "GetAPICheckTable", &get_check_table);
  if (!s.ok()) return s;

  auto take_method = [&](const RouteKey& key, const TORQAPIMethodRow& row, const std::string& where) {
    // emplace keeps the first row and reports false for a second with the same key, which is how a
    // repeat shows.
    if (routes->emplace(key, MethodRoute{row.entry, nullptr}).second) return torq::Status::OK();
    return torq::Status::Corruption(where + " repeats " + DescribeKey(key));
  };
  s = WalkTable(get_table(), "method table", take_method);
  if (!s.ok()) return s;

  // Kept apart from the routes so that a repeat is noticed even among check rows that match no
  // method row.
  std::map<RouteKey, TORQAPICheckFn> checks;
  auto take_check = [&](const RouteKey& key, const TORQAPICheckRow& row, const std::string& where) {
    if (!checks.emplace(key, row.check).second) {
      return torq::Status::Corruption(where + " repeats " + DescribeKey(key));
    }
    // Method rows are complete by now, so a check can be attached directly. A check row without a
    // method row is accepted but creates no route.
    auto it = routes->find(key);
    if (it != routes->end()) it->second.check = row.check;
    return torq::Status::OK();
  };
  return WalkTable(get_check_table(), "check table", take_check);
}

// A table function is module code: whatever it throws rejects the module.
torq::Status ReadTablesGuarded(void* handle, std::map<RouteKey, MethodRoute>* routes) {
  // A refusal or a throw can leave `routes` partly filled; LoadModule drops that map on failure.
  try {
    return ReadTables(handle, routes);
  } catch (...) {
    return torq::Status::Corruption("a table function threw");
  }
}

}  // namespace

// `names` and `handles` grow together, so one index stands for the same module in both.
struct ModuleRegistry::Impl {
  std::vector<DlHandle> handles;
  std::vector<std::string> names;
  // Declared after the handles: destroyed before the code they point into.
  std::map<RouteKey, ModuleRoute> routes;

  // Only looks and changes nothing, so a module refused here leaves the registry as it was.
  torq::Status CheckNoConflict(const std::map<RouteKey, MethodRoute>& candidate) const {
    for (const auto& entry : candidate) {
      auto it = routes.find(entry.first);
      if (it != routes.end()) {
        return torq::Status::InvalidArgument("serves " + DescribeKey(entry.first) + ", already served by " +
                                             names[it->second.module_index]);
      }
    }
    return torq::Status::OK();
  }
};

ModuleRegistry::ModuleRegistry() : impl_(new Impl) {}
ModuleRegistry::~ModuleRegistry() = default;

torq::Status ModuleRegistry::LoadDirectory(const std::string& dir, std::ostream& rejections) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return torq::Status::IOError("cannot read module directory " + dir + ": " + ec.message());
  std::vector<std::string> names;
  // increment(ec) reports a read error instead of throwing and ends the loop, hence the second
  // look at `ec` afterwards.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The last three characters must be ".so" with something before them: "good.so.bak" and a bare
    // ".so" are both passed over.
    const bool is_module_name =
        name.size() > 3 && name[0] != '.' && name.compare(name.size() - 3, 3, ".so") == 0;
    if (is_module_name) names.push_back(name);
  }
  if (ec) return torq::Status::IOError("cannot read module directory " + dir + ": " + ec.message());
  // Directory order is unspecified. Sorting settles which module wins a conflict: good.so loads
  // before zz_duplicate.so, so the latter is refused.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    torq::Status s = LoadModule((std::filesystem::path(dir) / name).string());
    // The message holds the file name, so it is escaped to stay on one line; LoadDirectoryLogging
    // splits the text at newlines.
    if (!s.ok()) rejections << torq::PrintableText(s.message()) << '\n';
  }
  return torq::Status::OK();
}

// Buffers the rejections and logs them line by line. When the directory cannot be read, no module
// has been tried yet, so only the error is logged.
void ModuleRegistry::LoadDirectoryLogging(const std::string& dir) {
  std::ostringstream rejections;
  const torq::Status s = LoadDirectory(dir, rejections);
  std::istringstream lines(rejections.str());
  for (std::string line; std::getline(lines, line);) torq::LogLine(torq::LogPriority::kWarning, "torq-webapi: " + line);
  if (!s.ok()) torq::LogLine(torq::LogPriority::kError, "torq-webapi: " + torq::PrintableText(s.message()));
}

torq::Status ModuleRegistry::LoadModule(const std::string& path) {
  auto reject = [&](const std::string& why) {
    return torq::Status::InvalidArgument("module " + path + " rejected: " + why);
  };
  torq::Status s = CheckModuleFile(path);
  if (!s.ok()) return reject(s.message());
  // RTLD_NOW makes an unresolved function fail here instead of at its first call. RTLD_LOCAL keeps
  // a module's symbols from resolving those of later ones, as all export the same two table
  // functions.
  DlHandle handle(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
  if (handle == nullptr) return reject(dlerror());
  std::map<RouteKey, MethodRoute> candidate;
  s = ReadTablesGuarded(handle.get(), &candidate);
  if (s.ok()) s = impl_->CheckNoConflict(candidate);
  // Returning here closes the library through `handle`; no pointer into it has reached the
  // registry yet.
  if (!s.ok()) return reject(s.message());

  // Taken before the name is appended, so it is the position this module is about to get: 0 for
  // the first.
  const size_t index = impl_->names.size();
  for (const auto& entry : candidate) impl_->routes.emplace(entry.first, ModuleRoute{entry.second, index});
  impl_->names.push_back(BaseName(path));
  impl_->handles.push_back(std::move(handle));
  return torq::Status::OK();
}

// Narrows from API to method to version, so the error names the first part that did not match.
// With "echo" served in versions 1 and 2, version 3 passes the first two steps and fails the last.
MethodLookup ModuleRegistry::Find(const std::string& api, int version, const std::string& method) const {
  const auto& routes = impl_->routes;
  // The empty string and INT_MIN sort before any other method and version, so this lands on the
  // API's first row if it has one.
  auto api_rows = routes.lower_bound(RouteKey(api, std::string(), INT_MIN));
  if (api_rows == routes.end() || std::get<0>(api_rows->first) != api) {
    return MethodLookup::Missing(kHostNoSuchAPI);
  }
  // lower_bound may land on a neighbour: a search for "ech" stops at "echo", so the names must be
  // compared again.
  auto versions = routes.lower_bound(RouteKey(api, method, INT_MIN));
  if (versions == routes.end() || std::get<0>(versions->first) != api ||
      std::get<1>(versions->first) != method) {
    return MethodLookup::Missing(kHostNoSuchMethod);
  }
  auto row = routes.find(RouteKey(api, method, version));
  if (row == routes.end()) return MethodLookup::Missing(kHostVersionNotSupported);
  return MethodLookup::Found(row->second.route);
}

size_t ModuleRegistry::module_count() const { return impl_->handles.size(); }

}  // namespace host
}  // namespace torq
