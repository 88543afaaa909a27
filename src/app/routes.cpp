#include "app/routes.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "app/access_log.h"
#include "app/cli.h"
#include "base/log.h"
#include "http/body_plan.h"
#include "http/compression.h"
#include "http/middleware.h"
#include "http/reply.h"
#include "service/json_answer.h"
#include "service/takedown_list.h"
#include "service/upload_limits.h"
#include "web/error_page.h"

namespace vorlane {

apiServer::apiServer(Services services, const WebUI& ui, MarkupCache& markup, Config c)
    : store(services.store),
      cfg(std::move(c)),
      pastes_(services),
      cans_(services),
      archives_(services),
      upload_(services, pastes_, cans_),
      guess_(services),
      reports_(services),
      health_(services.store, std::string(buildVersion()), kWriterStallBound, services.space),
      pages_(PageServices{services, ui, markup}),
      ui_(ui),
      takedowns_(services.takedowns) {}

int64_t apiServer::jsonBodyLimit() const {
  // "\u0000" spends six bytes on one byte of content; 1 MiB covers every other key.
  constexpr int64_t kSlack = 1 << 20;
  int64_t text = cfg.MaxTextBytes > 0 ? cfg.MaxTextBytes : 0;
  if (text > (INT64_MAX - kSlack) / 6) return INT64_MAX;
  return text * 6 + kSlack;
}

int64_t apiServer::canBodyLimit() const { return canUploadBodyLimit(cfg.MaxItemBytes); }

namespace {

// `h` with the headers that let scripts on any other site read its answers, whatever their
// status (an error is worth reading too). They are set before the handler runs, so the answers
// the recovery and deadline middlewares give in its place carry them as well. Only for reads:
// writes, pages and the unlock form stay same-origin.
//
// "*" is safe even for password-protected records: with a wildcard origin a browser sends no
// cookies and exposes no credentialed answer, and Access-Control-Allow-Credentials is never
// sent, so a foreign page reads only what it could fetch itself without the reader's session.
// The password of a protected record still has to be presented by the script explicitly.
http::Handler crossOriginRead(http::Handler h) {
  return [h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
    w.header().set("Access-Control-Allow-Origin", "*");
    // Beyond the headers scripts may always read: the name of a can item, the tag to revalidate
    // with, and when to retry.
    w.header().set("Access-Control-Expose-Headers", "Content-Disposition, ETag, Retry-After");
    h(w, r);
  };
}

// `h` with the headers that keep a browser from misreading or misusing what it answers, set
// before it runs: no type sniffing, no Referer sent onward (a paste's address is its secret),
// and a policy under which an HTML answer runs no script, loads nothing from elsewhere and
// cannot be framed. Template pages replace the policy with theirs, which admits their own
// scripts by hash; everything else these routes answer (error pages, redirects, the can page,
// listings, and the answers the recovery and deadline middlewares give in a handler's place)
// keeps this one. For the routes a browser shows: the page routes, static files and unknown
// paths. JSON answers are never rendered, and raw and item answers carry their sandbox.
http::Handler browserSafe(http::Handler h) {
  static const std::string kPolicy = contentSecurityPolicy("");
  return [h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
    w.header().set("X-Content-Type-Options", "nosniff");
    w.header().set("Referrer-Policy", "no-referrer");
    w.header().set("Content-Security-Policy", kPolicy);
    h(w, r);
  };
}

// How a route refuses a request: in JSON, in plain text, or as its Accept field asks.
enum class RefusalForm { kJSON, kPlain, kByAccept };

// The admission of a route that takes a body: a body in a content coding (gzip, or any but
// identity) is refused 415 before a byte of it is read and before `admit` (a rate limit) spends
// anything; handlers read bodies as sent, and would store the coded bytes as the content.
http::Handler uncodedBody(RefusalForm form, http::Handler admit = {}) {
  return [form, admit = std::move(admit)](http::ResponseWriter& w, http::Request& r) {
    if (!http::codedBody(r.headers)) {
      if (admit) admit(w, r);
      return;
    }
    constexpr std::string_view kMessage = "unsupported content encoding; send the body without one";
    w.header().set("Accept-Encoding", "identity");
    const bool json =
        form == RefusalForm::kJSON || (form == RefusalForm::kByAccept && acceptsJSON(r.headers));
    if (json) return writeErr(w, 415, kMessage);
    http::writePlainError(w, 415, kMessage);
  };
}

}  // namespace

int64_t apiServer::uploadBodyLimit() const {
  const int64_t text = cfg.MaxTextBytes > 0 ? cfg.MaxTextBytes : 0;
  return std::max(canBodyLimit(), text == INT64_MAX ? text : text + 1);
}

std::shared_ptr<http::Router> apiServer::routes() {
  using http::BodyPolicy;
  // A handler method of one of the groups, bound to that group.
  auto bind = [](auto* group, auto method) {
    return [group, method](http::ResponseWriter& w, http::Request& r) { (group->*method)(w, r); };
  };
  const BodyPolicy json{BodyPolicy::Mode::kBuffered, jsonBodyLimit(),
                        uncodedBody(RefusalForm::kJSON)};
  const BodyPolicy form{BodyPolicy::Mode::kBuffered, 10 << 20, uncodedBody(RefusalForm::kPlain)};
  // Uploads are read whole before their handler runs, so their rate limits are checked before a
  // byte of the body is read: a refused client never costs the server its upload.
  const BodyPolicy upload{
      BodyPolicy::Mode::kStream, canBodyLimit(),
      uncodedBody(RefusalForm::kJSON, bind(&cans_, &CanHandlers::admitCreateCan))};
  // Whether an upload to / is a raw body or a form shows only in its Content-Type, after the
  // route's policy is chosen; both are streamed, and a raw body is read from the stream no
  // further than the paste limit.
  const BodyPolicy terminal{
      BodyPolicy::Mode::kStream, uploadBodyLimit(),
      uncodedBody(RefusalForm::kByAccept, bind(&upload_, &TerminalUpload::admitUpload))};

  auto root = std::make_shared<http::Router>();
  // Reports carry the request's id as the access log writes it.
  root->use(http::recoverer(logLine, formatRequestId));
  root->use(http::timeout(std::chrono::seconds(30), logLine, formatRequestId));
  // Innermost, so what it adds to the answer's cost stays inside the deadline, and on the
  // worker thread like the handler.
  root->use(http::answerEncoding());

  // Reads of what an operator took down answer the notice, before any cache or row is looked at.
  auto guarded = [this](http::Handler h) -> http::Handler {
    if (takedowns_ == nullptr) return h;
    return [list = takedowns_, h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
      for (std::string_view param : {"id", "item"}) {
        std::string_view name = r.param(param);
        if (name.empty()) continue;
        if (auto t = list->find(name)) return writeErr(w, t->Legal ? 451 : 410, t->Notice);
      }
      h(w, r);
    };
  };

  auto api = std::make_shared<http::Router>();
  api->handle("POST", "/pastes", bind(&pastes_, &PasteHandlers::handleCreatePaste), json);
  // Reads that are short and never block run on the I/O thread; a read that finds it needs a
  // worker (a password, a burn, a large content) hands itself over. On a database server a read
  // waits for the network and maybe for a free connection, which would stall every connection
  // of that I/O thread: there they run on workers.
  constexpr auto kIo = http::RunOn::kIoThread;
  const auto kRead = store.isFile() ? kIo : http::RunOn::kWorker;
  api->handle("GET", "/pastes/{id}",
              guarded(crossOriginRead(bind(&pastes_, &PasteHandlers::handleGetPaste))), {}, kRead);
  api->handle("DELETE", "/pastes/{id}", bind(&pastes_, &PasteHandlers::handleDeletePaste));
  api->handle("DELETE", "/pastes/{id}/redeem",
              bind(&pastes_, &PasteHandlers::handleRedeemDeletion));
  api->handle("GET", "/public", crossOriginRead(bind(&pastes_, &PasteHandlers::handleListPublic)),
              {}, kRead);
  // Reports are small: the JSON body limit of a create is far more than they need.
  const BodyPolicy reportBody{BodyPolicy::Mode::kBuffered, 16 << 10,
                              uncodedBody(RefusalForm::kJSON)};
  api->handle("POST", "/pastes/{id}/report", bind(&reports_, &ReportHandler::handlePasteReport),
              reportBody);
  api->handle("POST", "/cans/{id}/report", bind(&reports_, &ReportHandler::handleCanReport),
              reportBody);
  api->handle("POST", "/guess-language", bind(&guess_, &GuessHandler::handleGuessLang), json);
  api->handle("GET", "/health", bind(&health_, &HealthHandler::handleHealth));
  api->handle("POST", "/pastes/can", bind(&cans_, &CanHandlers::handleCreateCan), upload);
  api->handle("GET", "/cans/{id}",
              guarded(crossOriginRead(bind(&cans_, &CanHandlers::handleGetCan))));
  api->handle("DELETE", "/cans/{id}", bind(&cans_, &CanHandlers::handleDeleteCan));
  api->handle("DELETE", "/cans/{id}/redeem", bind(&cans_, &CanHandlers::handleRedeemCanDeletion));
  api->handle("GET", "/cans/{id}/items/{item}",
              guarded(crossOriginRead(bind(&cans_, &CanHandlers::handleCanItem))));
  api->handle("GET", "/cans/{id}/archive",
              guarded(crossOriginRead(bind(&archives_, &CanArchiveHandler::handleCanArchive))));
  root->mount("/api", api);

  // The routes a browser shows as pages: their missing, expired and refused answers become the
  // error page for clients that ask for HTML.
  // A dead link's page says why it is dead while the deleted row is kept.
  const GoneLookup gone = [this](std::string_view id, bool can) -> std::optional<GoneReason> {
    auto why = store.goneReason(id, can);
    return why ? *why : std::nullopt;
  };
  auto page = [this, gone](http::Handler h) {
    return browserSafe(withErrorPages(ui_, std::move(h), gone));
  };
  root->handle("GET", "/can/{id}", page(guarded(bind(&pages_, &PageHandlers::handleCanPage))));
  // The can page's unlock form posts here.
  root->handle("POST", "/can/{id}", page(guarded(bind(&pages_, &PageHandlers::handleCanPage))),
               form);
  root->handle("GET", "/raw/{id}",
               guarded(crossOriginRead(bind(&pastes_, &PasteHandlers::handleRaw))), {}, kRead);
  root->handle("GET", "/", browserSafe([](http::ResponseWriter& w, http::Request& r) {
                 http::redirect(w, r, "/history", 302);
               }),
               {}, kIo);
  // A browser's form may post here as a terminal does, so its answers get the browser headers.
  const http::Handler fromTerminal = browserSafe(bind(&upload_, &TerminalUpload::handleUpload));
  root->handle("POST", "/", fromTerminal, terminal);
  root->handle("PUT", "/", fromTerminal, terminal);
  root->handle("GET", "/new", page(bind(&pages_, &PageHandlers::handleNewPage)));
  root->handle("GET", "/history", page(bind(&pages_, &PageHandlers::handleHistoryPage)));
  root->handle("GET", "/settings", page(bind(&pages_, &PageHandlers::handleSettingsPage)));
  root->handle("GET", "/mine", page(bind(&pages_, &PageHandlers::handleMinePage)));
  root->handle("GET", "/delete", page(bind(&pages_, &PageHandlers::handleDeletePage)));
  // The form's two short fields; the token travels in the body only.
  const BodyPolicy deleteForm{BodyPolicy::Mode::kBuffered, 16 << 10,
                              uncodedBody(RefusalForm::kPlain)};
  root->handle("POST", "/delete", page(bind(&pages_, &PageHandlers::handleDeleteForm)), deleteForm);
  root->handle("", "/static/*", browserSafe(staticHandler), {}, kIo);
  root->handle("", "/favicon.ico", browserSafe(faviconHandler), {}, kIo);
  const http::Handler pasteView = page(guarded(bind(&pages_, &PageHandlers::handlePasteView)));
  root->handle("GET", "/unlock/{id}", pasteView);
  root->handle("POST", "/unlock/{id}", pasteView, form);
  root->handle("GET", "/{id}", pasteView);
  root->handle("POST", "/{id}", pasteView, form);

  // Unknown paths under /api stay JSON for every client; any other is a page a browser followed.
  const http::Handler apiNotFound =
      browserSafe([](http::ResponseWriter& w, http::Request&) { writeErr(w, 404, "not found"); });
  const http::Handler pageNotFound =
      page([](http::ResponseWriter& w, http::Request&) { writeErr(w, 404, "not found"); });
  root->notFound([apiNotFound, pageNotFound](http::ResponseWriter& w, http::Request& r) {
    const bool api = r.path == "/api" || r.path.starts_with("/api/");
    (api ? apiNotFound : pageNotFound)(w, r);
  });
  return root;
}

}  // namespace vorlane
