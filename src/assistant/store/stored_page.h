// A page of a session's history written as the answer's JSON text straight
// from the stored columns, the stored JSON spliced in as it stands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "assistant/records/message.h"
#include "assistant/store/repository.h"

namespace velk::assistant::store {

// What read_stored_page found: whether the session's row is in this
// database, and the page as its text (json::raw) when every row of it was
// as this app writes it.
struct StoredPage {
  bool session_exists = false;
  std::optional<Json> page;
};

// The AssistantMessagePage of up to `limit` messages older than `before`
// (or the newest), going on into the sessions `session_id` continues when
// `include_ancestors`, with the tool calls they name and the count of the
// chain, read in one job and written as its compact JSON text, after
// checking in the same snapshot that the session is there (no text when it
// is not). Each JSON column is spliced only when it is exactly what this
// app writes (json::CompactText); for any other row, and on a failed read,
// it gives no text, and the caller reads the page by decoding it, which
// words what is wrong.
Task<StoredPage> read_stored_page(PoolPtr pool, std::string session_id,
                                  std::optional<AssistantMessageCursor> before, std::uint32_t limit,
                                  bool include_ancestors);

}  // namespace velk::assistant::store
