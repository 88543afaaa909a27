#include "storage/postgres.h"

#include <endian.h>
#include <fmt/format.h>

#include <cstring>

namespace vorlane::pg {
namespace {

// libpq's messages end in a line feed and may span lines; one line reads better in a log.
std::string oneLine(const char* m) {
  std::string s = m == nullptr ? "" : m;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  for (char& c : s) {
    if (c == '\n') c = ' ';
  }
  return s;
}

bool serverUnavailable(std::string_view state) {
  return state.starts_with("08") || state.starts_with("53") || state.starts_with("57") ||
         state.starts_with("58");
}

}  // namespace

Error pgError(PGconn* conn, const PGresult* res) {
  const char* state = res == nullptr ? nullptr : PQresultErrorField(res, PG_DIAG_SQLSTATE);
  const char* primary = res == nullptr ? nullptr : PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  if (state == nullptr || primary == nullptr) {
    // No answer of the server's: the connection failed.
    return Error::unavailable(oneLine(PQerrorMessage(conn)));
  }
  std::string text = fmt::format("{} (SQLSTATE {})", oneLine(primary), state);
  if (serverUnavailable(state) || PQstatus(conn) != CONNECTION_OK) {
    return Error::unavailable(std::move(text));
  }
  return Error::database(std::move(text));
}

Params& Params::add(std::string_view v) {
  // libpq reads a null pointer as NULL; an empty value must point somewhere.
  values_.push_back(v.data() == nullptr ? "" : v.data());
  lengths_.push_back(static_cast<int>(v.size()));
  formats_.push_back(1);
  return *this;
}

Params& Params::add(int64_t v) {
  auto& buf = ints_.emplace_back();
  const uint64_t be = htobe64(static_cast<uint64_t>(v));
  std::memcpy(buf.data(), &be, sizeof be);
  values_.push_back(buf.data());
  lengths_.push_back(8);
  formats_.push_back(1);
  return *this;
}

Params& Params::addNull() {
  values_.push_back(nullptr);
  lengths_.push_back(0);
  formats_.push_back(1);
  return *this;
}

Result& Result::operator=(Result&& o) noexcept {
  if (this != &o) {
    PQclear(r_);
    r_ = o.r_;
    o.r_ = nullptr;
  }
  return *this;
}

int64_t Result::affected() const {
  const char* n = PQcmdTuples(r_);
  return n == nullptr || *n == '\0' ? 0 : std::strtoll(n, nullptr, 10);
}

std::optional<std::string> Result::optText(int row, int col) const {
  if (isNull(row, col)) return std::nullopt;
  return text(row, col);
}

int64_t Result::int64(int row, int col) const {
  if (isNull(row, col)) return 0;
  const char* p = PQgetvalue(r_, row, col);
  switch (PQgetlength(r_, row, col)) {
    case 2: {
      uint16_t v;
      std::memcpy(&v, p, 2);
      return static_cast<int16_t>(be16toh(v));
    }
    case 4: {
      uint32_t v;
      std::memcpy(&v, p, 4);
      return static_cast<int32_t>(be32toh(v));
    }
    case 8: {
      uint64_t v;
      std::memcpy(&v, p, 8);
      return static_cast<int64_t>(be64toh(v));
    }
    default:
      return 0;
  }
}

std::optional<int64_t> Result::optInt64(int row, int col) const {
  if (isNull(row, col)) return std::nullopt;
  return int64(row, col);
}

std::expected<std::unique_ptr<Connection>, Error> Connection::open(const std::string& url) {
  PGconn* c = PQconnectdb(url.c_str());
  if (c == nullptr) return std::unexpected(Error::unavailable("out of memory"));
  if (PQstatus(c) != CONNECTION_OK) {
    Error e = Error::unavailable(oneLine(PQerrorMessage(c)));
    PQfinish(c);
    return std::unexpected(std::move(e));
  }
  // Server notices (a table that already exists) are not for the service's log.
  PQsetNoticeProcessor(
      c, [](void*, const char*) {}, nullptr);
  return std::unique_ptr<Connection>(new Connection(c));
}

std::expected<Result, Error> Connection::check(PGresult* r) {
  Result res(r);
  const ExecStatusType st = PQresultStatus(r);
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return res;
  return std::unexpected(pgError(conn_, r));
}

std::string numberedPlaceholders(std::string_view sql) {
  std::string out;
  out.reserve(sql.size() + 16);
  int n = 0;
  bool quoted = false;
  for (char c : sql) {
    if (c == '\'') quoted = !quoted;
    if (c == '?' && !quoted) {
      out += fmt::format("${}", ++n);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::expected<Result, Error> Connection::run(const char* sql, const Params& params) {
  auto it = prepared_.find(sql);
  if (it == prepared_.end()) {
    std::string name = fmt::format("s{}", prepared_.size());
    const std::string text = numberedPlaceholders(sql);
    auto made = check(PQprepare(conn_, name.c_str(), text.c_str(), params.count(), nullptr));
    if (!made) return std::unexpected(made.error());
    it = prepared_.emplace(sql, std::move(name)).first;
  }
  return check(PQexecPrepared(conn_, it->second.c_str(), params.count(), params.values(),
                              params.lengths(), params.formats(), 1));
}

std::expected<void, Error> Connection::exec(const char* sql) {
  auto r = check(PQexec(conn_, sql));
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<Result, Error> Connection::runOnce(const std::string& sql, const Params& params) {
  return check(PQexecParams(conn_, sql.c_str(), params.count(), nullptr, params.values(),
                            params.lengths(), params.formats(), 1));
}

std::string redactedUrl(std::string_view url) {
  std::string out(url);
  // The user part: scheme://user:password@host
  if (size_t scheme = out.find("://"); scheme != std::string::npos) {
    const size_t from = scheme + 3;
    const size_t end = out.find_first_of("/?", from);
    const size_t at = out.rfind('@', end == std::string::npos ? out.size() : end);
    if (at != std::string::npos && at >= from) {
      const size_t colon = out.find(':', from);
      if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "***");
    }
  }
  // A parameter: ...?password=secret&...
  for (size_t p = out.find("password="); p != std::string::npos; p = out.find("password=", p + 1)) {
    if (p > 0 && out[p - 1] != '?' && out[p - 1] != '&' && out[p - 1] != ' ') continue;
    const size_t v = p + 9;
    const size_t e = out.find_first_of("& ", v);
    out.replace(v, (e == std::string::npos ? out.size() : e) - v, "***");
  }
  return out;
}

}  // namespace vorlane::pg
