#include "service/creation.h"

#include "service/access.h"
#include "service/json_answer.h"
#include "service/space_limit.h"
#include "service/storage_failure.h"
#include "storage/password.h"

namespace vorlane {

CreateRefusal passwordBusyRefusal() {
  return {503,
          std::string(kPasswordBusy),
          CreateRefusal::Cause::kServer,
          {},
          kPasswordBusyRetryAfterSecs};
}

CreateRefusal storageFullRefusal() {
  return CreateRefusal{507, std::string(kStorageFull), CreateRefusal::Cause::kServer, {}, 60};
}

void writeJSONRefusal(http::ResponseWriter& w, std::string_view route,
                      const CreateRefusal& refusal) {
  if (refusal.retryAfter > 0) w.header().set("Retry-After", std::to_string(refusal.retryAfter));
  if (refusal.storeError) {
    return writeStoreErr(w, route, *refusal.storeError, refusal.status, refusal.message);
  }
  writeErr(w, refusal.status, refusal.message);
}

}  // namespace vorlane
