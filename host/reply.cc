#include "host/reply.h"

#include <json/writer.h>

#include <utility>

namespace TORQ {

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

namespace {

std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

}  // namespace

// JsonCpp writes members in key order; the reply keeps "success" first.
std::string WriteReply(const Json::Value& reply) {
  if (IsSuccessReply(reply)) return "{\"success\":true,\"data\":" + Compact(reply["data"]) + "}";
  return "{\"success\":false,\"error\":" + Compact(reply["error"]) + "}";
}

}  // namespace TORQ
