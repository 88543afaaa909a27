// What read answers of pastes say to caches: the entity tags of answers whose bytes follow from
// a paste's immutable record, and the private marking of answers that must never be stored.
//
// Used by the raw, JSON read and can item handlers; the encoding middleware of the HTTP layer
// answers If-None-Match from the tags set here. Pure functions; safe on any thread.
#pragma once

#include <string>

#include "http/response.h"
#include "storage/store.h"

namespace vorlane {

// Sets Cache-Control "private, no-store": for answers of protected and burn-after-read pastes,
// whose bytes are not for any cache and whose tags would only reveal when they change.
void markPrivate(http::ResponseWriter& w);

// The tag of an answer carrying the paste's content as it is stored (raw read, can item).
// Content and type never change once created, and the generated id with the creation second
// names one record, even when a custom slug is freed and taken again.
std::string contentTag(const PasteRow& row);

// The tag of the JSON read. Its body holds the view count, which other reads raise while every
// other field stays as created, so the tag is the content tag with the count added; the leading
// "j1" names the body's encoding, so a release that changed the encoding would change it too.
std::string jsonReadTag(const PasteRow& row);

}  // namespace vorlane
