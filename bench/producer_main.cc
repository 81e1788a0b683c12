// torq-bench-producer INTERVAL_MS: a running task of the invoking user,
// its record rewritten every INTERVAL_MS with the time of the commit as
// its "processed_size" (microseconds of CLOCK_REALTIME: a member that the
// listing passes on), until its standard input ends; then it prints the
// longest commit it made, in microseconds, which the measure of the way
// from a commit to a panel includes. The users figure of torq-bench starts
// one for each user who watches a copy.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include <json/value.h>

#include "common/user_db.h"
#include "taskstore/task_writer.h"

namespace {

int64_t NowMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

Json::Value Record() {
  Json::Value data(Json::objectValue);
  data["api"] = "TORQ.Brackenmoor.CopyMove";
  data["method"] = "start";
  data["version"] = 1;
  data["pid"] = static_cast<int>(getpid());
  data["total"] = static_cast<Json::Int64>(1) << 62;
  data["processed_size"] = static_cast<Json::Int64>(NowMicroseconds());
  return data;
}

}  // namespace

int main(int argc, char** argv) {
  const int interval_ms = argc == 2 ? std::atoi(argv[1]) : 0;
  torq::SystemUser self;
  std::unique_ptr<KEL::TaskWriter> writer;
  std::string id;
  torq::Status s = interval_ms > 0 ? torq::LookUpUserById(geteuid(), &self)
                                    : torq::Status::InvalidArgument("usage: torq-bench-producer INTERVAL_MS");
  if (s.ok()) s = KEL::TaskWriter::Open(self.name, &writer);
  if (s.ok()) s = writer->CreateTask("Brackenmoor_", Record(), &id);
  if (!s.ok()) {
    std::fprintf(stderr, "torq-bench-producer: cannot start a task: %s\n", s.ToString().c_str());
    return 1;
  }
  int64_t longest_us = 0;
  for (;;) {
    pollfd input = {STDIN_FILENO, POLLIN, 0};
    if (poll(&input, 1, interval_ms) != 0) break;  // the bench closed it
    // The time is taken just before the commit: what it measures begins there.
    const Json::Value record = Record();
    if (!writer->SetProperty(id, "data", record).ok()) return 1;
    longest_us = std::max<int64_t>(longest_us, NowMicroseconds() - record["processed_size"].asInt64());
  }
  writer->Finish(id);
  std::printf("%lld\n", static_cast<long long>(longest_us));
  return 0;
}
