#include "service/json_answer.h"

namespace vorlane {

std::string jsonBody(const json::Value& v) {
  std::string out;
  json::encodeTo(out, v);
  out.push_back('\n');
  return out;
}

void writeJSON(http::ResponseWriter& w, int status, const json::Value& v) {
  w.header().set("Content-Type", "application/json");
  w.writeHeader(status);
  w.write(jsonBody(v));
}

void writeJSONBody(http::ResponseWriter& w, std::shared_ptr<const std::string> body) {
  w.header().set("Content-Type", "application/json");
  std::string_view bytes = *body;
  w.writeShared(bytes, std::move(body));
}

void writeErr(http::ResponseWriter& w, int status, std::string_view msg) {
  json::Value v = json::Value::object();
  v.set("error", std::string(msg));
  writeJSON(w, status, v);
}

json::Value nullStrPtr(const std::optional<std::string>& s) { return json::Value::nullable(s); }

}  // namespace vorlane
