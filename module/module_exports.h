// The four symbols that the module exports, and nothing else.
#ifndef TORQ_MODULE_MODULE_EXPORTS_H_
#define TORQ_MODULE_MODULE_EXPORTS_H_

#include "host/module_abi.h"

#define TORQ_MODULE_EXPORT __attribute__((visibility("default")))

extern "C" {

TORQ_MODULE_EXPORT extern const TORQAPIMethodRow gTable[];
TORQ_MODULE_EXPORT extern const TORQAPICheckRow gCheckTable[];
TORQ_MODULE_EXPORT const TORQAPIMethodRow* GetAPITable();
TORQ_MODULE_EXPORT const TORQAPICheckRow* GetAPICheckTable();

}  // extern "C"

#endif  // TORQ_MODULE_MODULE_EXPORTS_H_
