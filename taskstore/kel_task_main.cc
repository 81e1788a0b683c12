// kel-task: creates, updates and shows the tasks of one user's task store.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/options.h"
#include "common/printable.h"
#include "common/user_db.h"
#include "common/version.h"
#include "identity/run_as_user.h"
#include "taskstore/json_text.h"
#include "taskstore/store.h"
#include "taskstore/store_fs.h"
#include "taskstore/task_writer.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr char kDefaultPrefix[] = "Brackenmoor_";

constexpr char kUsage[] =
    "Usage: kel-task [--user NAME] COMMAND [ARGUMENTS]\n"
    "\n"
    "Creates, updates and shows the background tasks of one user's task store,\n"
    "<root>/<user>/tasks.db. <root> is $KEL_TASK_ROOT when set, else\n"
    "/var/lib/kel/tasks for root and ~/.local/state/kel/tasks for other users.\n"
    "\n"
    "Commands:\n"
    "  create [--prefix P] [--data JSON]  create a running task and print its id\n"
    "                                     (prefix \"Brackenmoor_\" by default)\n"
    "  set ID NAME JSON                   set property NAME of task ID to a JSON value\n"
    "  progress ID PERCENT                set the \"progress\" property (0 to 100)\n"
    "  finish ID                          mark task ID as finished\n"
    "  show ID                            print task ID as JSON\n"
    "  list [--json]                      list every task as a table, or a JSON array\n"
    "  remove ID                          remove task ID and its properties\n"
    "\n"
    "Options:\n"
    "  --user NAME  act for user NAME instead of the invoking user (root only)\n"
    "  --help       print this help\n"
    "  --version    print the version\n"
    "\n"
    "Exit status: 0 done, 1 failed (unknown task or user, not permitted, store\n"
    "error), 2 usage error (bad command line, JSON or number).\n";

// How a command ended: its exit code and, on failure, the line for stderr.
struct Outcome {
  // Zero by default, so a command returns `{}` for success.
  int code = 0;
  std::string message;
};

Outcome Usage(const std::string& message) { return {kExitUsage, message}; }
Outcome Failure(const std::string& message) { return {kExitFailure, message}; }
// An argument that the store layer rejects exits with 2, just like one rejected here while reading
// the command line.
Outcome FromStatus(const torq::Status& s) {
  return {s.code() == torq::Status::Code::kInvalidArgument ? kExitUsage : kExitFailure, s.ToString()};
}

// Run checks the number of `args` against the command table before a command starts, so commands
// index them without checks of their own.
struct Context {
  KEL::StoreUser user;
  std::vector<std::string> args;  // after the command name
};

bool ParseJsonArgument(const std::string& text, Json::Value* value, Outcome* outcome) {
  KEL::JsonParser parser;
  if (parser.Parse(text, value)) return true;
  *outcome = Usage("not valid JSON: " + torq::PrintableText(text));
  return false;
}

bool ParsePercent(const std::string& text, double* percent) {
  // strtod would read nothing from an empty text and leave `end` at its closing NUL, which would
  // pass below as 0.
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  *percent = std::strtod(text.c_str(), &end);
  // The whole text must be used up: "50%" stops at the '%' and is refused. The finite check and
  // the range turn away "nan", "inf" and 100.5.
  return errno == 0 && *end == '\0' && std::isfinite(*percent) && *percent >= 0 && *percent <= 100;
}

// Commands on an existing task never create a store for it.
bool OpenWriter(const Context& ctx, bool create_store, std::unique_ptr<KEL::TaskWriter>* writer, Outcome* outcome) {
  // Looks for the store file first, since TaskWriter::Open below also serves `create`. Only "not
  // found" ends here; any other fault in locating the file is left for Open to meet and report.
  // The message names args[0], so a command that passes false must have the task's identifier as
  // its first argument.
  if (!create_store) {
    std::string path;
    torq::Status found = KEL::LocateStoreFile(ctx.user, &path);
    if (found.code() == torq::Status::Code::kNotFound) {
      *outcome = Failure("no task \"" + torq::PrintableText(ctx.args[0]) + "\" (user \"" + ctx.user.name + "\" has no tasks)");
      return false;
    }
  }
  torq::Status s = KEL::TaskWriter::Open(ctx.user.name, writer);
  if (!s.ok()) *outcome = FromStatus(s);
  return s.ok();
}

// After a write, "not found" means that the store exists but the task does not, so the message
// names the task; other errors keep the store's own text.
Outcome Report(const torq::Status& s, const std::string& task_id) {
  if (s.code() == torq::Status::Code::kNotFound) return Failure("no task \"" + torq::PrintableText(task_id) + "\"");
  if (!s.ok()) return FromStatus(s);
  return {};
}

// Missing store: no tasks (null store, OK). Any other fault is reported.
bool OpenReader(const Context& ctx, std::shared_ptr<KEL::Store>* store, Outcome* outcome) {
  torq::Status s = KEL::Store::Open(ctx.user.name, store);
  if (s.ok() || s.code() == torq::Status::Code::kNotFound) return true;
  *outcome = FromStatus(s);
  return false;
}

Json::Value TaskJson(KEL::Store* store, const std::string& id, const KEL::TaskRow& row) {
  Json::Value task(Json::objectValue);
  task["id"] = id;
  // Stored as a 64-bit number, so the full creation time is shown, unlike Task::getCreateTime,
  // which keeps the low 32 bits.
  task["created"] = static_cast<Json::Int64>(row.created);
  task["finished"] = row.finished;
  task["properties"] = store->ReadProperties(id);
  return task;
}

// The options of `create`, each by its whole name, its value in the word
// after it.
Outcome ReadCreateOptions(const std::vector<std::string>& args, std::string* prefix, Json::Value* data,
                          bool* has_data) {
  // Optionals tell an option that was not given from an empty one: `--prefix ""` replaces the
  // default prefix with nothing.
  std::optional<std::string> prefix_option, data_option;
  bool help = false;
  const torq::OptionTable table{{{"--prefix", torq::Once(&prefix_option)}, {"--data", torq::Once(&data_option)}},
                                {},
                                {}};
  const torq::Status s = torq::ReadOptions(args, table, torq::Operands::kNone, nullptr, &help);
  if (!s.ok()) return Usage("create: " + s.message());
  if (prefix_option) *prefix = *prefix_option;
  Outcome outcome;
  // The JSON is parsed before Create opens the writer, so a bad `--data` leaves no store or task
  // behind.
  if (data_option && !ParseJsonArgument(*data_option, data, &outcome)) return outcome;
  *has_data = data_option.has_value();
  return {};
}

Outcome Create(const Context& ctx) {
  std::string prefix = kDefaultPrefix;
  Json::Value data;
  bool has_data = false;
  Outcome outcome = ReadCreateOptions(ctx.args, &prefix, &data, &has_data);
  if (outcome.code != 0) return outcome;
  std::unique_ptr<KEL::TaskWriter> writer;
  if (!OpenWriter(ctx, true, &writer, &outcome)) return outcome;
  std::string id;
  // `has_data` decides, not whether `data` is null, because `--data null` is a given value and
  // must be stored as one.
  torq::Status s = has_data ? writer->CreateTask(prefix, data, &id) : writer->CreateTask(prefix, &id);
  if (!s.ok()) return FromStatus(s);
  // Printed only once the task exists, so a script that reads the output never gets the identifier
  // of a failed creation.
  std::cout << id << "\n";
  return {};
}

Outcome Set(const Context& ctx) {
  Json::Value value;
  Outcome outcome;
  // Name and JSON are checked before the store is opened, so a bad argument is a usage error (2)
  // even for a user who has no tasks.
  if (ctx.args[1].empty()) return Usage("set: the property name is empty");
  if (!ParseJsonArgument(ctx.args[2], &value, &outcome)) return outcome;
  std::unique_ptr<KEL::TaskWriter> writer;
  if (!OpenWriter(ctx, false, &writer, &outcome)) return outcome;
  return Report(writer->SetProperty(ctx.args[0], ctx.args[1], value), ctx.args[0]);
}

Outcome Progress(const Context& ctx) {
  double percent = 0;
  // The number is checked here because `progress` promises 0 to 100; `set` can store any JSON
  // value under the same name.
  if (!ParsePercent(ctx.args[1], &percent)) {
    return Usage("progress: not a number from 0 to 100: " + torq::PrintableText(ctx.args[1]));
  }
  std::unique_ptr<KEL::TaskWriter> writer;
  Outcome outcome;
  if (!OpenWriter(ctx, false, &writer, &outcome)) return outcome;
  return Report(writer->SetProgress(ctx.args[0], percent), ctx.args[0]);
}

Outcome Finish(const Context& ctx) {
  std::unique_ptr<KEL::TaskWriter> writer;
  Outcome outcome;
  if (!OpenWriter(ctx, false, &writer, &outcome)) return outcome;
  return Report(writer->Finish(ctx.args[0]), ctx.args[0]);
}

Outcome Remove(const Context& ctx) {
  std::unique_ptr<KEL::TaskWriter> writer;
  Outcome outcome;
  if (!OpenWriter(ctx, false, &writer, &outcome)) return outcome;
  return Report(writer->Remove(ctx.args[0]), ctx.args[0]);
}

Outcome Show(const Context& ctx) {
  std::shared_ptr<KEL::Store> store;
  Outcome outcome;
  if (!OpenReader(ctx, &store, &outcome)) return outcome;
  KEL::TaskRow row;
  // A user without a store and a store without the task give the same answer, and the null test
  // must come first.
  if (!store || !store->FindTask(ctx.args[0].c_str(), &row)) {
    return Failure("no task \"" + torq::PrintableText(ctx.args[0]) + "\"");
  }
  std::cout << KEL::ToJsonText(TaskJson(store.get(), ctx.args[0], row)) << "\n";
  return {};
}

// Falls back to the plain number of seconds when the time cannot be broken down or its text does
// not fit. A four-digit year needs 19 characters and the closing NUL, well within the 32 bytes.
std::string LocalTime(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm local;
  char text[32];
  if (localtime_r(&t, &local) == nullptr || std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local) == 0) {
    return std::to_string(seconds);
  }
  return text;
}

std::string DataText(const Json::Value& data, const char* key) {
  // The order matters: isMember may only be asked of an object or null, and `data` can be any JSON
  // value the producer stored.
  if (!data.isObject() || !data.isMember(key)) return "-";
  const Json::Value& value = data[key];
  // A string is shown without its quotes, anything else as JSON text: a path of ["/a","/b"]
  // appears as that array.
  return torq::PrintableText(value.isString() ? value.asString() : KEL::ToJsonText(value));
}

std::string ProgressText(const Json::Value& progress) {
  if (!progress.isNumeric()) return "-";
  char text[32];
  // 42 becomes "42.0%". Since `set` can store a number of any size, snprintf's limit matters: it
  // cuts the text to the 31 characters that fit.
  std::snprintf(text, sizeof(text), "%.1f%%", progress.asDouble());
  return text;
}

// Needs at least one row, and no row longer than the first, which sets the number of columns. List
// meets both with its header row.
void PrintTable(const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> widths(rows[0].size(), 0);
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // Pads to the column's width plus two: "ID" in a column of width 5 gets 5 blanks. The last
      // column is not padded, so lines do not end in blanks.
      if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
    }
    std::cout << line << "\n";
  }
}

Outcome List(const Context& ctx) {
  bool as_json = !ctx.args.empty();
  if (as_json && (ctx.args.size() > 1 || ctx.args[0] != "--json")) {
    return Usage("list: unknown argument " + torq::PrintableText(ctx.args[0]));
  }
  std::shared_ptr<KEL::Store> store;
  Outcome outcome;
  if (!OpenReader(ctx, &store, &outcome)) return outcome;
  Json::Value tasks(Json::arrayValue);
  if (store) {
    for (const Json::Value& id : store->ListIds(nullptr)) {
      KEL::TaskRow row;
      // A task that another process removes between the listing and this lookup is left out
      // instead of failing the whole command.
      if (store->FindTask(id.asCString(), &row)) tasks.append(TaskJson(store.get(), id.asString(), row));
    }
  }
  if (as_json) {
    std::cout << KEL::ToJsonText(tasks) << "\n";
    return {};
  }
  std::vector<std::vector<std::string>> rows = {{"ID", "CREATED", "STATE", "PROGRESS", "API", "PATH"}};
  for (const Json::Value& task : tasks) {
    // `task` is const, so a missing "data" or "progress" reads as null without being added, and
    // shows as "-" in the table.
    const Json::Value& data = task["properties"]["data"];
    rows.push_back({torq::PrintableText(task["id"].asString()), LocalTime(task["created"].asInt64()),
                    task["finished"].asBool() ? "finished" : "running", ProgressText(task["properties"]["progress"]),
                    DataText(data, "api"), DataText(data, "path")});
  }
  PrintTable(rows);
  return {};
}

// Both bounds are inclusive and count words, not options: `create` takes up to 4, two options with
// a value each.
struct Command {
  size_t min_args;
  size_t max_args;
  Outcome (*run)(const Context&);
  // Tells RunForUser to prepare the user's directory before it gives up root; set for `create`
  // alone.
  bool creates_store = false;
};

const std::map<std::string, Command>& Commands() {
  static const std::map<std::string, Command> kCommands = {
      {"create", {0, 4, Create, true}}, {"set", {3, 3, Set}},   {"progress", {2, 2, Progress}},
      {"finish", {1, 1, Finish}},       {"show", {1, 1, Show}}, {"list", {0, 1, List}},
      {"remove", {1, 1, Remove}},
  };
  return kCommands;
}

// An outcome across the pipe from the switched child, and back.
torq::Status ToStatus(const Outcome& outcome) {
  if (outcome.code == 0) return torq::Status::OK();
  if (outcome.code == kExitUsage) return torq::Status::InvalidArgument(outcome.message);
  return torq::Status::IOError(outcome.message);
}

Outcome FromChild(const torq::Status& s) {
  if (s.ok()) return {};
  // Takes the bare message where FromStatus takes ToString(), since the child has already worded
  // it in full. A failure of RunAsUser itself arrives here too.
  return {s.code() == torq::Status::Code::kInvalidArgument ? kExitUsage : kExitFailure, s.message()};
}

// Root acts for another user only in a process that has become that user
// before it resolves any path of that user's; the kernel then keeps it out
// of every other user's files, whatever links the user plants.
Outcome RunForUser(const Context& ctx, const Command& command) {
  // No switch is needed when the process is not root, as ResolveUser then allows only the invoking
  // user, or when root acts on its own store.
  if (geteuid() != 0 || ctx.user.uid == 0) return command.run(ctx);
  // Has to happen before RunAsUser, because the command itself runs with no more than the user's
  // rights.
  if (command.creates_store) {
    torq::Status s = KEL::MakeUserDirInRootsRoot(ctx.user);
    if (!s.ok()) return FromStatus(s);
  }
  // The command writes its normal output from the child; only its code and message come back,
  // packed into a Status.
  return FromChild(torq::RunAsUser(ctx.user.name, [&] { return ToStatus(command.run(ctx)); }));
}

// Resolves whose store the command acts on; only root may name another user.
Outcome ResolveUser(bool named, const std::string& named_user, KEL::StoreUser* user) {
  std::string self;
  if (!torq::InvokingUserName(&self).ok()) return Failure("cannot find the invoking user in the password database");
  // Naming oneself with `--user` is allowed to anyone, so scripts can pass the option whoever runs
  // them.
  if (named && named_user != self && geteuid() != 0) return Failure("only root may act for another user (--user)");
  torq::Status s = KEL::LookupStoreUser(named ? named_user : self, user);
  if (!s.ok()) return Failure(s.ToString());
  return {};
}

// The options before the command; the command's word and those after it
// go to *rest.
Outcome ReadGlobalOptions(const std::vector<std::string>& args, std::optional<std::string>* named_user,
                          bool* help, std::vector<std::string>* rest) {
  const torq::OptionTable table{{{"--user", torq::Once(named_user)}}, {}, {}};
  // Stops at the first word that is not an option, so `--prefix` after `create` is left for that
  // command to read.
  const torq::Status s = torq::ReadOptions(args, table, torq::Operands::kStopAtFirst, rest, help);
  if (!s.ok()) return Usage(s.message());
  return {};
}

Outcome Run(int argc, char** argv, bool* help) {
  std::optional<std::string> named_user;
  std::vector<std::string> rest;
  Outcome options = ReadGlobalOptions(std::vector<std::string>(argv + 1, argv + argc), &named_user, help, &rest);
  if (options.code != 0 || *help) return options;
  if (rest.empty()) return Usage("no command given");
  auto command = Commands().find(rest[0]);
  if (command == Commands().end()) return Usage("unknown command '" + torq::PrintableText(rest[0]) + "'");
  Context ctx;
  ctx.args.assign(rest.begin() + 1, rest.end());
  // Comes before the count check, so `set --help` prints the help and not an error about missing
  // arguments. The word counts wherever it stands, even as the value of another option.
  for (const std::string& arg : ctx.args) {
    if (arg == "--help") {
      *help = true;
      return {};
    }
  }
  if (ctx.args.size() < command->second.min_args || ctx.args.size() > command->second.max_args) {
    return Usage(command->first + ": wrong number of arguments");
  }
  // Left until the command line has proved sound, so a mistyped command is reported without a
  // lookup in the password database.
  Outcome outcome = ResolveUser(named_user.has_value(), named_user.value_or(""), &ctx.user);
  if (outcome.code != 0) return outcome;
  return RunForUser(ctx, command->second);
}

}  // namespace

int main(int argc, char** argv) {
  // Recognised only as the sole argument; beside other words it goes through the ordinary option
  // reading.
  if (argc == 2 && std::string(argv[1]) == "--version") {
    std::cout << "kel-task " << torq::kVersion << "\n";
    return 0;
  }
  bool help = false;
  Outcome outcome = Run(argc, argv, &help);
  // Tested before the outcome, so a request for help prints to stdout and exits with 0.
  if (help) {
    std::cout << kUsage;
    return 0;
  }
  if (outcome.code == kExitUsage) {
    std::cerr << torq::UsageLine("kel-task", outcome.message) << "\n";
  } else if (outcome.code != 0) {
    std::cerr << "kel-task: " << outcome.message << "\n";
  }
  return outcome.code;
}
