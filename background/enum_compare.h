// The order of a task listing: by creation time, or finished tasks first.
#ifndef TORQ_BACKGROUND_ENUM_COMPARE_H_
#define TORQ_BACKGROUND_ENUM_COMPARE_H_

#include <string>

namespace KEL {
class Task;
}

namespace Brackenmoor {

class EnumCompare {
 public:
  explicit EnumCompare(std::string sort_key) : sort_key_(std::move(sort_key)) {}

  // True when `a` goes before `b` in ascending order. Reads only what the
  // handles fixed at fetch, so the answers cannot change during a sort.
  bool operator()(const KEL::Task* a, const KEL::Task* b) const;

 private:
  std::string sort_key_;
};

}  // namespace Brackenmoor

#endif  // TORQ_BACKGROUND_ENUM_COMPARE_H_
