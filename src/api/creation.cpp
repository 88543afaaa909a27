/*
 * Turns a refused creation into its JSON answer, with storeError deciding which writer is used.
 */
#include "api/creation.h"

#include "api/json_answer.h"
#include "api/storage_failure.h"

namespace vorlane {

void writeJSONRefusal(http::ResponseWriter& w, std::string_view route,
                      const CreateRefusal& refusal) {
  // The status passed on is not final: writeStoreErr answers 503 when the engine is unavailable.
  if (refusal.storeError) {
    return writeStoreErr(w, route, *refusal.storeError, refusal.status, refusal.message);
  }
  writeErr(w, refusal.status, refusal.message);
}

}  // namespace vorlane
