// What a module exports for the host: a method table and a check table, each
// an array of rows ended by a row whose every field is zero.
#ifndef TORQ_HOST_MODULE_ABI_H_
#define TORQ_HOST_MODULE_ABI_H_

#include <cstdint>

namespace TORQ {
class APIRequest;
class APIResponse;
}  // namespace TORQ

extern "C" {

typedef void (*TORQAPIEntryFn)(TORQ::APIRequest* request, TORQ::APIResponse* response);
// Asked before the entry function runs; 1 lets the request through.
typedef int (*TORQAPICheckFn)(const TORQ::APIRequest* request);

struct TORQAPIMethodRow {
  const char* api;
  int version;
  const char* method;
  TORQAPIEntryFn entry;
};

struct TORQAPICheckRow {
  const char* api;
  int version;
  const char* method;
  TORQAPICheckFn check;
  intptr_t reserved1;  // zero; kept for the row's fixed layout
  intptr_t reserved2;  // zero; kept for the row's fixed layout
};

typedef const TORQAPIMethodRow* (*TORQGetAPITableFn)();
typedef const TORQAPICheckRow* (*TORQGetAPICheckTableFn)();

}  // extern "C"

#endif  // TORQ_HOST_MODULE_ABI_H_
