#include "api/json_answer.h"

namespace vorlane {

void writeJSON(http::ResponseWriter& w, int status, const json::Value& v) {
  w.header().set("Content-Type", "application/json");
  w.writeHeader(status);
  std::string out;
  json::encodeTo(out, v);
  out.push_back('\n');
  w.write(std::move(out));
}

void writeErr(http::ResponseWriter& w, int status, std::string_view msg) {
  json::Value v = json::Value::object();
  v.set("error", std::string(msg));
  writeJSON(w, status, v);
}

json::Value nullStrPtr(const std::optional<std::string>& s) { return json::Value::nullable(s); }

}  // namespace vorlane
