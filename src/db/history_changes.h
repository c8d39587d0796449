// A process-wide count of committed changes that can make a count of a
// session's messages taken earlier wrong: a message row deleted, or a link
// between sessions made, changed or removed. Inserted messages do not
// count: they are found by their row id, which grows with every insert
// while no row was deleted (see the store's message count).
#pragma once

#include <cstdint>

namespace velk::db {

// Grows after the commit of each transaction, on any writable connection
// of the process, that touched such a row (and after some that rolled
// back). What was counted in a read that started after it was taken holds
// while it stays. Once a writable connection of the process runs without
// the write-ahead log, each reading differs from the last.
std::uint64_t history_generation();

}  // namespace velk::db
