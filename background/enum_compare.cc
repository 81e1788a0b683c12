/*
 * Compares by creation time; under the key "finished" that decides only between tasks of equal
 * state. Equal times answer false both ways.
 */
#include "background/enum_compare.h"

#include "taskstore/kel_task.h"

namespace Brackenmoor {
namespace {

constexpr const char kSortByFinished[] = "finished";  // exact, case included

}  // namespace

bool EnumCompare::operator()(const KEL::Task* a, const KEL::Task* b) const {
  if (sort_key_ == kSortByFinished && a->isFinished() != b->isFinished()) {
    return a->isFinished();
  }
  return a->getCreateTime() < b->getCreateTime();
}

}  // namespace Brackenmoor
