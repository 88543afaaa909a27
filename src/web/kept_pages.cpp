// The pages of what a browser made: "My pastes", which lists the records the browser keeps (the
// server sends the page without data; its script reads local storage), and the delete form,
// which works without script: it posts the id and the token, and the answer says what happened.
#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

#include "service/deletion.h"
#include "service/storage_failure.h"
#include "web/page_handlers.h"
#include "web/paste_page.h"
#include "web/post_form.h"
#include "web/templates.h"

namespace vorlane {

namespace {

PageData keptPage(std::string_view page, std::string_view title, std::string_view description) {
  PageData d;
  d.text("Page", std::string(page))
      .text("PageTitle", fmt::format("{} · {}", title, kSiteName))
      .text("PageDescription", std::string(description));
  return d;
}

PageData deletePage() {
  return keptPage("delete", "Delete a paste or can",
                  "Delete a paste or can with the deletion token it was made with.");
}

// What one post of the form comes to: its status and the sentence that says it.
struct Told {
  int status;
  std::string message;
};

Told toldOf(const DeletionResult& d, const DeletionTarget& t) {
  using Outcome = DeletionResult::Outcome;
  const bool can = d.kind == DeletionTarget::Kind::kCan;
  const std::string path = (can ? "/can/" : "/") + d.id;
  const std::string_view what = can ? "can" : "paste";
  switch (d.outcome) {
    case Outcome::kDeleted:
      return {200, fmt::format("Deleted the {} {}.", what, path)};
    case Outcome::kNotFound:
      return {404, fmt::format("No paste or can is called “{}”. Nothing was deleted.", t.name)};
    case Outcome::kWrongToken:
      return {403, fmt::format("That deletion token does not match the {} {}. Nothing was deleted.",
                               what, path)};
    case Outcome::kNoToken:
      return {403, fmt::format("The {} {} has no deletion token, so it cannot be deleted here.",
                               what, path)};
    case Outcome::kRateLimited:
      return {429, fmt::format("Too many ids that name nothing; try again in {} seconds.",
                               d.retryAfter)};
    case Outcome::kUnavailable:
      return {503, "The database is unavailable; try again in a few seconds."};
    case Outcome::kFailed:
      break;
  }
  return {500, "The deletion failed on the server; try again later."};
}

// The delete form again, with `told` above it and the id field keeping `id`; the token field
// is always empty.
void answerForm(http::ResponseWriter& w, const WebUI& ui, std::string_view id, const Told& told,
                std::string_view deletedID) {
  PageData d = deletePage();
  d.text("IdValue", std::string(id))
      .text("Message", told.message)
      .flag("Deleted", told.status == 200)
      .text("DeletedID", std::string(deletedID));
  auto page = ui.execute("delete.html", d);
  if (!page) return renderPage(w, ui, "delete.html", d);  // answers the template error
  // The answer follows a secret; no cache keeps it.
  setPageHeaders(w, ui, PageCaching::kPrivate, "");
  w.writeHeader(told.status);
  w.write(std::move(*page));
}

}  // namespace

void PageHandlers::handleMinePage(http::ResponseWriter& w, http::Request&) {
  renderPage(w, ui_, "mine.html",
             keptPage("mine", "My pastes",
                      "The pastes and cans made in this browser, with their deletion tokens, kept "
                      "in this browser only."));
}

void PageHandlers::handleDeletePage(http::ResponseWriter& w, http::Request& r) {
  renderPage(w, ui_, "delete.html", deletePage().text("IdValue", std::string(r.query.get("id"))));
}

void PageHandlers::handleDeleteForm(http::ResponseWriter& w, http::Request& r) {
  constexpr std::string_view kRoute = "POST /delete";
  const PostForm form = readPostForm(r);
  const std::string_view id = form.bodyValue("id");
  const std::string_view token = form.bodyValue("token");
  if (id.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return answerForm(w, ui_, id, {400, "Give the id or link of the paste or can to delete."}, "");
  }
  const auto target = parseDeletionTarget(id);
  if (!target) {
    return answerForm(w, ui_, id, {400, "That is not the id or link of a paste or can."}, "");
  }
  if (token.empty()) {
    return answerForm(w, ui_, id, {400, "Give the deletion token as well."}, "");
  }
  const DeletionResult done = deleteWithToken(cfg_, r, *target, token, kRoute);
  const Told told = toldOf(done, *target);
  using Outcome = DeletionResult::Outcome;
  if (done.outcome == Outcome::kRateLimited) {
    w.header().set("Retry-After", std::to_string(done.retryAfter));
  } else if (done.outcome == Outcome::kUnavailable) {
    w.header().set("Retry-After", std::to_string(kStorageRetryAfterSecs));
  }
  answerForm(w, ui_, id, told, done.outcome == Outcome::kDeleted ? done.id : "");
}

}  // namespace vorlane
