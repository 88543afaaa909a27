#include "service/lookup.h"

#include "storage/identifiers.h"

namespace vorlane {

std::expected<std::optional<PasteRow>, Error> pasteNamed(Store& store, std::string_view name,
                                                         bool withContent) {
  if (!couldNamePaste(name)) return std::optional<PasteRow>();
  return withContent ? store.GetPaste(name) : store.GetPasteHead(name);
}

std::expected<std::optional<CanRow>, Error> canNamed(Store& store, std::string_view id) {
  if (!couldNameCan(id)) return std::optional<CanRow>();
  return store.GetCan(id);
}

}  // namespace vorlane
