// The host's parameter and form parsing: ParseParamValue, ParseParamArg,
// ParseVersion and ReadApiForm, and the request document that carries a
// form's call to the run-request child. Nothing throws; strict JSON texts
// come back as their values, anything else as the text itself; a form
// becomes exactly the call it names, and that call reaches the child whole.
#include <fuzzer/FuzzedDataProvider.h>
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "fuzz/json_gen.h"
#include "host/call_args.h"
#include "host/param_value.h"
#include "serve/serve_child.h"
#include "serve/request_rules.h"

namespace {

using torq_fuzz::SameJson;

void Require(bool held, const std::string& what) {
  if (!held) torq_fuzz::Fail("fuzz_host_params", what);
}

const char* const kWords[] = {"api", "version", "method", "offset", "limit", "taskid", "api_filter",
                              "sort_by", "true", "null", "-1", "0", "1e3", "\"x\"", "[1,2]",
                              "{\"a\":1}", "TORQ.Brackenmoor.BackgroundTask", "list", "clear_finished"};

// A text as a JSON string literal, for messages.
std::string Quoted(const std::string& text) {
  Json::StreamWriterBuilder builder;
  return Json::writeString(builder, Json::Value(text));
}

bool IsFinite(const Json::Value& v) {
  if (v.type() == Json::realValue) return std::isfinite(v.asDouble());
  for (const Json::Value& item : v) {
    if (!IsFinite(item)) return false;
  }
  return true;
}

// Strict JSON as a writer makes it: bytes kept as they are, control
// characters escaped.
std::string WriteJson(const Json::Value& value, bool indented) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = indented ? "\t" : "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

Json::Value ParseValue(const std::string& text) {
  try {
    return torq::host::ParseParamValue(text);
  } catch (...) {
    torq_fuzz::Fail("fuzz_host_params", "ParseParamValue threw");
  }
}

// A value that came back parsed must be what JsonCpp's strict reader makes
// of the text too.
void CheckParsedOrText(const std::string& text, const Json::Value& value) {
  if (value.isString() && value.asString() == text) return;
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  builder["strictRoot"] = false;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value strict;
  std::string errors;
  Require(reader->parse(text.data(), text.data() + text.size(), &strict, &errors) && SameJson(strict, value),
          "a text was read as JSON that the strict reader reads otherwise");
}

// Well-formed UTF-8 (RFC 3629), decoded the plain way.
bool IsUtf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    const size_t length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
    if (length == 0 || i + length > text.size()) return false;
    uint32_t code = length == 1 ? lead : lead & (0x7f >> length);
    for (size_t k = 1; k < length; ++k) {
      const unsigned char c = static_cast<unsigned char>(text[i + k]);
      if ((c >> 6) != 2) return false;
      code = (code << 6) | (c & 0x3f);
    }
    static const uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kLeast[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return false;
    i += length;
  }
  return true;
}

// Any value with finite numbers, written as strict JSON (blank-padded at
// times), reads back as itself; a text that is not UTF-8 is no JSON and
// stays the text.
void CheckRoundTrip(torq_fuzz::JsonGen* gen, FuzzedDataProvider* input) {
  const Json::Value value = gen->Any();
  if (!IsFinite(value)) return;
  std::string text = WriteJson(value, input->ConsumeBool());
  if (input->ConsumeBool()) text = " \n" + text + "\r\t ";
  if (!IsUtf8(text)) {
    Require(ParseValue(text) == Json::Value(text), "a text that is not UTF-8 read as JSON: " + Quoted(text));
    return;
  }
  Require(SameJson(ParseValue(text), value), "strict JSON did not read back as its value: " + Quoted(text));
}

// Texts that strict JSON forbids stay strings.
void CheckNotStrict(torq_fuzz::JsonGen* gen, FuzzedDataProvider* input) {
  std::string text;
  switch (input->ConsumeIntegralInRange(0, 4)) {
    case 0: {
      Json::Value value = gen->Any();
      if (!IsFinite(value)) return;
      text = WriteJson(value, false) + (input->ConsumeBool() ? " x" : ",");
      break;
    }
    case 1: text = "/*c*/" + WriteJson(Json::Value(input->ConsumeIntegral<int>()), false); break;
    case 2: text = "{\"" + gen->Word() + "\":1,\"" + gen->Word() + "\":2}"; break;
    case 3: text = "\"a" + std::string(1, static_cast<char>(input->ConsumeIntegralInRange(0, 31))) + "b\""; break;
    default: {
      const size_t depth = input->ConsumeIntegralInRange<size_t>(1, 300);
      text = std::string(depth, '[') + std::string(depth, ']');
      const Json::Value value = ParseValue(text);
      Require(value.isArray() == (depth <= 256), "nesting of " + std::to_string(depth) + " levels");
      return;
    }
  }
  const Json::Value value = ParseValue(text);
  if (text.rfind("{\"", 0) == 0 && value.isObject()) {
    Require(value.size() == 2, "duplicate keys read as JSON: " + Quoted(text));
    return;
  }
  Require(value.isString() && value.asString() == text, "not strict JSON, yet read as JSON: " + Quoted(text));
}

void CheckParamArg(const std::string& arg) {
  std::string key;
  Json::Value value;
  torq::Status status;
  try {
    status = torq::host::ParseParamArg(arg, &key, &value);
  } catch (...) {
    torq_fuzz::Fail("fuzz_host_params", "ParseParamArg threw");
  }
  const size_t eq = arg.find('=');
  Require(status.ok() == (eq != std::string::npos && eq > 0), "ParseParamArg judged KEY=VALUE wrongly: " + Quoted(arg));
  if (!status.ok()) return;
  Require(key == arg.substr(0, eq), "ParseParamArg key");
  Require(SameJson(value, ParseValue(arg.substr(eq + 1))), "ParseParamArg value");
}

// A decimal int: '-' and up to ten digits, nothing else, in range. Longer
// digit runs (leading zeros) may be refused.
std::optional<bool> IsVersionText(const std::string& text) {
  const size_t from = !text.empty() && text[0] == '-' ? 1 : 0;
  if (text.size() == from) return false;
  for (size_t i = from; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  if (text.size() - from > 10) return std::nullopt;
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  return value >= INT_MIN && value <= INT_MAX;
}

void CheckVersion(torq_fuzz::JsonGen* gen, FuzzedDataProvider* input) {
  const int number = input->ConsumeIntegral<int>();
  int parsed = 0;
  Require(torq::host::ParseVersion(std::to_string(number), &parsed) && parsed == number, "a plain int refused");
  const std::string text = input->ConsumeBool() ? gen->Text() : input->ConsumeRandomLengthString(14);
  const bool ok = torq::host::ParseVersion(text, &parsed);
  const std::optional<bool> want = IsVersionText(text);
  Require(!want || ok == *want, "version " + Quoted(text) + " judged wrongly");
  Require(!ok || parsed == std::strtoll(text.c_str(), nullptr, 10), "version " + Quoted(text) + " read wrongly");
}

torq::host::FormFields DrawForm(torq_fuzz::JsonGen* gen, FuzzedDataProvider* input) {
  torq::host::FormFields fields;
  const size_t count = input->ConsumeIntegralInRange<size_t>(0, 8);
  for (size_t i = 0; i < count; ++i) {
    std::string name = gen->Word();
    if (input->ConsumeIntegralInRange(0, 3) == 0) name = gen->Text();
    std::string value = gen->Text();
    if (name == "version" && input->ConsumeBool()) value = std::to_string(input->ConsumeIntegralInRange(-2, 4));
    if (input->ConsumeIntegralInRange(0, 3) == 0) {
      const Json::Value json = gen->Any();
      if (IsFinite(json)) value = WriteJson(json, false);
    }
    fields.emplace_back(name, value);
  }
  return fields;
}

// Whether the form names one call: every name once; "api", "method" and
// "version" given (empty names too: the lookup answers them), the version
// an int.
std::optional<bool> IsCall(const torq::host::FormFields& fields) {
  std::set<std::string> names;
  std::optional<std::string> api, method, version;
  for (const auto& [name, value] : fields) {
    if (!names.insert(name).second) return false;
    if (name == "api") api = value;
    if (name == "method") method = value;
    if (name == "version") version = value;
  }
  if (!api || !method || !version) return false;
  return IsVersionText(*version);
}

void CheckCallFields(const torq::host::FormFields& fields, const torq::host::ChildRequest& request) {
  Json::ArrayIndex params = 0;
  for (const auto& [name, value] : fields) {
    if (name == "api") {
      Require(request.api == value, "api");
    } else if (name == "method") {
      Require(request.method == value, "method");
    } else if (name == "version") {
      Require(request.version == std::strtoll(value.c_str(), nullptr, 10), "version");
    } else {
      Require(SameJson(request.params[name], ParseValue(value)), "parameter '" + name + "'");
      ++params;
    }
  }
  Require(request.params.isObject() && request.params.size() == params, "parameters that no field named");
}

// The child reads the very call that the form made.
void CheckChildDocument(torq::host::ChildRequest request, const std::string& user) {
  request.user = user;
  torq::host::ChildRequest decoded;
  const std::string text = torq::host::EncodeChildRequest(request);
  Require(torq::host::DecodeChildRequest(text, &decoded).ok(), "the child refuses the request document: " + Quoted(text));
  Require(decoded.api == request.api && decoded.method == request.method && decoded.version == request.version &&
              decoded.user == request.user && SameJson(decoded.params, request.params),
          "the child reads another call than the form made: " + Quoted(text));
}

void CheckForm(const torq::host::FormFields& fields, const std::string& user) {
  torq::host::ChildRequest request;
  torq::Status status;
  try {
    status = torq::host::ReadApiForm(fields, &request);
  } catch (...) {
    torq_fuzz::Fail("fuzz_host_params", "ReadApiForm threw");
  }
  const std::optional<bool> want = IsCall(fields);
  Require(!want || status.ok() == *want, "ReadApiForm judged a form wrongly");
  if (!status.ok()) return;
  CheckCallFields(fields, request);
  CheckChildDocument(request, user);
}

// The whole input as a form body, decoded as the server decodes one; a
// body with a broken escape is refused whole.
std::optional<torq::host::FormFields> FormOfBody(const std::string& body) {
  torq::host::FormFields fields;
  if (!torq::host::DecodeUrlEncodedForm(body, &fields)) return std::nullopt;
  return fields;
}

}  // namespace

// The whole input is read as a parameter text, as KEY=VALUE and as a form
// body; then the same bytes draw one more check.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  CheckParsedOrText(text, ParseValue(text));
  CheckParamArg(text);
  const std::optional<torq::host::FormFields> form = FormOfBody(text);
  if (form.has_value()) CheckForm(*form, "fuzz");

  FuzzedDataProvider input(data, size);
  torq_fuzz::JsonGen gen(&input, std::vector<std::string>(std::begin(kWords), std::end(kWords)));
  switch (input.ConsumeIntegralInRange(0, 4)) {
    case 0: CheckRoundTrip(&gen, &input); break;
    case 1: CheckNotStrict(&gen, &input); break;
    case 2: CheckParamArg(gen.Text() + "=" + gen.Text()); break;
    case 3: CheckVersion(&gen, &input); break;
    default: {
      const torq::host::FormFields fields = DrawForm(&gen, &input);
      CheckForm(fields, gen.Text());
      break;
    }
  }
  return 0;
}
