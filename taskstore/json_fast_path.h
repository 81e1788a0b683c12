// The common shape of the JSON that producers write, read without the
// strict reader: strings without escapes, integers, literals, and objects
// and arrays of them. Anything else is left to the strict reader, which
// has the last word on every text this declines.
#ifndef TORQ_TASKSTORE_JSON_FAST_PATH_H_
#define TORQ_TASKSTORE_JSON_FAST_PATH_H_

#include <json/value.h>

namespace KEL {

// True, with the value the strict reader would give, when the whole text
// is one value of the common shape; false (value unspecified) otherwise.
bool ParseCommonJson(const char* begin, const char* end, Json::Value* value);

}  // namespace KEL

#endif  // TORQ_TASKSTORE_JSON_FAST_PATH_H_
