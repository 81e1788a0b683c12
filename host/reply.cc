/*
 * Builds the two reply shapes as JSON values and turns them into text, where the success flag
 * alone decides which member is printed. The string form runs the stream form on a buffer, so both
 * give the same bytes.
 */
#include "host/reply.h"

#include <json/writer.h>

#include <memory>
#include <sstream>
#include <utility>

namespace torq {
namespace host {

Json::Value SuccessReply(Json::Value data) {
  Json::Value reply(Json::objectValue);
  reply["success"] = true;
  reply["data"] = std::move(data);
  return reply;
}

Json::Value ErrorReply(int code) {
  Json::Value reply(Json::objectValue);
  reply["success"] = false;
  reply["error"]["code"] = code;
  return reply;
}

bool IsSuccessReply(const Json::Value& reply) {
  return reply.isObject() && reply["success"].isBool() && reply["success"].asBool();
}

std::string WriteReply(const Json::Value& reply) {
  std::ostringstream text;
  WriteReply(reply, text);
  return text.str();
}

// JsonCpp writes members in key order; the reply keeps "success" first.
void WriteReply(const Json::Value& reply, std::ostream& out) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  const std::unique_ptr<Json::StreamWriter> writer(builder.newStreamWriter());
  const bool success = IsSuccessReply(reply);
  // A reply object whose "success" is missing or not a bool takes the error branch. Only the
  // chosen member is printed, so extra members of the reply are dropped.
  out << (success ? "{\"success\":true,\"data\":" : "{\"success\":false,\"error\":");
  writer->write(success ? reply["data"] : reply["error"], &out);
  out << '}';
}

}  // namespace host
}  // namespace torq
