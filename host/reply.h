// The reply of the host, as printed and as sent:
//   {"success":true,"data":VALUE}   or   {"success":false,"error":{"code":N}}
#ifndef TORQ_HOST_REPLY_H_
#define TORQ_HOST_REPLY_H_

#include <json/value.h>

#include <ostream>
#include <string>

namespace torq {
namespace host {

Json::Value SuccessReply(Json::Value data);
Json::Value ErrorReply(int code);
bool IsSuccessReply(const Json::Value& reply);
// Compact JSON on one line, "success" first, without the line's end.
std::string WriteReply(const Json::Value& reply);
// The same text straight onto `out`, without building it in memory first.
void WriteReply(const Json::Value& reply, std::ostream& out);

}  // namespace host
}  // namespace torq

#endif  // TORQ_HOST_REPLY_H_
