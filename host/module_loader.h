// Loads the modules of a directory and finds the row that serves a request.
#ifndef TORQ_HOST_MODULE_LOADER_H_
#define TORQ_HOST_MODULE_LOADER_H_

#include <memory>
#include <ostream>
#include <string>

#include "common/status.h"
#include "host/module_abi.h"

namespace torq {
namespace host {

// A served row: the module's entry function and its check function. `check`
// is null when the module's check table has no row for it.
struct MethodRoute {
  TORQAPIEntryFn entry = nullptr;
  TORQAPICheckFn check = nullptr;
};

// The outcome of a lookup: a route, or the host error code (1001, 1002,
// 1003) that tells why there is none.
class MethodLookup {
 public:
  static MethodLookup Found(const MethodRoute& route) { return MethodLookup(0, route); }
  static MethodLookup Missing(int error) { return MethodLookup(error, MethodRoute()); }

  bool ok() const { return error_ == 0; }
  int error() const { return error_; }
  const MethodRoute& route() const { return route_; }

 private:
  MethodLookup(int error, const MethodRoute& route) : error_(error), route_(route) {}

  int error_;
  MethodRoute route_;
};

// Owns the loaded modules; their functions stay callable while it lives.
class ModuleRegistry {
 public:
  ModuleRegistry();
  ~ModuleRegistry();
  ModuleRegistry(const ModuleRegistry&) = delete;
  ModuleRegistry& operator=(const ModuleRegistry&) = delete;

  // Loads every "*.so" of `dir` (hidden files aside) in byte order of the
  // names. A module that fails to load is left out and named on `rejections`,
  // one line each; the others still load. Fails only when `dir` cannot be
  // read.
  torq::Status LoadDirectory(const std::string& dir, std::ostream& rejections);

  // Loads one module with all of its rows, or nothing: a file writable by
  // others or owned by another user than root or us, a missing table
  // function, a table without its all-zero last row within 4096 rows, a row
  // without API name, method name or function, a row repeated, or a row that
  // a module loaded before already serves.
  torq::Status LoadModule(const std::string& path);

  // LoadDirectory that logs each rejected module as a warning, and a
  // directory it cannot read as an error (common/log_line.h).
  void LoadDirectoryLogging(const std::string& dir);

  // The row for exactly this API name, version and method (case included).
  MethodLookup Find(const std::string& api, int version, const std::string& method) const;

  size_t module_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace host
}  // namespace torq

#endif  // TORQ_HOST_MODULE_LOADER_H_
